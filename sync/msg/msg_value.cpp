// The copies, moves, destruction and comparison of a peer message.

#include "sync/msg/msg.h"

namespace kestrin_sync::service {

Msg::Msg() = default;
Msg::Msg(const Msg&) = default;
Msg::Msg(Msg&&) noexcept = default;
Msg& Msg::operator=(const Msg&) = default;
Msg& Msg::operator=(Msg&&) noexcept = default;
Msg::~Msg() = default;
bool Msg::operator==(const Msg& other) const { return value == other.value; }

}  // namespace kestrin_sync::service
