#pragma once
// The object-storage client of a WebDAV folder: objects are files below a
// root folder on the server, folders are collections.

#include <memory>
#include <string>

#include "remote/targets/object/http.h"

namespace kestrin_remote::object {

struct WebdavConfig {
  http::Endpoint endpoint;
  // The folder on the server, without leading or trailing "/"; empty for
  // the endpoint's own folder.
  std::string root;
  std::string user;  // empty: no sign-in
  kestrin::base::SecretString password;
  std::chrono::milliseconds timeout{10'000};
};

std::shared_ptr<ObjectClient> webdav_client(WebdavConfig config);

}  // namespace kestrin_remote::object
