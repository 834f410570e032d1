/*
 * Pins the exact behaviour of a JSON reader and writer: text is parsed into typed values or into
 * an error with a line and column, and values are turned back into text. Tables of literal inputs
 * drive the broader tests and name the failing input. Error messages are compared word for word,
 * so rewording one breaks these tests. Reader and writer meet in the round trips, where written
 * text must parse back to the same value and parsed text must be written back unchanged.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace kestrin::json {
namespace {

// Nesting limit for tests that are not about depth; the limit itself is tested with explicit
// values.
constexpr std::size_t kDepth = 128;

// Folds success and failure into one string, so a single comparison covers both outcomes and a
// failed check prints the actual message.
std::string error_of(std::string_view text, std::size_t depth = kDepth) {
  auto v = parse(text, depth);
  if (v) return "ok";
  return v.error().message();
}

TEST(JsonReader, NumberClasses) {
  struct Case {
    const char* text;
    Value::Type type;
  };
  // The number's class follows from its spelling and range. Without fraction or exponent, a
  // non-negative number is U64 up to 2^64-1 and a negative one I64 down to -2^63; one step
  // further, as in 18446744073709551616, falls back to F64 instead of failing. "-0" is F64 because
  // an integer cannot hold the sign of zero.
  const Case cases[] = {
      {"0", Value::Type::U64},
      {"18446744073709551615", Value::Type::U64},
      {"18446744073709551616", Value::Type::F64},
      {"-1", Value::Type::I64},
      {"-9223372036854775808", Value::Type::I64},
      {"-9223372036854775809", Value::Type::F64},
      {"-0", Value::Type::F64},
      {"1.0", Value::Type::F64},
      {"1e3", Value::Type::F64},
      {"1E+3", Value::Type::F64},
      {"1e-400", Value::Type::F64},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text, kDepth);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(*parse("18446744073709551615", kDepth)->as_u64(), UINT64_MAX);
  EXPECT_EQ(*parse("-9223372036854775808", kDepth)->as_i64(), INT64_MIN);
  // 2^64 is a power of two and so exact as a double, which makes plain equality valid here.
  EXPECT_EQ(*parse("18446744073709551616", kDepth)->as_f64(), 18446744073709551616.0);
  // The double is copied out because the parse result is a temporary that ends with this
  // statement.
  const double neg_zero = *parse("-0", kDepth)->as_f64();
  EXPECT_EQ(neg_zero, 0.0);
  // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign; the sign bit has to be
  // checked separately.
  EXPECT_TRUE(std::signbit(neg_zero));
  // A number too small for a double becomes zero, while one too large, such as 1e400, is an error.
  EXPECT_EQ(*parse("1e-400", kDepth)->as_f64(), 0.0);
}

TEST(JsonReader, StringEscapes) {
  struct Case {
    const char* text;
    std::string value;
  };
  // A surrogate pair joins into one code point: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200
  // = 0x1F600, four bytes in UTF-8. The NUL case needs an explicit length, since a string built
  // from a bare literal would end up empty.
  const Case cases[] = {
      {R"("\u0061\u00e9")", "a\xC3\xA9"},           {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"}, {R"("\u0000")", std::string("\0", 1)},
      {"\"raw \xE2\x82\xAC\"", "raw \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text, kDepth);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v->as_string(), c.value) << c.text;
  }
}

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong "/"
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},                // byte-order mark
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"tru e", "expected ident at line 1 column 4"},
      {"[\n1,\n x]", "expected value at line 3 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
  }
  // The message is built from parts that callers can also read singly; the text part carries no
  // position.
  auto e = parse("[1,]", kDepth).error();
  EXPECT_EQ(e.kind(), Error::Syntax);
  EXPECT_EQ(e.text(), "trailing comma");
  EXPECT_EQ(e.position(), (Position{1, 4}));
}

TEST(JsonReader, OnlyBlanksMayFollowTheValue) {
  EXPECT_EQ(error_of("{} \t\r\n"), "ok");
  EXPECT_EQ(error_of("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(error_of("{}\n\n  {}"), "trailing characters at line 3 column 3");
  // Form feed counts as blank in C's isspace but not in JSON.
  EXPECT_EQ(error_of("{}\f"), "trailing characters at line 1 column 3");
  EXPECT_EQ(error_of("1 2"), "trailing characters at line 1 column 3");
  EXPECT_EQ(parse("{} x", kDepth).error().kind(), Error::Trailing);
}

// Builds `levels` containers around a single 0; an object needs a key before its content, so
// nested(2, '{', '}') gives {"k":{"k":0}}.
std::string nested(std::size_t levels, char open, char close) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) {
    s += open;
    if (open == '{') s += "\"k\":";
  }
  s += "0";
  return s + std::string(levels, close);
}

TEST(JsonReader, NestingLimitBothSides) {
  for (std::size_t limit : {std::size_t{127}, std::size_t{128}}) {
    for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
      // Exactly `limit` containers pass and one more is refused; the innermost 0 does not count as
      // a level.
      EXPECT_EQ(error_of(nested(limit, open, close), limit), "ok") << limit << open;
      auto e = parse(nested(limit + 1, open, close), limit);
      ASSERT_FALSE(e) << limit << open;
      EXPECT_EQ(e.error().kind(), Error::RecursionLimit);
      EXPECT_EQ(e.error().text(), "recursion limit exceeded");
    }
  }
  // Deep input far beyond the limit fails cleanly, without exhausting the stack.
  EXPECT_EQ(parse(std::string(1'000'000, '['), 128).error().kind(), Error::RecursionLimit);
}

TEST(JsonReader, ObjectsKeepOrderAndRepeatedKeys) {
  // The last key is an escaped "a", so it repeats the second one only after decoding.
  auto v = parse(R"({"b":1,"a":2,"b":3,"\u0061":4})", kDepth);
  ASSERT_TRUE(v);
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[3].key, "a");
  EXPECT_EQ(*o[3].value.as_u64(), 4u);
  // Comparing addresses shows that a lookup answers with the first of the repeated keys, inside
  // the object itself.
  EXPECT_EQ(v->find("b"), &o[0].value);

  // Merging keeps the place of the first occurrence but the value of the last: b stays in front
  // with 3, not 1.
  auto merged = merge_repeated_keys(*v);
  EXPECT_EQ(to_string(merged), R"({"b":3,"a":4})");
}

TEST(JsonWriter, EscapesOnlyWhatItMust) {
  std::string out;
  write_string(out, std::string("\"\\\b\t\n\f\r\x01\x1b\x1f/\x7f\xC3\xA9 ok", 17));
  // The literal is split because a raw string would keep \x7f as four characters. DEL, the slash
  // and UTF-8 bytes pass through unescaped.
  EXPECT_EQ(out, R"("\"\\\b\t\n\f\r\u0001\u001b\u001f/)"
                 "\x7f\xC3\xA9 ok\"");
}

TEST(JsonWriter, NumbersAndRoundTrip) {
  EXPECT_EQ(to_string(Value(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(to_string(Value(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(to_string(Value(-0.0)), "-0.0");
  // The ".0" keeps the type: a bare 2 would be read back as U64.
  EXPECT_EQ(to_string(Value(2.0)), "2.0");
  EXPECT_EQ(to_string(Value(0.1)), "0.1");
  EXPECT_EQ(to_string(Value(NAN)), "null");
  for (double d : {0.1, 1e21, 1e-7, 5e-324, 1.7976931348623157e308, -0.0, 2.0, 123456789.125,
                   18446744073709551616.0}) {
    const std::string text = to_string(Value(d));
    auto back = parse(text, kDepth);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(back->type(), Value::Type::F64) << text;
    // Comparing bytes rather than values also catches -0.0 coming back as 0.0.
    EXPECT_EQ(std::memcmp(back->as_f64(), &d, sizeof d), 0) << text;
  }
  // Compact text with a repeated key "e", so equality also proves that order and duplicates
  // survive.
  const std::string doc =
      R"({"a":[1,-2,0.5,true,false,null,"x\ny"],"b":{},"c":[],"d":{"e":"\u0001","e":18446744073709551615}})";
  auto v = parse(doc, kDepth);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), doc);
}

TEST(JsonWriter, PrettyText) {
  auto v = parse(R"({"a":[],"b":{"c":1},"d":[true,{"e":"/"}],"f":{}})", kDepth);
  ASSERT_TRUE(v);
  std::string out;
  write_pretty(out, *v);
  // Empty containers stay on one line, and no newline follows the last brace.
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {\n"
            "    \"c\": 1\n"
            "  },\n"
            "  \"d\": [\n"
            "    true,\n"
            "    {\n"
            "      \"e\": \"/\"\n"
            "    }\n"
            "  ],\n"
            "  \"f\": {}\n"
            "}");
}

TEST(JsonErrors, ValuesAreNamedInMessages) {
  struct Case {
    const char* text;
    const char* named;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"2.0", "floating point `2.0`"},
      {"1.5", "floating point `1.5`"},
      {"-0", "floating point `-0.0`"},
      {R"("a\"b\\c\nd")", R"(string "a\"b\\c\nd")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(*parse(c.text, kDepth)), c.named) << c.text;
  }
  const std::string_view two[] = {"ok", "error"};
  const std::string_view three[] = {"a", "b", "c"};
  const std::string_view one[] = {"a"};
  // The wording depends on how many names are expected: one stands alone, two are joined by "or",
  // more become a list.
  EXPECT_EQ(unknown_variant("OK", two).text(), "unknown variant `OK`, expected `ok` or `error`");
  EXPECT_EQ(unknown_variant("x", three).text(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", one).text(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(arity_text("struct variant Reply::Pong", 1),
            "struct variant Reply::Pong with 1 element");
  EXPECT_EQ(elements_in_sequence(4), "4 elements in sequence");
}

// Records every key and stops at the first key named "stop".
struct Recorder : KeyFilter {
  std::vector<std::string> pointers;
  // Records before deciding, so a refused key is still the last entry in `pointers`.
  bool accept(std::string_view pointer, std::string_view key) override {
    pointers.emplace_back(pointer);
    return key != "stop";
  }
};

TEST(JsonReader, KeyFilterSeesPointersAndCanStopTheScan) {
  Recorder r;
  ParseOptions options{kDepth, &r};
  ASSERT_TRUE(parse(R"({"a/b~":1,"f":[{"k":{"x":0}},{"j":1}]})", options));
  // In a pointer, "/" inside a key becomes ~1 and "~" becomes ~0. Array elements add their index
  // to the path but are not reported themselves, so "/f/0" is missing.
  EXPECT_EQ(r.pointers,
            (std::vector<std::string>{"/a~1b~0", "/f", "/f/0/k", "/f/0/k/x", "/f/1/j"}));

  Recorder stop;
  ParseOptions stopping{kDepth, &stop};
  // The scan ends at the refused key: the broken text after it is never read.
  auto e = parse(R"({"a":1,"stop":[,,,)", stopping);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), Error::Refused);
  EXPECT_EQ(stop.pointers.back(), "/stop");
}

TEST(JsonValue, MovedFromStringLeavesNoTextBehind) {
  Value a(std::string("pw-123"));
  // Points into `a`, which is still in scope after the move, so its storage may be read. This
  // relies on the text being short enough to be stored inline.
  const char* inline_buf = a.as_string()->data();
  Value b(std::move(a));
  EXPECT_EQ(*b.as_string(), "pw-123");
  EXPECT_EQ(std::memcmp(inline_buf, "\0\0\0\0\0\0", 6), 0);
}

}  // namespace
}  // namespace kestrin::json
