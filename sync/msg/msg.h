#pragma once
// The peer message: the one message type two devices exchange over an open
// link. One message is one JSON object whose "t" names the variant, with the
// variant's fields beside it.
//
// Writing: compact, "t" first, then the fields in table order; a few keys are
// left out when none, false, 0 or empty (marked below), every other key is
// always written.
//
// Reading: one JSON value, then only blanks; at most 128 levels of nesting;
// "t" anywhere in the object (or first in the positional array form); keys a
// variant does not have are skipped, a key given twice is refused, a missing
// required key is refused, an absent defaulted key takes its default and an
// absent or null optional key reads as none. An unknown tag is refused with
// the list of every tag in index order.
//
// The order of the variants is part of the contract: it is the order of that
// list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "sync/msg/records.h"
#include "sync/net/net.h"

namespace kestrin_sync::service {

// A (path, hash) pair.
using PathHash = std::pair<std::string, std::string>;
// The files a side took from the other in a round.
using GotList = std::vector<PathHash>;

// The variants of a peer message, in index order; Msg names each of them.
namespace msg {

// A variant without fields; the index only tells the types apart.
template <std::size_t Index>
struct NoFields {
  static constexpr std::string_view json_name = "unit variant Msg";
  static constexpr auto json_fields() { return kestrin::json::Fields{}; }
  bool operator==(const NoFields&) const = default;
};

// Opens every trusted session; its keys tell the listener what is asked.
struct Hello {
  std::string share;
  std::uint32_t v = 0;
  std::vector<net::SocketAddr> addrs;
  bool fetch = false;
  bool offers = false;
  bool join = false;
  std::optional<std::string> presence;  // left out when none
  std::optional<std::string> create;    // left out when none
  bool keep = false;                    // left out when false
  std::optional<bool> leave;            // left out when none
  bool bench = false;                   // left out when false
  static constexpr std::string_view json_name = "struct variant Msg::Hello";
  static constexpr auto json_fields();
  bool operator==(const Hello&) const = default;
};
struct BenchStart {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  static constexpr std::string_view json_name = "struct variant Msg::BenchStart";
  static constexpr auto json_fields();
  bool operator==(const BenchStart&) const = default;
};
using BenchReady = NoFields<2>;
struct BenchGot {
  std::uint64_t n = 0;
  static constexpr std::string_view json_name = "struct variant Msg::BenchGot";
  static constexpr auto json_fields();
  bool operator==(const BenchGot&) const = default;
};
struct Created {
  std::string share;
  std::string share_name;
  static constexpr std::string_view json_name = "struct variant Msg::Created";
  static constexpr auto json_fields();
  bool operator==(const Created&) const = default;
};
struct Offers {
  std::vector<Offer> list;
  std::optional<std::string> presence;  // left out when none
  std::uint32_t v = 0;                  // left out when 0
  static constexpr std::string_view json_name = "struct variant Msg::Offers";
  static constexpr auto json_fields();
  bool operator==(const Offers&) const = default;
};
struct PairHello {
  std::string name;
  std::string presence;
  std::vector<net::SocketAddr> addrs;
  std::uint32_t v = 0;
  std::optional<std::string> kind;  // left out when none
  static constexpr std::string_view json_name = "struct variant Msg::PairHello";
  static constexpr auto json_fields();
  bool operator==(const PairHello&) const = default;
};
struct PairAnswer {
  bool allow = false;
  static constexpr std::string_view json_name = "struct variant Msg::PairAnswer";
  static constexpr auto json_fields();
  bool operator==(const PairAnswer&) const = default;
};
struct Index {
  std::vector<folder::Entry> files;
  std::uint32_t v = 0;
  std::vector<Member> members;
  std::optional<Access> access;   // left out when none
  std::vector<HeldSummary> held;  // left out when empty
  // From version 9 on (each left out when empty or 0): the version the
  // sender agrees on with the receiver, for each path where it is not the
  // listed one; the sender's steps of it the receiver may not have taken
  // yet; and the last of the receiver's steps the sender has taken.
  std::map<std::string, std::string> base;
  std::vector<folder::Move> moves;
  std::uint64_t taken = 0;
  static constexpr std::string_view json_name = "struct variant Msg::Index";
  static constexpr auto json_fields();
  bool operator==(const Index&) const = default;
};
struct GetManifest {
  std::string p;
  std::string h;
  static constexpr std::string_view json_name = "struct variant Msg::GetManifest";
  static constexpr auto json_fields();
  bool operator==(const GetManifest&) const = default;
};
struct Manifest {
  blocks::Manifest m;
  static constexpr std::string_view json_name = "struct variant Msg::Manifest";
  static constexpr auto json_fields();
  bool operator==(const Manifest&) const = default;
};
struct GetBlocks {
  std::vector<std::uint32_t> idx;
  static constexpr std::string_view json_name = "struct variant Msg::GetBlocks";
  static constexpr auto json_fields();
  bool operator==(const GetBlocks&) const = default;
};
struct GetGroups {
  std::string p;
  std::string h;
  static constexpr std::string_view json_name = "struct variant Msg::GetGroups";
  static constexpr auto json_fields();
  bool operator==(const GetGroups&) const = default;
};
struct Groups {
  std::uint32_t n = 0;
  static constexpr std::string_view json_name = "struct variant Msg::Groups";
  static constexpr auto json_fields();
  bool operator==(const Groups&) const = default;
};
struct GetGroupBlocks {
  std::vector<std::uint32_t> g;
  static constexpr std::string_view json_name = "struct variant Msg::GetGroupBlocks";
  static constexpr auto json_fields();
  bool operator==(const GetGroupBlocks&) const = default;
};
struct Group {
  std::uint32_t g = 0;
  static constexpr std::string_view json_name = "struct variant Msg::Group";
  static constexpr auto json_fields();
  bool operator==(const Group&) const = default;
};
struct Block {
  std::uint32_t i = 0;
  bool z = false;
  static constexpr std::string_view json_name = "struct variant Msg::Block";
  static constexpr auto json_fields();
  bool operator==(const Block&) const = default;
};
struct GetWords {
  std::vector<PathHash> hs;
  static constexpr std::string_view json_name = "struct variant Msg::GetWords";
  static constexpr auto json_fields();
  bool operator==(const GetWords&) const = default;
};
struct Words {
  // Per file: its hash and its words.
  std::vector<std::pair<std::string, std::vector<std::string>>> list;
  static constexpr std::string_view json_name = "struct variant Msg::Words";
  static constexpr auto json_fields();
  bool operator==(const Words&) const = default;
};
using Bye = NoFields<19>;
struct Get {
  std::string p;
  bool z = false;
  static constexpr std::string_view json_name = "struct variant Msg::Get";
  static constexpr auto json_fields();
  bool operator==(const Get&) const = default;
};
struct File {
  folder::Entry e;
  bool z = false;
  static constexpr std::string_view json_name = "struct variant Msg::File";
  static constexpr auto json_fields();
  bool operator==(const File&) const = default;
};
struct Missing {
  std::string p;
  static constexpr std::string_view json_name = "struct variant Msg::Missing";
  static constexpr auto json_fields();
  bool operator==(const Missing&) const = default;
};
struct Turn {
  GotList got;
  static constexpr std::string_view json_name = "struct variant Msg::Turn";
  static constexpr auto json_fields();
  bool operator==(const Turn&) const = default;
};
struct Done {
  GotList got;
  // From version 9 on: the number of the last step of the agreed versions
  // that `got` holds (left out when 0).
  std::uint64_t n = 0;
  static constexpr std::string_view json_name = "struct variant Msg::Done";
  static constexpr auto json_fields();
  bool operator==(const Done&) const = default;
};
struct Join {
  std::string name;
  std::vector<net::SocketAddr> addrs;
  std::uint32_t v = 0;
  static constexpr std::string_view json_name = "struct variant Msg::Join";
  static constexpr auto json_fields();
  bool operator==(const Join&) const = default;
};
struct Accepted {
  std::string share;
  std::string share_name;
  std::string owner_name;
  static constexpr std::string_view json_name = "struct variant Msg::Accepted";
  static constexpr auto json_fields();
  bool operator==(const Accepted&) const = default;
};
using Refused = NoFields<27>;
struct Ended {
  std::string reason;
  static constexpr std::string_view json_name = "struct variant Msg::Ended";
  static constexpr auto json_fields();
  bool operator==(const Ended&) const = default;
};
using Left = NoFields<29>;
struct Held {
  std::string reason;
  static constexpr std::string_view json_name = "struct variant Msg::Held";
  static constexpr auto json_fields();
  bool operator==(const Held&) const = default;
};

}  // namespace msg

struct Msg {
  using Hello = msg::Hello;
  using BenchStart = msg::BenchStart;
  using BenchReady = msg::BenchReady;
  using BenchGot = msg::BenchGot;
  using Created = msg::Created;
  using Offers = msg::Offers;
  using PairHello = msg::PairHello;
  using PairAnswer = msg::PairAnswer;
  using Index = msg::Index;
  using GetManifest = msg::GetManifest;
  using Manifest = msg::Manifest;
  using GetBlocks = msg::GetBlocks;
  using GetGroups = msg::GetGroups;
  using Groups = msg::Groups;
  using GetGroupBlocks = msg::GetGroupBlocks;
  using Group = msg::Group;
  using Block = msg::Block;
  using GetWords = msg::GetWords;
  using Words = msg::Words;
  using Bye = msg::Bye;
  using Get = msg::Get;
  using File = msg::File;
  using Missing = msg::Missing;
  using Turn = msg::Turn;
  using Done = msg::Done;
  using Join = msg::Join;
  using Accepted = msg::Accepted;
  using Refused = msg::Refused;
  using Ended = msg::Ended;
  using Left = msg::Left;
  using Held = msg::Held;

  std::variant<Hello, BenchStart, BenchReady, BenchGot, Created, Offers, PairHello, PairAnswer,
               Index, GetManifest, Manifest, GetBlocks, GetGroups, Groups, GetGroupBlocks, Group,
               Block, GetWords, Words, Bye, Get, File, Missing, Turn, Done, Join, Accepted, Refused,
               Ended, Left, Held>
      value;

  static constexpr std::size_t kVariants = 31;
  static constexpr std::array<std::string_view, kVariants> json_tag_names{
      "hello",    "bench_start", "bench_ready", "bench_got", "created",
      "offers",   "pair_hello",  "pair_answer", "index",     "get_manifest",
      "manifest", "get_blocks",  "get_groups",  "groups",    "get_group_blocks",
      "group",    "block",       "get_words",   "words",     "bye",
      "get",      "file",        "missing",     "turn",      "done",
      "join",     "accepted",    "refused",     "ended",     "left",
      "held"};
  static constexpr std::array<std::string_view, kVariants> kNames{
      "Hello",    "BenchStart", "BenchReady", "BenchGot", "Created",
      "Offers",   "PairHello",  "PairAnswer", "Index",    "GetManifest",
      "Manifest", "GetBlocks",  "GetGroups",  "Groups",   "GetGroupBlocks",
      "Group",    "Block",      "GetWords",   "Words",    "Bye",
      "Get",      "File",       "Missing",    "Turn",     "Done",
      "Join",     "Accepted",   "Refused",    "Ended",    "Left",
      "Held"};
  static constexpr kestrin::json::TagSpec json_tags{"t", json_tag_names,
                                                    "internally tagged enum Msg", false};
  // Deepest nesting of arrays and objects a message may hold, its own object
  // counting as the first level.
  static constexpr std::size_t kMaxDepth = 128;
  // Most JSON values (array elements and object members, at any depth) a
  // message may hold. The reader keeps a tree of the whole text, some forty
  // times its size for a list of one-digit numbers: this bounds that tree
  // (to about 1.4 GB) before any of it is built. An index of real entries
  // as long as the gathering limit allows (256 MiB) holds fewer.
  static constexpr std::size_t kMaxValues = std::size_t{1} << 24;

  // Any variant converts to a message. The default message is an empty
  // Hello. Copies, moves, destruction and comparison reach all 31 variants,
  // so they are compiled once, in msg_value.cpp.
  Msg();
  Msg(const Msg&);
  Msg(Msg&&) noexcept;
  Msg& operator=(const Msg&);
  Msg& operator=(Msg&&) noexcept;
  ~Msg();
  template <class V>
  requires std::is_constructible_v<decltype(value), V&&> Msg(V&& v)  // NOLINT: implicit
      : value(std::forward<V>(v)) {}

  std::size_t index() const { return value.index(); }
  std::string_view tag() const { return json_tag_names[index()]; }
  std::string_view name() const { return kNames[index()]; }
  template <class V>
  bool holds() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&value);
  }

  // The compact JSON text. Never fails.
  std::string to_json() const;

  // Reads one message from the whole of `bytes`. Faults of the text (syntax,
  // nesting, "t", trailing characters) carry their position; faults of the
  // variant's fields none. A text of more than kMaxValues values is refused
  // with "too many values" before it is read.
  static kestrin::json::Result<Msg> from_json(std::string_view bytes);

  // Stop tests of a round's serving turn: the "got" list when the message is
  // `done` (respectively `turn`), else the message handed back unchanged.
  static std::variant<GotList, Msg> done(Msg m);
  static std::variant<GotList, Msg> turn(Msg m);

  bool operator==(const Msg&) const;
};

static_assert(std::variant_size_v<decltype(Msg::value)> == Msg::kVariants);

}  // namespace kestrin_sync::service
