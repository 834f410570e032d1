/*
 * Defines the json_fields() functions that msg.h only declares, each returning a compile-time list
 * that ties a JSON key to a member. Their return type is deduced, so code that calls one must
 * include this header first. A bare field() is required when reading and always written;
 * defaulted() and optional() let the key be absent, and omit_if_empty() lets the writer drop it.
 * Each omit_if_empty() here is paired with one of those two, since otherwise the reader would
 * refuse what the writer produced. Variants built on NoFields have their empty list in msg.h.
 */
#pragma once
// The field tables of the message variants: key order, which keys are
// required, defaulted or optional, and which the writer leaves out. Only the
// reader and the writer include this.

#include "base/json_record.h"
#include "sync/msg/msg.h"

namespace kestrin_sync::service {

// Only share is required: {"t":"hello","share":"s"} reads with v 0, no addresses and each flag
// false. The flags fetch, offers and join are written even when false, while keep and bench appear
// only when true. For leave, none and false differ: none drops the key, false is written.
constexpr auto msg::Hello::json_fields() {
  using kestrin::json::field;
  using H = Hello;
  return kestrin::json::Fields{field("share", &H::share),
                               field("v", &H::v).defaulted(),
                               field("addrs", &H::addrs).defaulted(),
                               field("fetch", &H::fetch).defaulted(),
                               field("offers", &H::offers).defaulted(),
                               field("join", &H::join).defaulted(),
                               field("presence", &H::presence).optional().omit_if_empty(),
                               field("create", &H::create).optional().omit_if_empty(),
                               field("keep", &H::keep).defaulted().omit_if_empty(),
                               field("leave", &H::leave).optional().omit_if_empty(),
                               field("bench", &H::bench).defaulted().omit_if_empty()};
}

constexpr auto msg::BenchStart::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("up", &BenchStart::up), field("down", &BenchStart::down)};
}

constexpr auto msg::BenchGot::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("n", &BenchGot::n)};
}

constexpr auto msg::Created::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("share", &Created::share),
                               field("share_name", &Created::share_name)};
}

// The list is required even when empty. Here v is dropped at 0, unlike in Hello, which writes it
// always.
constexpr auto msg::Offers::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("list", &Offers::list),
                               field("presence", &Offers::presence).optional().omit_if_empty(),
                               field("v", &Offers::v).defaulted().omit_if_empty()};
}

// Stricter than Hello: addrs and v must be present, so a sender without addresses still has to
// write an empty list.
constexpr auto msg::PairHello::json_fields() {
  using kestrin::json::field;
  using P = PairHello;
  return kestrin::json::Fields{field("name", &P::name), field("presence", &P::presence),
                               field("addrs", &P::addrs), field("v", &P::v),
                               field("kind", &P::kind).optional().omit_if_empty()};
}

constexpr auto msg::PairAnswer::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("allow", &PairAnswer::allow)};
}

// Only files is required. A sender that knows nothing of base, moves and taken leaves them out,
// and they read as empty and 0, the same state for which this writer drops them. By contrast v and
// members may be absent when read but are always written.
constexpr auto msg::Index::json_fields() {
  using kestrin::json::field;
  using I = Index;
  return kestrin::json::Fields{field("files", &I::files),
                               field("v", &I::v).defaulted(),
                               field("members", &I::members).defaulted(),
                               field("access", &I::access).optional().omit_if_empty(),
                               field("held", &I::held).defaulted().omit_if_empty(),
                               field("base", &I::base).defaulted().omit_if_empty(),
                               field("moves", &I::moves).defaulted().omit_if_empty(),
                               field("taken", &I::taken).defaulted().omit_if_empty()};
}

constexpr auto msg::GetManifest::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("p", &GetManifest::p), field("h", &GetManifest::h)};
}

constexpr auto msg::Manifest::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("m", &Manifest::m)};
}

constexpr auto msg::GetBlocks::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("idx", &GetBlocks::idx)};
}

constexpr auto msg::GetGroups::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("p", &GetGroups::p), field("h", &GetGroups::h)};
}

constexpr auto msg::Groups::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("n", &Groups::n)};
}

constexpr auto msg::GetGroupBlocks::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("g", &GetGroupBlocks::g)};
}

constexpr auto msg::Group::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("g", &Group::g)};
}

// Here z is required, so a block without it is refused; Get and File read a missing z as false.
constexpr auto msg::Block::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("i", &Block::i), field("z", &Block::z)};
}

constexpr auto msg::GetWords::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("hs", &GetWords::hs)};
}

constexpr auto msg::Words::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("list", &Words::list)};
}

constexpr auto msg::Get::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("p", &Get::p), field("z", &Get::z).defaulted()};
}

// The entry sits under its own key "e", so its keys cannot clash with "t" or "z".
constexpr auto msg::File::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("e", &File::e), field("z", &File::z).defaulted()};
}

constexpr auto msg::Missing::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("p", &Missing::p)};
}

constexpr auto msg::Turn::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("got", &Turn::got)};
}

// With n at 0 the key is dropped, so an empty message is {"t":"done","got":[]}, the same fields as
// a turn.
constexpr auto msg::Done::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("got", &Done::got),
                               field("n", &Done::n).defaulted().omit_if_empty()};
}

// A join with just a name reads, with no addresses and v 0; when written, all three keys appear.
constexpr auto msg::Join::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("name", &Join::name), field("addrs", &Join::addrs).defaulted(),
                               field("v", &Join::v).defaulted()};
}

// All three keys are required, so a text without owner_name is refused instead of reading as an
// empty name.
constexpr auto msg::Accepted::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("share", &Accepted::share),
                               field("share_name", &Accepted::share_name),
                               field("owner_name", &Accepted::owner_name)};
}

constexpr auto msg::Ended::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("reason", &Ended::reason)};
}

constexpr auto msg::Held::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{field("reason", &Held::reason)};
}

}  // namespace kestrin_sync::service
