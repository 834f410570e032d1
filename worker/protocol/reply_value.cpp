// Copies, moves and comparisons of a Reply: each visits every kind, so they
// are compiled here once, apart from the codec.

#include "worker/protocol/reply.h"

namespace kestrin_worker::protocol {

Reply::Reply() = default;
Reply::Reply(const Reply&) = default;
Reply::Reply(Reply&&) noexcept = default;
// A copy then a move: the variant's own copy assignment would add a third
// visitor over every kind.
Reply& Reply::operator=(const Reply& other) {
  if (this != &other) *this = Reply(other);
  return *this;
}
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;
bool Reply::operator==(const Reply&) const = default;

}  // namespace kestrin_worker::protocol
