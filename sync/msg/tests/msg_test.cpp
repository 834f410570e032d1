/*
 * Checks the JSON form of peer messages from both sides: what to_json writes, what from_json
 * accepts, and the exact text with which it refuses the rest. The samples of every_variant are
 * written, compared byte for byte and read back, while the tables of cases feed hand-written text
 * to the reader alone. Refusals are compared through refusal(), which drops the position, so a
 * case states only the reason. The later tests cover the two bounds on input, nesting depth and
 * number of values, and the helpers that take a got list out of a message.
 */
#include "sync/msg/msg.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sync/msg/tests/samples.h"

namespace kestrin_sync::service {
namespace {

// The result of parse is dereferenced unchecked, so each text given here has to be a valid address
// with its port.
net::SocketAddr addr(const char* text) { return *net::SocketAddr::parse(text); }

// The reader's text of a refused message, without its position.
std::string refusal(std::string_view text) {
  auto m = Msg::from_json(text);
  // A text that reads after all yields its tag, which matches no expected error, so the failing
  // case shows what it was taken for.
  if (m) return "read as " + std::string(m->tag());
  return m.error().text();
}

// The unknown-variant error lists the tags in a fixed order and is compared whole, so adding,
// renaming or moving a variant means changing this text too.
const std::string kAllTags =
    "`hello`, `bench_start`, `bench_ready`, `bench_got`, `created`, `offers`, `pair_hello`, "
    "`pair_answer`, `index`, `get_manifest`, `manifest`, `get_blocks`, `get_groups`, `groups`, "
    "`get_group_blocks`, `group`, `block`, `get_words`, `words`, `bye`, `get`, `file`, "
    "`missing`, `turn`, `done`, `join`, `accepted`, `refused`, `ended`, `left`, `held`";

TEST(PeerMessage, EveryVariantWritesItsTextAndReadsBack) {
  // Holds variant indexes, not samples: two samples of one variant count once, and the loop at the
  // end reports the index of a variant that has none.
  std::set<std::size_t> seen;
  for (const auto& w : testing::every_variant()) {
    seen.insert(w.msg.index());
    EXPECT_EQ(w.msg.to_json(), w.json) << w.msg.name();
    auto back = Msg::from_json(w.json);
    // The streamed part is evaluated only on failure, so error() is not called on a successful
    // result. A failure also leaves the test before *back is used.
    ASSERT_TRUE(back) << w.msg.name() << ": " << back.error().message();
    EXPECT_EQ(*back, w.msg) << w.msg.name();
  }
  // The table above reaches every variant.
  for (std::size_t i = 0; i < Msg::kVariants; ++i) EXPECT_TRUE(seen.contains(i)) << i;
}

TEST(PeerMessage, WriterLeavesOutOnlyTheMarkedKeys) {
  Msg::Hello leave;
  leave.share = "f1";
  leave.v = 8;
  // An assigned false is not the same as an unset leave: here the key is written, in the default
  // Hello below it is missing. The plain flags fetch, offers and join are written even when false.
  leave.leave = false;
  EXPECT_EQ(Msg(leave).to_json(),
            R"({"t":"hello","share":"f1","v":8,"addrs":[],"fetch":false,"offers":false,)"
            R"("join":false,"leave":false})");
  EXPECT_EQ(
      Msg(Msg::Hello{}).to_json(),
      R"({"t":"hello","share":"","v":0,"addrs":[],"fetch":false,"offers":false,"join":false})");
  EXPECT_EQ(Msg(Msg::Offers{}).to_json(), R"({"t":"offers","list":[]})");
  // An unset access and an empty held leave no key behind, while the empty lists files and members
  // are still written as [].
  EXPECT_EQ(Msg(Msg::Index{}).to_json(), R"({"t":"index","files":[],"v":0,"members":[]})");
  EXPECT_EQ(Msg(Msg::PairHello{}).to_json(),
            R"({"t":"pair_hello","name":"","presence":"","addrs":[],"v":0})");
  EXPECT_EQ(Msg(Msg::BenchGot{}).to_json(), R"({"t":"bench_got","n":0})");
}

TEST(PeerMessage, ReadsWhatOlderOrLooserSendersWrite) {
  struct Case {
    const char* text;
    Msg want;
  };
  // Only share is set, so equality with this value shows that absent, null and unknown keys leave
  // the other fields at their defaults.
  Msg::Hello round;
  round.share = "f1";
  Msg::Hello one_addr = round;
  one_addr.addrs = {addr("10.0.0.7:47110")};
  Msg::Index bare_index;
  // The tag may follow the fields, and an unknown key may even be repeated, as x is in the left
  // case. 4294967296 is one more than 32 bits hold, so reading it back equal shows that bench_got
  // counts in 64 bits. In the positional form a defaulted last field may be missing: ["get","a"]
  // gives z as false.
  const Case cases[] = {
      {R"({"t":"bye"})", Msg::Bye{}},
      {R"({"t":"bye","share":"x"})", Msg::Bye{}},
      {R"({"share":"x","t":"bye"})", Msg::Bye{}},
      {R"({"t":"left","t2":[1,{"a":null}],"x":1,"x":2})", Msg::Left{}},
      {R"({"p":"a","t":"get"})", Msg::Get{"a", false}},
      {R"({"t":"get","p":"a"})", Msg::Get{"a", false}},
      {R"({"t":"hello","share":"f1"})", round},
      {R"({"t":"hello","share":"f1","presence":null,"create":null,"leave":null})", round},
      {R"({"t":"hello","share":"f1","addrs":["10.0.0.7:47110"]})", one_addr},
      {R"({"t":"hello","share":"f1","unknown":{"deep":[1,2,3]}})", round},
      {R"({"t":"turn","got":[["a","h"]]})", Msg::Turn{{{"a", "h"}}}},
      {R"({"t":"bench_got","n":4294967296})", Msg::BenchGot{4294967296ull}},
      {R"({"t":"index","files":[]})", bare_index},
      {R"({"t":"join","name":"n"})", Msg::Join{"n", {}, 0}},
      {"  {\"t\":\"refused\"} \t\r\n", Msg::Refused{}},
      // The positional form: the tag, then the fields in table order.
      {R"(["get","a"])", Msg::Get{"a", false}},
      {R"(["block",3,true])", Msg::Block{3, true}},
      {R"(["bye"])", Msg::Bye{}},
  };
  for (const auto& c : cases) {
    auto m = Msg::from_json(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().message();
    EXPECT_EQ(*m, c.want) << c.text;
  }
}

TEST(PeerMessage, RefusalsCarryTheReadersTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"t":"block","i":3})", "missing field `z`"},
      {R"({"t":"hello"})", "missing field `share`"},
      {R"({"t":"pair_hello","name":"n","presence":"p","addrs":[]})", "missing field `v`"},
      {R"({"t":"hello","share":"f1","v":null})", "invalid type: null, expected u32"},
      {R"({"t":"get","p":"a","z":null})", "invalid type: null, expected a boolean"},
      {R"({"t":"get","p":"a","p":"b"})", "duplicate field `p`"},
      {R"({"t":"bye","t":"bye"})", "duplicate field `t`"},
      {R"({"t":"Bye"})", "unknown variant `Bye`, expected one of " + kAllTags},
      {R"({"t":"byes"})", "unknown variant `byes`, expected one of " + kAllTags},
      {R"({"t":""})", "unknown variant ``, expected one of " + kAllTags},
      {R"({"t":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"t":null})", "invalid type: null, expected variant identifier"},
      {R"({})", "missing field `t`"},
      {R"({"share":"x"})", "missing field `t`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Msg"},
      {R"("bye")", "invalid type: string \"bye\", expected internally tagged enum Msg"},
      {R"({"t":"turn","got":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"t":"turn","got":[["a","h","x"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"turn","got":[["a",5]]})", "invalid type: integer `5`, expected a string"},
      {R"({"t":"groups","n":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"groups","n":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"groups","n":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"groups","n":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"t":"bench_got","n":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"t":"get","p":"a","z":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"hello","share":"f1","addrs":["10.0.0.7"]})", "invalid socket address syntax"},
      {R"({"t":"hello","share":"f1","addrs":["10.0.0.7\u0000x:47110"]})",
       "invalid socket address syntax"},
      {R"({"t":"hello","share":"f1","addrs":["10.0.0.7:47110\u0000"]})",
       "invalid socket address syntax"},
      {R"({"t":"hello","share":"f1","addrs":[7]})",
       "invalid type: integer `7`, expected socket address"},
      {R"({"t":"words","list":[["h",["a",1]]]})", "invalid type: integer `1`, expected a string"},
      {R"({"t":"index","files":[{"p":"a","h":"b","s":1}]})", "missing field `m`"},
      {R"({"t":"index","files":[],"access":{"role":"admin"}})",
       "unknown variant `admin`, expected one of `read`, `write`, `none`"},
      {R"({"t":"manifest","m":{"h":"x","s":1,"b":[{"o":0,"n":4294967296,"h":"y"}]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["block",3])", "invalid length 1, expected struct variant Msg::Block with 2 elements"},
      {R"(["bye",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["get","a",false,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"([])", "missing field `t`"},
      {R"({"t":"bye"} x)", "trailing characters"},
      {R"({"t":"bye"}{"t":"bye"})", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.text;
}

TEST(PeerMessage, NestingIsBoundedAt128Levels) {
  // The message's own object is the first level.
  auto nested = [](std::size_t arrays) {
    // The arrays hang on a key that bye does not know, so the bound is shown to hold for skipped
    // values as well.
    return R"({"t":"bye","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // 127 arrays inside the object make exactly 128 levels and still read; one array more makes 129.
  EXPECT_TRUE(Msg::from_json(nested(127)));
  EXPECT_EQ(refusal(nested(128)), "recursion limit exceeded");
  // Far deeper input is refused the same way, without running out of stack.
  EXPECT_EQ(refusal(nested(1'000'000)), "recursion limit exceeded");
}

TEST(PeerMessage, ValueCountIsBoundedBeforeTheTreeIsBuilt) {
  // Short values cost the reader's tree many times their text: a list of
  // zeros one past the bound is refused.
  auto zeros = [](std::size_t values) {
    // The message's own object, "idx" and its list are three of the values.
    const std::string head = R"({"t":"get_blocks","idx":[)";
    // Starts with commas only, then the loop turns every second one into a zero. For values = 5
    // that is ",,," and then "0,0": two zeros, plus the three other values. The argument must be
    // at least 4, since a smaller one wraps the unsigned length.
    std::string text = head + std::string(2 * (values - 3) - 1, ',') + "]}";
    for (std::size_t i = head.size(); i < text.size() - 2; i += 2) text[i] = '0';
    return text;
  };
  // The scan counts exactly the number passed in, so this is the smallest count that is refused.
  EXPECT_EQ(refusal(zeros(Msg::kMaxValues + 1)), "too many values");
  auto fewer = Msg::from_json(zeros(1000));
  ASSERT_TRUE(fewer) << fewer.error().message();
  // 1000 values less the object, the tag and the list leave 997 zeros.
  EXPECT_EQ(fewer->get_if<Msg::GetBlocks>()->idx.size(), 997u);
  // Brackets, commas and braces inside texts are no values.
  EXPECT_TRUE(
      Msg::from_json(R"({"t":"missing","p":")" + std::string(Msg::kMaxValues, ',') + R"(\",[{"})"));
}

TEST(PeerMessage, ScanErrorsNameTheirPlace) {
  auto m = Msg::from_json("{\"t\":\"bye\"}\n  x");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "trailing characters at line 2 column 3");
}

TEST(PeerMessage, StopTestsHandOutTheGotListOrTheMessage) {
  const GotList got = {{"a", "h"}};
  auto t = Msg::turn(Msg::Turn{got});
  ASSERT_TRUE(std::holds_alternative<GotList>(t));
  EXPECT_EQ(std::get<GotList>(t), got);

  // Done carries the same kind of list as Turn, yet turn() hands it back as a whole message: the
  // variant decides, not the payload.
  auto back = Msg::turn(Msg::Done{got});
  ASSERT_TRUE(std::holds_alternative<Msg>(back));
  EXPECT_EQ(std::get<Msg>(back), Msg(Msg::Done{got}));

  auto d = Msg::done(Msg::Done{got});
  ASSERT_TRUE(std::holds_alternative<GotList>(d));
  EXPECT_EQ(std::get<GotList>(d), got);
  EXPECT_TRUE(std::holds_alternative<Msg>(Msg::done(Msg::Get{"a", false})));
}

}  // namespace
}  // namespace kestrin_sync::service
