#include <gtest/gtest.h>

#include <cerrno>

#include "remote/store/error.h"
#include "remote/targets/object/errors.h"

namespace kestrin_remote::errors {
namespace {

using object::ClientError;
using object::ServiceCode;
using K = ClientError::Kind;

ClientError with(void (*set)(ClientError&)) {
  ClientError e;
  set(e);
  return e;
}

TEST(StorageCode, MarksGiveTheirWordsInPrecedenceOrder) {
  struct Case {
    const char* what;
    ClientError error;
    std::string_view word;
  };
  const Case cases[] = {
      {"plain", ClientError{}, "failed"},
      {"temporary", with([](ClientError& e) { e.temporary = true; }), "connect_failed"},
      {"401 beats its not-found kind", with([](ClientError& e) {
         e.kind = K::not_found;
         e.http_status = 401;
       }),
       "sign_in_failed"},
      {"bad signature on a 403", with([](ClientError& e) {
         e.kind = K::denied;
         e.http_status = 403;
         e.code = ServiceCode::signature_does_not_match;
       }),
       "sign_in_failed"},
      {"unknown key id", with([](ClientError& e) { e.code = ServiceCode::invalid_access_key_id; }),
       "sign_in_failed"},
      {"invalid token", with([](ClientError& e) { e.code = ServiceCode::invalid_token; }),
       "sign_in_failed"},
      {"expired token", with([](ClientError& e) { e.code = ServiceCode::expired_token; }),
       "sign_in_failed"},
      {"untrusted certificate beats a network mark", with([](ClientError& e) {
         e.tls_untrusted = true;
         e.connect = true;
       }),
       "tls_untrusted"},
      {"handshake", with([](ClientError& e) { e.tls_failed = true; }), "tls_failed"},
      {"refused", with([](ClientError& e) { e.connect = true; }), "connect_failed"},
      {"timed out beats a not-found errno", with([](ClientError& e) {
         e.timed_out = true;
         e.os_error = ENOENT;
       }),
       "connect_failed"},
      {"errno beats the kind", with([](ClientError& e) {
         e.kind = K::not_found;
         e.os_error = EACCES;
       }),
       "denied"},
      {"ENOENT", with([](ClientError& e) { e.os_error = ENOENT; }), "not_found"},
      {"EPERM", with([](ClientError& e) { e.os_error = EPERM; }), "denied"},
      {"ECONNRESET", with([](ClientError& e) { e.os_error = ECONNRESET; }), "connect_failed"},
      {"ENOSPC is a full target", with([](ClientError& e) { e.os_error = ENOSPC; }), "target_full"},
      {"EDQUOT is a full target", with([](ClientError& e) { e.os_error = EDQUOT; }), "target_full"},
      {"507 beats its temporary mark", with([](ClientError& e) {
         e.http_status = 507;
         e.temporary = true;
       }),
       "target_full"},
      {"403", with([](ClientError& e) { e.kind = K::denied; }), "denied"},
      {"404", with([](ClientError& e) { e.kind = K::not_found; }), "not_found"},
      {"unsupported", with([](ClientError& e) { e.kind = K::unsupported; }), "unsupported"},
      {"config", with([](ClientError& e) { e.kind = K::config_invalid; }), "config_invalid"},
      {"slow down is not retried", with([](ClientError& e) {
         e.kind = K::rate_limited;
         e.temporary = true;
       }),
       "rate_limited"},
  };
  for (const auto& c : cases) EXPECT_EQ(storage_code(c.error), c.word) << c.what;
}

TEST(StorageCode, WordsBecomeTheStoreKindsTheRetryRuleReads) {
  using SK = store::StoreError::Kind;
  ClientError temporary;
  temporary.temporary = true;
  ClientError signin;
  signin.http_status = 401;
  ClientError tls;
  tls.tls_untrusted = true;
  EXPECT_EQ(store::reason(storage_code(temporary)).kind(), SK::connect);
  EXPECT_EQ(store::reason(storage_code(signin)).kind(), SK::denied);
  EXPECT_EQ(store::reason(storage_code(tls)).kind(), SK::other);
  EXPECT_EQ(store::reason(storage_code(tls)).word(), "tls_untrusted");
}

}  // namespace
}  // namespace kestrin_remote::errors
