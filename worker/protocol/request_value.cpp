// Copies, moves and comparisons of a Request: each visits every kind, so they
// are compiled here once, apart from the codec.

#include "worker/protocol/request.h"

namespace kestrin_worker::protocol {

Request::Request() = default;
Request::Request(const Request&) = default;
Request::Request(Request&&) noexcept = default;
// A copy then a move: the variant's own copy assignment would add a third
// visitor over every kind.
Request& Request::operator=(const Request& other) {
  if (this != &other) *this = Request(other);
  return *this;
}
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;
bool Request::operator==(const Request&) const = default;

}  // namespace kestrin_worker::protocol
