/*
 * Tests reading and writing of JSON records whose types list their own members in json_fields(),
 * and of unions whose variant is chosen by a tag. Small types declared at the top stand for the
 * presence rules, the leaf types and the two kinds of tag. Tables pair a JSON text with "ok" or
 * with the exact error message, so rewording a message in the reader breaks them. Records are read
 * in both object and array shape, and written text is compared literally, which fixes the member
 * order as well.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::json {
namespace {

// The nesting limit for reads that do not choose their own.
constexpr std::size_t kDepth = 128;

// A toy record with one field of each presence class.
struct Toy {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool loud = false;

  static constexpr std::string_view json_name = "struct Toy";
  // The order here is the order of members in written JSON and of elements in the array shape, so
  // moving an entry changes both. `name` and `count` must be present in an object. A missing
  // `note` becomes empty, missing `tags` an empty list and a missing `loud` true, although the
  // struct itself starts it as false.
  static constexpr auto json_fields() {
    return std::tuple{
        field("name", &Toy::name),
        field("count", &Toy::count).as_usize(),
        field("note", &Toy::note).optional(),
        field("tags", &Toy::tags).defaulted().omit_if_empty(),
        field("loud", &Toy::loud).defaulted(true),
    };
  }
  bool operator==(const Toy&) const = default;
};

enum class Place : std::uint8_t { Beside, Central, Folder };
// The argument is unused; its type alone selects this overload. The names follow the order of the
// enumerators, so `beside` belongs to the value 0.
constexpr EnumNames<3> json_enum(Place) { return {"enum Place", {"beside", "central", "folder"}}; }

// One field of each leaf type.
struct Kit {
  std::uint8_t small = 0;
  std::int32_t mid = 0;
  std::int64_t wide = 0;
  std::uint64_t big = 0;
  std::pair<std::string, std::uint64_t> pair;
  std::map<std::string, std::uint64_t> counts;
  Value any;
  Place place = Place::Beside;
  std::optional<Toy> toy;

  static constexpr std::string_view json_name = "struct Kit";
  // With a default on each field, a test can give just the member it is about.
  static constexpr auto json_fields() {
    return std::tuple{
        field("small", &Kit::small).defaulted(), field("mid", &Kit::mid).defaulted(),
        field("wide", &Kit::wide).defaulted(),   field("big", &Kit::big).defaulted(),
        field("pair", &Kit::pair).defaulted(),   field("counts", &Kit::counts).defaulted(),
        field("any", &Kit::any).defaulted(),     field("place", &Kit::place).defaulted(),
        field("toy", &Kit::toy).defaulted(),
    };
  }
};

// Its single field brings out the singular wording, "1 element", in the length errors.
struct One {
  bool on = false;
  static constexpr std::string_view json_name = "struct One";
  static constexpr auto json_fields() { return std::tuple{field("on", &One::on)}; }
};

// A record that takes the object form only.
struct Strict {
  bool on = false;
  static constexpr std::string_view json_name = "struct Strict";
  // Makes `[true]`, which One accepts, a wrong type here.
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() { return std::tuple{field("on", &Strict::on)}; }
};

// A toy tagged union: a record variant, a unit variant and one holding a secret.
struct Unlock {
  std::string vault;
  base::SecretString password;
  static constexpr std::string_view json_name = "struct variant Shape::Unlock";
  static constexpr auto json_fields() {
    return std::tuple{field("vault", &Unlock::vault), field("password", &Unlock::password)};
  }
};
// Has no fields, so a tag alone is a complete value, written as {"t":"dot"} or ["dot"].
struct Dot {
  static constexpr std::string_view json_name = "unit variant Shape::Dot";
  static constexpr auto json_fields() { return std::tuple{}; }
};

struct Shape {
  std::variant<Toy, Dot, Unlock> value;
  // The names follow the order of the variant's alternatives. A numeric tag uses the same index,
  // so 1 and "dot" choose the same type.
  static constexpr std::array<std::string_view, 3> json_tag_names{"toy", "dot", "unlock"};
  // The last value lets the tag be an index as well as a name; Request turns it off.
  static constexpr TagSpec json_tags{"t", json_tag_names, "internally tagged enum Shape", true};
};

// The same variants tagged by "op", whose tag must be a text.
struct Request {
  std::variant<Toy, Dot, Unlock> value;
  static constexpr std::array<std::string_view, 3> json_tag_names{"toy", "dot", "unlock"};
  static constexpr TagSpec json_tags{"op", json_tag_names, "internally tagged enum Request", false};
};

// Reduces a read to "ok" or its error message, so that a table can hold successes and failures
// side by side.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read<T>(text, kDepth);
  return r ? "ok" : r.error().message();
}

// The same for unions read directly from text; the depth can be set for the nesting test.
template <class U>
std::string tagged_error_of(std::string_view text, std::size_t depth = kDepth) {
  auto r = read_tagged<U>(text, depth);
  return r ? "ok" : r.error().message();
}

TEST(JsonRecord, ReadsAnObjectAndSettlesMissingFields) {
  auto t =
      read<Toy>(R"({"count":3,"extra":{"deep":[1,{"x":null}]},"n\u0061me":"a","extra":1})", kDepth);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, (Toy{"a", 3, std::nullopt, {}, true}));
}

TEST(JsonRecord, ObjectShapeErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Some rows settle which rule wins. A null `note` counts as given, so the second one is a
  // duplicate. A repeated `name` is refused before its wrong type is looked at. `Name` is an
  // unknown member because case matters, so `name` is reported missing. A null is not the same as
  // an absent field, so `loud` does not fall back to its default.
  const Case cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"count":1,"Name":"a"})", "missing field `name`"},
      {R"({"name":"a","count":1,"note":null,"note":"n"})", "duplicate field `note`"},
      {R"({"name":"a","count":1,"name":5})", "duplicate field `name`"},
      {R"({"name":"a","count":1,"loud":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","count":null})", "invalid type: null, expected usize"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected usize"},
      {R"({"name":"a","count":"5"})", "invalid type: string \"5\", expected usize"},
      {R"({"name":"a","count":1,"note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","count":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"name":"a","count":1,"tags":["x",2]})", "invalid type: integer `2`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected struct Toy"},
      {R"("toy")", "invalid type: string \"toy\", expected struct Toy"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Toy>(c.text), c.message) << c.text;
}

TEST(JsonRecord, ArrayShape) {
  // The elements fill name, count and note in that order. The two left off at the end, tags and
  // loud, take their defaults.
  auto t = read<Toy>(R"(["a",2,null])", kDepth);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, (Toy{"a", 2, std::nullopt, {}, true}));
  struct Case {
    const char* text;
    const char* message;
  };
  // Too few elements and too many give different messages. In the row of six, the reported length
  // is the full count of elements given, not the position of the first extra one.
  const Case cases[] = {
      {R"([])", "invalid length 0, expected struct Toy with 5 elements"},
      {R"(["a"])", "invalid length 1, expected struct Toy with 5 elements"},
      // An optional field has no default in this shape: null must stand for none.
      {R"(["a",2])", "invalid length 2, expected struct Toy with 5 elements"},
      {R"(["a",2,null,[],false,0])", "invalid length 6, expected 5 elements in sequence"},
      {R"([5,2,null])", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Toy>(c.text), c.message) << c.text;
  // One field and two elements: the extra element is an error even though the first one was fine.
  EXPECT_EQ(error_of<One>("[true,false]"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(error_of<One>("[]"), "invalid length 0, expected struct One with 1 element");
  // The same shape is a wrong type for a record that takes objects only.
  EXPECT_EQ(error_of<One>("[true]"), "ok");
  EXPECT_EQ(error_of<Strict>("[true]"), "invalid type: sequence, expected struct Strict");
  EXPECT_EQ(error_of<Strict>("[]"), "invalid type: sequence, expected struct Strict");
  EXPECT_EQ(error_of<Strict>(R"({"on":true})"), "ok");
}

TEST(JsonRecord, WriteReadsBackForEveryPresenceCombination) {
  for (bool with_note : {false, true}) {
    for (bool with_tags : {false, true}) {
      // The name holds a quote, a line break and a slash, and the count is the largest 64-bit
      // value, so a slip in escaping or a detour through floating point would show up when the
      // text is read back.
      Toy t{"n\"\n/", UINT64_MAX, std::nullopt, {}, false};
      // A control character, which JSON allows in a string only in escaped form. The space ends
      // the hex escape in the C++ literal.
      if (with_note) t.note = "\x01 note";
      if (with_tags) t.tags = {"a", "b"};
      const std::string text = to_json(t);
      auto back = read<Toy>(text, kDepth);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, t) << text;
    }
  }
  // An empty `note` is written as null, while empty `tags` are left out altogether. With both
  // filled, the second text shows the place of `tags` between `note` and `loud`.
  EXPECT_EQ(to_json(Toy{"a", 1, std::nullopt, {}, false}),
            R"({"name":"a","count":1,"note":null,"loud":false})");
  EXPECT_EQ(to_json(Toy{"a", 1, "n", {"x"}, true}),
            R"({"name":"a","count":1,"note":"n","tags":["x"],"loud":true})");
}

TEST(JsonRecord, LeafTypes) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Number rows sit at the edges of each type: 255 fits u8 and 256 does not. An integer outside
  // the range is an invalid value, but 18446744073709551616, one more than u64 can hold, is
  // already read as floating point and so fails as a wrong type. The same goes for -0 and 1e3. An
  // enum may also be written as an object with the variant's name as key and null as value.
  const Case cases[] = {
      {R"({"small":255,"mid":-2147483648,"wide":-9223372036854775808,"big":18446744073709551615})",
       "ok"},
      {R"({"small":256})", "invalid value: integer `256`, expected u8"},
      {R"({"small":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"mid":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"mid":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"wide":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"wide":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"big":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"big":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"big":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"pair":["a",1]})", "ok"},
      {R"({"pair":["a"]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"pair":[]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"pair":["a",1,2]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"pair":{}})", "invalid type: map, expected a tuple of size 2"},
      {R"({"counts":[]})", "invalid type: sequence, expected a map"},
      {R"({"counts":{"a":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"place":"central"})", "ok"},
      {R"({"place":{"folder":null}})", "ok"},
      {R"({"place":"Central"})",
       "unknown variant `Central`, expected one of `beside`, `central`, `folder`"},
      {R"({"place":1})", "invalid type: integer `1`, expected enum Place"},
      {R"({"toy":5})", "invalid type: integer `5`, expected struct Toy"},
      {R"({"toy":{"name":"a"}})", "missing field `count`"},
      {R"({"toy":["a",1,null]})", "ok"},
      {R"({"any":{"a":1,"b":[1.5,null],"a":{"c":2}}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Kit>(c.text), c.message) << c.text;
}

TEST(JsonRecord, MapsAndArbitraryValues) {
  // Both members repeat a key: in `counts` the later "a" wins, giving 4. Keys are ordered by byte,
  // so "B" (0x42) comes before "a" (0x61).
  auto k =
      read<Kit>(R"({"counts":{"b":1,"a":2,"B":3,"a":4},"any":{"z":1,"y":[],"z":{"q":2}}})", kDepth);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->counts, (std::map<std::string, std::uint64_t>{{"B", 3}, {"a", 4}, {"b", 1}}));
  const std::string text = to_json(*k);
  // Maps are written in ascending byte order; an arbitrary value keeps the
  // place of a repeated key's first occurrence and the value of its last.
  EXPECT_NE(text.find(R"("counts":{"B":3,"a":4,"b":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("any":{"z":{"q":2},"y":[]})"), std::string::npos) << text;
  // Neither member was in the text, so the defaults are written: the first enumerator's name, and
  // null for the empty optional.
  EXPECT_NE(text.find(R"("place":"beside","toy":null)"), std::string::npos) << text;
}

TEST(JsonTagged, ReadsFromTextBothShapes) {
  struct Case {
    const char* text;
    std::size_t index;
  };
  const Case cases[] = {
      {R"({"name":"a","count":1,"t":"toy"})", 0},
      {R"({"\u0074":"toy","name":"a","count":1})", 0},
      {R"(["toy","a",1,null])", 0},
      {R"([0,"a",1,null])", 0},
      {R"({"t":1,"x":[1,{}]})", 1},
      {R"(["dot"])", 1},
      {" {\"t\":\"dot\"} \n", 1},
  };
  for (const auto& c : cases) {
    auto s = read_tagged<Shape>(c.text, kDepth);
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(s->value.index(), c.index) << c.text;
  }
}

TEST(JsonTagged, ScanErrorsCarryPositionsVariantErrorsDoNot) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and name the last character read: in {"t":"Dot"} the closing quote of the
  // value is at column 10. Errors about the variant's own fields carry no position. They also come
  // before the check for trailing text, so the `toy` row ending in `x` reports the missing `name`,
  // while the `dot` row reports the trailing characters. In the array shape the tag is not
  // counted, so ["toy"] has length 0.
  const Case cases[] = {
      {R"({})", "missing field `t` at line 1 column 2"},
      {R"([])", "missing field `t` at line 1 column 2"},
      {R"({"T":"dot"})", "missing field `t` at line 1 column 11"},
      {R"({"t":"dot","t":"dot"})", "duplicate field `t` at line 1 column 14"},
      {R"({"t":"Dot"})",
       "unknown variant `Dot`, expected one of `toy`, `dot`, `unlock` at line 1 column 10"},
      // The first tag is read at once: its error wins over the repeated tag.
      {R"({"t":"nope","t":"dot"})",
       "unknown variant `nope`, expected one of `toy`, `dot`, `unlock` at line 1 column 11"},
      {R"({"t":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 6"},
      {R"({"t":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 7"},
      {R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"({"t":1.0})",
       "invalid type: floating point `1.0`, expected variant identifier at line 1 column 8"},
      {R"([7,"dot"])",
       "invalid value: integer `7`, expected variant index 0 <= i < 3 at line 1 column 2"},
      {R"("dot")",
       "invalid type: string \"dot\", expected internally tagged enum Shape at line 1 column 5"},
      {R"(null)", "invalid type: null, expected internally tagged enum Shape at line 1 column 4"},
      // Members are read in text order: broken JSON before the tag wins.
      {R"({"a":[1,,"t":"nope"})", "expected value at line 1 column 9"},
      {R"({"t":"toy"})", "missing field `name`"},
      {R"({"t":"toy","name":"a","count":1,"count":2})", "duplicate field `count`"},
      {R"(["toy"])", "invalid length 0, expected struct Toy with 5 elements"},
      {R"(["dot",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"toy"} x)", "missing field `name`"},
      {R"({"t":"dot"} x)", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagged_error_of<Shape>(c.text), c.message) << c.text;
}

TEST(JsonTagged, ATextTagRefusesIndexes) {
  // Shape takes the index 1 as `dot`; here the same number is a wrong type.
  EXPECT_EQ(tagged_error_of<Request>(R"({"op":1})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 7");
  EXPECT_EQ(tagged_error_of<Request>(R"({"op":"dot","x":1})"), "ok");
}

TEST(JsonTagged, NestingLimitCountsTheOuterObject) {
  // `levels` must be at least 1, because the subtraction is unsigned and would wrap at 0. For 3 it
  // builds {"t":"dot","x":[[]]}: the object and two arrays.
  auto deep = [](std::size_t levels) {
    // The tagged object is level 1; `x` holds levels - 1 more.
    return "{\"t\":\"dot\",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  // The limit is inclusive: 127 levels pass with a limit of 127 and 128 do not. The nesting sits
  // in a member that `dot` does not know, so skipped values count too.
  EXPECT_EQ(tagged_error_of<Shape>(deep(127), 127), "ok");
  // Looks for the start of the message only, leaving the column out of the comparison.
  EXPECT_NE(tagged_error_of<Shape>(deep(128), 127).find("recursion limit exceeded at line 1"),
            std::string::npos);
  EXPECT_EQ(tagged_error_of<Shape>(deep(128), 128), "ok");
  EXPECT_NE(tagged_error_of<Shape>(deep(129), 128).find("recursion limit exceeded at line 1"),
            std::string::npos);
}

// A record holding a tagged union, which is then read from the kept tree.
struct Holder {
  // Being a field of a record, the union is not read straight from the text here, which is why its
  // errors have no line or column.
  Shape shape;
  static constexpr std::string_view json_name = "struct Holder";
  static constexpr auto json_fields() { return std::tuple{field("shape", &Holder::shape)}; }
};

TEST(JsonTagged, ReadsFromTheTreeWithoutPositions) {
  // These faults match rows of the text-based table, but the messages end without a position.
  EXPECT_EQ(error_of<Holder>(R"({"shape":{"t":"dot","t":"dot"}})"), "duplicate field `t`");
  EXPECT_EQ(error_of<Holder>(R"({"shape":[]})"), "missing field `t`");
  EXPECT_EQ(error_of<Holder>(R"({"shape":5})"),
            "invalid type: integer `5`, expected internally tagged enum Shape");
  // The tag is an index and stands after the variant's fields, so the choice of type cannot rely
  // on the tag coming first. Writing turns the index into its name, puts it in front and restores
  // the declared field order; `loud` appears as true because it was missing.
  auto h = read<Holder>(R"({"shape":{"count":4,"name":"x","t":0}})", kDepth);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(std::get<Toy>(h->shape.value).count, 4u);
  EXPECT_EQ(to_json(*h), R"({"shape":{"t":"toy","name":"x","count":4,"note":null,"loud":true}})");
}

TEST(JsonTagged, WritesTheTagFirst) {
  // A variant without fields is still written as an object, holding just the tag.
  Shape dot{Dot{}};
  EXPECT_EQ(to_json(dot), R"({"t":"dot"})");
  Shape toy{Toy{"a", 1, std::nullopt, {}, false}};
  EXPECT_EQ(to_json(toy), R"({"t":"toy","name":"a","count":1,"note":null,"loud":false})");
}

TEST(JsonTagged, SecretFieldsReadIntoWipedStringsAndAreNeverQuoted) {
  // The members arrive in reverse order, with the tag last. The escapes in the password are
  // resolved on reading, leaving four characters: p, a quote, w and a line break.
  auto s = read_tagged<Shape>(R"({"password":"p\"w\n","vault":"v","t":"unlock"})", kDepth);
  ASSERT_TRUE(s) << s.error().message();
  const auto& u = std::get<Unlock>(s->value);
  EXPECT_EQ(u.password.view(), "p\"w\n");
  // Writing does carry the password in full, escaped again; it is the error messages that leave it
  // out.
  EXPECT_EQ(to_json(*s), R"({"t":"unlock","vault":"v","password":"p\"w\n"})");
  // A failed read names the fault, never the secret beside it.
  auto bad = read_tagged<Shape>(R"({"t":"unlock","password":"hunter2","vault":7})", kDepth);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: integer `7`, expected a string");
  auto dup = read_tagged<Shape>(R"({"t":"unlock","password":"hunter2","password":"x"})", kDepth);
  // For a repeated secret the message names the field and quotes neither value.
  EXPECT_EQ(dup.error().message(), "duplicate field `password`");
}

}  // namespace
}  // namespace kestrin::json
