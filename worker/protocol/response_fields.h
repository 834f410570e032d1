#pragma once
// The field tables of the records in response.h. They are kept apart so that
// a file that only builds or inspects these records does not compile the
// tables; the files that read or write the records include this one.

#include <tuple>

#include "base/json_record.h"
#include "worker/protocol/reply_fields.h"
#include "worker/protocol/response.h"

namespace kestrin_worker::protocol {

constexpr auto Response::Ok::json_fields() {
  return json::Fields{json::field("result", &Ok::result)};
}

constexpr auto Response::Error::json_fields() {
  return json::Fields{json::field("kind", &Error::kind), json::field("message", &Error::message)};
}

}  // namespace kestrin_worker::protocol
