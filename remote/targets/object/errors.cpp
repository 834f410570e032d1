/*
 * Reduces one ClientError to a single reason word through a fixed order of tests, where the first
 * match wins. TLS marks and two HTTP statuses are tested first, then errno, the service code and
 * the connection marks, and last the general kind, so a specific cause is not hidden by a broader
 * one.
 */
#include "remote/targets/object/errors.h"

#include <cerrno>

namespace kestrin_remote::errors {

using object::ClientError;
using object::ServiceCode;

std::string_view storage_code(const ClientError& e) {
  // The transport's own failures come first: TLS, then a refused sign-in.
  if (e.tls_untrusted) return "tls_untrusted";
  if (e.tls_failed) return "tls_failed";
  if (e.http_status == 401) return "sign_in_failed";
  // A full target: the server's "insufficient storage", or a full disk or
  // quota under a share.
  if (e.http_status == 507) return "target_full";
  const bool network = e.connect || e.timed_out;
  // Holds errno's word until the service code and the network marks, which outrank it, have been
  // tested; only a full disk or quota returns at once.
  std::string_view candidate;
  switch (e.os_error) {
    case 0:
      break;
    case ENOSPC:
    case EDQUOT:
      return "target_full";
    case ENOENT:
      candidate = "not_found";
      break;
    case EACCES:
    case EPERM:
      candidate = "denied";
      break;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EADDRNOTAVAIL:
    case ETIMEDOUT:
      candidate = "connect_failed";
      break;
    default:
      break;
  }
  // A 403 whose body says SignatureDoesNotMatch has kind denied, yet ends here as sign_in_failed.
  switch (e.code) {
    case ServiceCode::signature_does_not_match:
    case ServiceCode::invalid_access_key_id:
    case ServiceCode::invalid_token:
    case ServiceCode::expired_token:
      return "sign_in_failed";
    default:
      break;
  }
  if (network) return "connect_failed";
  if (!candidate.empty()) return candidate;
  switch (e.kind) {
    case ClientError::Kind::unsupported:
      return "unsupported";
    case ClientError::Kind::config_invalid:
      return "config_invalid";
    case ClientError::Kind::not_found:
      return "not_found";
    case ClientError::Kind::denied:
      return "denied";
    case ClientError::Kind::rate_limited:
      return "rate_limited";
    case ClientError::Kind::unexpected:
      break;
  }
  return e.temporary ? "connect_failed" : "failed";
}

}  // namespace kestrin_remote::errors
