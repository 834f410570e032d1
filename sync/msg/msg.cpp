/*
 * Writes a message as JSON, and moves the got list out of a `done` or `turn` message, dropping the
 * rest of it.
 */
#include "sync/msg/msg.h"

#include "sync/msg/msg_fields.h"

namespace kestrin_sync::service {

std::string Msg::to_json() const { return kestrin::json::to_json(*this); }

std::variant<GotList, Msg> Msg::done(Msg m) {
  if (auto* d = m.get_if<Done>()) return std::move(d->got);
  return m;
}

std::variant<GotList, Msg> Msg::turn(Msg m) {
  if (auto* t = m.get_if<Turn>()) return std::move(t->got);
  return m;
}

}  // namespace kestrin_sync::service
