#pragma once
// The records that peer messages carry, each with its JSON form.
//
// Besides the message's own payload records (Offer, Member, HeldSummary),
// four records of the layers above travel inside messages and are defined
// here, below every layer that uses them: a shared folder's Entry, a file's
// block Manifest, what a device Held of a path, and a member's Access.
//
// Every record is written as a compact object with its keys in table order
// and read from an object (keys in any order, unknown keys skipped, a key
// given twice refused) or from the positional array form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "sync/net/net.h"

namespace kestrin::json {

// A socket address travels as its text form ("10.0.0.1:47110",
// "[::1]:47110"); a text that is not one refuses the whole message.
template <>
struct Codec<kestrin_sync::net::SocketAddr> {
  static Result<void> read(const Value& v, kestrin_sync::net::SocketAddr& out, const FieldOptions&);
  static void write(std::string& out, const kestrin_sync::net::SocketAddr& a);
  static void write(detail::Sink& out, const kestrin_sync::net::SocketAddr& a);
};

}  // namespace kestrin::json

namespace kestrin_sync::folder {

// One file of a shared folder.
struct Entry {
  std::string p;        // relative "/"-separated path
  std::string h;        // BLAKE3 of the content, lower-case hex
  std::uint64_t s = 0;  // size in bytes
  std::int64_t m = 0;   // modification time

  static constexpr std::string_view json_name = "struct Entry";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("p", &Entry::p), field("h", &Entry::h),
                                 field("s", &Entry::s), field("m", &Entry::m)};
  }
  bool operator==(const Entry&) const = default;
};

// One step of the version two devices agree on for a path: it went from `b`
// to `h` ("" for a file both hold deleted, or none agreed yet). `n` numbers
// the steps one device took with the other, from 1 on.
struct Move {
  std::uint64_t n = 0;
  std::string p;
  std::string h;
  std::string b;

  static constexpr std::string_view json_name = "struct Move";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("n", &Move::n), field("p", &Move::p), field("h", &Move::h),
                                 field("b", &Move::b)};
  }
  bool operator==(const Move&) const = default;
};

}  // namespace kestrin_sync::folder

namespace kestrin_sync::blocks {

// One block of a file.
struct Block {
  std::uint64_t o = 0;  // offset of its first byte
  std::uint32_t n = 0;  // length in bytes
  std::string h;        // BLAKE3 of its bytes, lower-case hex

  static constexpr std::string_view json_name = "struct Block";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("o", &Block::o), field("n", &Block::n),
                                 field("h", &Block::h)};
  }
  bool operator==(const Block&) const = default;
};

// The block list of one file content.
struct Manifest {
  std::string h;        // BLAKE3 of the whole content
  std::uint64_t s = 0;  // size in bytes
  std::vector<Block> b;

  static constexpr std::string_view json_name = "struct Manifest";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("h", &Manifest::h), field("s", &Manifest::s),
                                 field("b", &Manifest::b)};
  }
  bool operator==(const Manifest&) const = default;
};

}  // namespace kestrin_sync::blocks

namespace kestrin_sync::search {

// What one device holds of one path; an empty `h` says it does not hold it.
struct Held {
  std::string device;  // empty where the context names the device
  std::string h;
  std::uint64_t s = 0;
  std::int64_t m = 0;
  std::uint64_t seen = 0;  // Unix seconds of the device's recorded listing

  static constexpr std::string_view json_name = "struct Held";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("device", &Held::device).defaulted().omit_if_empty(),
                                 field("h", &Held::h), field("s", &Held::s).defaulted(),
                                 field("m", &Held::m).defaulted(),
                                 field("seen", &Held::seen).defaulted()};
  }
  bool operator==(const Held&) const = default;
};

}  // namespace kestrin_sync::search

namespace kestrin_sync::service {

// A member's role in a shared folder.
enum class Role : std::uint8_t { Read, Write, None };
constexpr kestrin::json::EnumNames<3> json_enum(Role) {
  return {"enum Role", {"read", "write", "none"}};
}

// A member's access to a shared folder.
struct Access {
  Role role = Role::Read;
  std::optional<std::uint64_t> expires;  // Unix seconds; none: never

  static constexpr std::string_view json_name = "struct Access";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("role", &Access::role),
                                 field("expires", &Access::expires).optional().omit_if_empty()};
  }
  bool operator==(const Access&) const = default;
};

// A folder the answering device offers to the asking one.
struct Offer {
  std::string id;
  std::string name;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool member = false;  // the asking device is already one of its devices

  static constexpr std::string_view json_name = "struct Offer";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("id", &Offer::id), field("name", &Offer::name),
                                 field("files", &Offer::files), field("bytes", &Offer::bytes),
                                 field("member", &Offer::member).defaulted().omit_if_empty()};
  }
  bool operator==(const Offer&) const = default;
};

// Another device of a shared folder, as the owner knows it.
struct Member {
  std::string id;          // 16 lower-case hex digits
  std::string public_key;  // "public": 64 lower-case hex digits
  std::string name;
  std::vector<net::SocketAddr> addrs;
  std::uint32_t v = 0;

  static constexpr std::string_view json_name = "struct Member";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("id", &Member::id), field("public", &Member::public_key),
                                 field("name", &Member::name), field("addrs", &Member::addrs),
                                 field("v", &Member::v)};
  }
  bool operator==(const Member&) const = default;
};

// What another device holds of the folder, as differences from the files
// listed in the same index message.
struct HeldSummary {
  std::string d;  // the device id
  std::uint64_t seen = 0;
  std::map<std::string, search::Held> diff;  // by path
  bool more = false;                         // differences were left out

  static constexpr std::string_view json_name = "struct HeldSummary";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("d", &HeldSummary::d), field("seen", &HeldSummary::seen),
                                 field("diff", &HeldSummary::diff).defaulted(),
                                 field("more", &HeldSummary::more).defaulted().omit_if_empty()};
  }
  bool operator==(const HeldSummary&) const = default;
};

}  // namespace kestrin_sync::service
