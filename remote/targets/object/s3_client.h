#pragma once
// The object-storage client of an S3-compatible service: objects of one
// bucket under a root folder, signed with AWS Signature Version 4.

#include <memory>
#include <string>

#include "remote/targets/object/http.h"

namespace kestrin_remote::object {

struct S3Config {
  http::Endpoint endpoint;
  std::string bucket;
  std::string region;
  std::string access_key;
  kestrin::base::SecretString secret_key;
  // The folder below the bucket, without leading or trailing "/"; empty for
  // the whole bucket.
  std::string root;
  // The bucket in the host name instead of the path.
  bool virtual_host = false;
  std::chrono::milliseconds timeout{10'000};
  // For tests only: the host and port pairs of http::Session, and a fixed
  // request time ("YYYYMMDDTHHMMSSZ") instead of the clock's.
  std::vector<std::string> connect_to;
  std::string fixed_date;
};

class S3Client : public ObjectClient {
 public:
  explicit S3Client(S3Config config);

  ClientResult<std::uint64_t> stat(const std::string& key, const Cancel& cancel) override;
  ClientResult<Bytes> read(const std::string& key, std::uint64_t length,
                           const Cancel& cancel) override;
  ClientResult<void> write(const std::string& key, const Bytes& bytes,
                           const Cancel& cancel) override;
  bool can_create_folders() const override { return false; }
  ClientResult<void> create_folder(const std::string& path, const Cancel& cancel) override;
  ListResult list(const std::string& folder, const EntrySink& sink, const Cancel& cancel) override;
  ClientResult<void> remove(const std::string& key, const Cancel& cancel) override;

  // A ranged GET of `length` bytes from `offset` (the request the read
  // makes), with the answer as it came.
  ClientResult<http::Response> get_range(const std::string& key, std::uint64_t offset,
                                         std::uint64_t length, const Cancel& cancel) const;

  // The URL of an object key below the root, or of the bucket when empty.
  std::string url(const std::string& key, std::string_view query = {}) const;

 private:
  http::Request request(std::string method, const std::string& url, const Bytes* body) const;

  S3Config config_;
  http::Session session_;
};

}  // namespace kestrin_remote::object
