// Sample messages shared by the message tests.

#include "sync/msg/tests/samples.h"

namespace kestrin_sync::service::testing {

namespace {

// Dereferences the parse result unchecked, so the samples may pass only valid addresses.
net::SocketAddr addr(const char* text) { return *net::SocketAddr::parse(text); }

// The size needs more than 32 bits and the time is negative, so a codec that narrowed s or dropped
// the sign of m would fail the round trip.
folder::Entry entry(const char* p) { return {p, std::string(64, 'a'), 12345678901ull, -3}; }

}  // namespace

// Pairs each message with its expected text, spelled out by hand instead of taken from the writer,
// so a change in key order, escaping or omission shows up. A new variant needs a row here, or the
// coverage check over the variant indexes fails.
std::vector<Written> every_variant() {
  // Sets the optional keys as well, so the row shows the full key order; offers and join keep
  // their defaults and still appear as false.
  Msg::Hello hello;
  hello.share = "f1";
  hello.v = 8;
  hello.addrs = {addr("192.168.1.20:47110"), addr("[::1]:47110")};
  hello.fetch = true;
  hello.presence = std::string(64, 'b');
  // The quotes have to come out escaped in the JSON text.
  hello.create = "Photos \"2024\"";
  hello.keep = true;
  hello.leave = false;
  hello.bench = true;

  Msg::Offers offers;
  // One offer with member set and one without, to show the key in the first and its omission in
  // the second.
  offers.list = {{"s1", "Docs", 3, 4096, true}, {"s2", "Pics", 0, 0, false}};
  offers.presence = "p";
  offers.v = 8;

  Msg::Index index;
  index.files = {entry("a/b.txt"), entry("ü/ñ")};
  index.v = 8;
  index.members = {
      {"0123456789abcdef", std::string(64, 'c'), "laptop", {addr("10.0.0.2:47110")}, 8}};
  index.access = Access{Role::Write, 1700000000};
  HeldSummary held;
  held.d = "fedcba9876543210";
  held.seen = 99;
  // An empty h says that the device lacks a file which the index lists. The next entry is the
  // opposite case: c is held there but is not among index.files.
  held.diff["a/b.txt"] = search::Held{"", "", 0, 0, 0};
  held.diff["c"] = search::Held{"", std::string(64, 'd'), 5, 6, 0};
  held.more = true;
  index.held = {held};

  Msg::Manifest manifest;
  // The blocks cover the content without a gap: the second starts at 65536, where the first ends,
  // and 65536 + 4464 gives 70000. The short hashes do, because the record reads h as any string.
  manifest.m = {std::string(64, 'e'), 70000, {{0, 65536, "x"}, {65536, 4464, "y"}}};

  const std::string h64(64, 'f');
  // The braces fill fields by position, so swapping two strings in a row still compiles and shows
  // only in the comparison. Several numbers sit at the edge of their type: 18446744073709551615 is
  // the largest 64-bit value and 4294967295 the largest 32-bit one, while bench_got goes one past
  // the latter. In the file row, entry("x\ny") holds a real newline, but the raw string beside it
  // holds a backslash and an n, the escape the writer must produce. Done and the second words
  // entry carry empty lists, which are written as [].
  return {
      {hello, R"({"t":"hello","share":"f1","v":8,"addrs":["192.168.1.20:47110","[::1]:47110"],)"
              R"("fetch":true,"offers":false,"join":false,"presence":")" +
                  std::string(64, 'b') +
                  R"(","create":"Photos \"2024\"","keep":true,"leave":false,"bench":true})"},
      {Msg::BenchStart{1ull << 40, 18446744073709551615ull},
       R"({"t":"bench_start","up":1099511627776,"down":18446744073709551615})"},
      {Msg::BenchReady{}, R"({"t":"bench_ready"})"},
      {Msg::BenchGot{4294967296ull}, R"({"t":"bench_got","n":4294967296})"},
      {Msg::Created{"s9", "Music"}, R"({"t":"created","share":"s9","share_name":"Music"})"},
      {offers,
       R"({"t":"offers","list":[{"id":"s1","name":"Docs","files":3,"bytes":4096,"member":true},)"
       R"({"id":"s2","name":"Pics","files":0,"bytes":0}],"presence":"p","v":8})"},
      {Msg::PairHello{"desk", "", {addr("10.1.1.1:47110")}, 8, "server"},
       R"({"t":"pair_hello","name":"desk","presence":"","addrs":["10.1.1.1:47110"],"v":8,)"
       R"("kind":"server"})"},
      {Msg::PairAnswer{true}, R"({"t":"pair_answer","allow":true})"},
      {index,
       R"({"t":"index","files":[{"p":"a/b.txt","h":")" + std::string(64, 'a') +
           R"(","s":12345678901,"m":-3},{"p":"ü/ñ","h":")" + std::string(64, 'a') +
           R"(","s":12345678901,"m":-3}],"v":8,"members":[{"id":"0123456789abcdef","public":")" +
           std::string(64, 'c') +
           R"(","name":"laptop","addrs":["10.0.0.2:47110"],"v":8}],)"
           R"("access":{"role":"write","expires":1700000000},)"
           R"("held":[{"d":"fedcba9876543210","seen":99,"diff":{"a/b.txt":{"h":"","s":0,"m":0,)"
           R"("seen":0},"c":{"h":")" +
           std::string(64, 'd') + R"(","s":5,"m":6,"seen":0}},"more":true}]})"},
      {Msg::GetManifest{"a", h64}, R"({"t":"get_manifest","p":"a","h":")" + h64 + R"("})"},
      {manifest,
       R"({"t":"manifest","m":{"h":")" + std::string(64, 'e') +
           R"(","s":70000,"b":[{"o":0,"n":65536,"h":"x"},{"o":65536,"n":4464,"h":"y"}]}})"},
      {Msg::GetBlocks{{0, 7, 4294967295u}}, R"({"t":"get_blocks","idx":[0,7,4294967295]})"},
      {Msg::GetGroups{"p/q", h64}, R"({"t":"get_groups","p":"p/q","h":")" + h64 + R"("})"},
      {Msg::Groups{4294967295u}, R"({"t":"groups","n":4294967295})"},
      {Msg::GetGroupBlocks{{1, 2}}, R"({"t":"get_group_blocks","g":[1,2]})"},
      {Msg::Group{3}, R"({"t":"group","g":3})"},
      {Msg::Block{5, true}, R"({"t":"block","i":5,"z":true})"},
      {Msg::GetWords{{{"a", "h1"}, {"b", "h2"}}},
       R"({"t":"get_words","hs":[["a","h1"],["b","h2"]]})"},
      {Msg::Words{{{"h1", {"alpha", "beta"}}, {"h2", {}}}},
       R"({"t":"words","list":[["h1",["alpha","beta"]],["h2",[]]]})"},
      {Msg::Bye{}, R"({"t":"bye"})"},
      {Msg::Get{"a", false}, R"({"t":"get","p":"a","z":false})"},
      {Msg::File{entry("x\ny"), true}, R"({"t":"file","e":{"p":"x\ny","h":")" +
                                           std::string(64, 'a') +
                                           R"(","s":12345678901,"m":-3},"z":true})"},
      {Msg::Missing{"gone"}, R"({"t":"missing","p":"gone"})"},
      {Msg::Turn{{{"a", "h"}}}, R"({"t":"turn","got":[["a","h"]]})"},
      {Msg::Done{{}}, R"({"t":"done","got":[]})"},
      {Msg::Join{"phone", {addr("127.0.0.1:47110")}, 8},
       R"({"t":"join","name":"phone","addrs":["127.0.0.1:47110"],"v":8})"},
      {Msg::Accepted{"s1", "Docs", "desk"},
       R"({"t":"accepted","share":"s1","share_name":"Docs","owner_name":"desk"})"},
      {Msg::Refused{}, R"({"t":"refused"})"},
      {Msg::Ended{"revoked"}, R"({"t":"ended","reason":"revoked"})"},
      {Msg::Left{}, R"({"t":"left"})"},
      {Msg::Held{"no_access"}, R"({"t":"held","reason":"no_access"})"},
  };
}

}  // namespace kestrin_sync::service::testing
