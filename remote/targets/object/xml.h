#pragma once
// The few XML documents the object-storage clients read: an S3 error, a page
// of an S3 listing, and a WebDAV multistatus answer. Parsed with libxml2
// without network access, entity expansion or DTD loading; elements are
// matched by their local names.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/targets/object/client.h"

namespace kestrin_remote::object::xml {

// The <Code> of an S3 <Error> document; none when the body is not one.
std::optional<std::string> s3_error_code(const Bytes& body);

// One page of a ListObjectsV2 answer.
struct S3Page {
  std::vector<std::string> keys;
  bool truncated = false;
  std::string next_token;
};
std::optional<S3Page> s3_list_page(const Bytes& body);

// One <response> of a multistatus answer, from its successful properties.
struct DavEntry {
  std::string href;  // as sent: percent-encoded, maybe a whole URL
  bool collection = false;
  std::optional<std::uint64_t> length;
};
std::optional<std::vector<DavEntry>> dav_multistatus(const Bytes& body);

// Sets up the parser once per process; safe to call from several threads.
void init();

}  // namespace kestrin_remote::object::xml
