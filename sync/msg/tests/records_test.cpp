/*
 * Reads and writes the payload records on their own, without a message around them, through the
 * same codecs that messages use. The tests pin down which keys are left out when writing, which
 * may be missing when reading, and the error text for the rest. For refusals, refusal<T> turns a
 * read of one record type into a plain string, so a single table can hold cases of several types.
 */
#include "sync/msg/records.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrin_sync::service {
namespace {

// The nesting bound is passed with each read; it equals the depth that the message tests find for
// a whole message.
constexpr std::size_t kDepth = 128;

// Each instance has the same signature whatever T is, which lets the case table store it as a
// function pointer. A successful read gives "read", so a row with that text expects acceptance.
template <class T>
std::string refusal(std::string_view text) {
  auto r = kestrin::json::read<T>(text, kDepth);
  if (r) return "read";
  return r.error().text();
}

TEST(PayloadRecords, OfferLeavesOutMemberWhenFalse) {
  EXPECT_EQ(kestrin::json::to_json(Offer{"s", "n", 1, 2, false}),
            R"({"id":"s","name":"n","files":1,"bytes":2})");
  EXPECT_EQ(kestrin::json::to_json(Offer{"s", "n", 1, 2, true}),
            R"({"id":"s","name":"n","files":1,"bytes":2,"member":true})");
  // The keys come in reverse order and member is missing, so equality shows both that order is
  // free and that member defaults to false.
  auto o = kestrin::json::read<Offer>(R"({"bytes":2,"files":1,"name":"n","id":"s"})", kDepth);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (Offer{"s", "n", 1, 2, false}));
}

TEST(PayloadRecords, HeldSummaryWritesAnEmptyDiffAndDefaultsBoth) {
  EXPECT_EQ(kestrin::json::to_json(HeldSummary{"d1", 5, {}, false}),
            R"({"d":"d1","seen":5,"diff":{}})");
  auto h = kestrin::json::read<HeldSummary>(R"({"d":"d1","seen":5})", kDepth);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->diff.empty());
  EXPECT_FALSE(h->more);

  // Diff entries leave out an empty device and are written in path order.
  HeldSummary s{"d1", 5, {}, true};
  // Inserted as b, then a; the map sorts by path, so the text below has a first.
  s.diff["b"] = search::Held{"", "h", 1, 2, 0};
  // Zero s, m and seen are still written: their defaults matter only to the reader, unlike the
  // empty device, which is omitted.
  s.diff["a"] = search::Held{"", "", 0, 0, 0};
  const std::string text = kestrin::json::to_json(s);
  EXPECT_EQ(text, R"({"d":"d1","seen":5,"diff":{"a":{"h":"","s":0,"m":0,"seen":0},)"
                  R"("b":{"h":"h","s":1,"m":2,"seen":0}},"more":true})");
  auto back = kestrin::json::read<HeldSummary>(text, kDepth);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(PayloadRecords, MemberReadsBothAddressFamilies) {
  // The key kind is not in the record's table and is skipped, and "public" fills public_key.
  auto m = kestrin::json::read<Member>(
      R"({"id":"i","public":"p","name":"n","addrs":["192.168.1.20:47110","[::1]:47110"],)"
      R"("v":8,"kind":"server"})",
      kDepth);
  ASSERT_TRUE(m) << m.error().message();
  // An assertion, not an expectation, because the lines below index both elements.
  ASSERT_EQ(m->addrs.size(), 2u);
  EXPECT_TRUE(m->addrs[0].is_v4());
  EXPECT_FALSE(m->addrs[1].is_v4());
  EXPECT_EQ(m->addrs[0].port(), 47110);
  EXPECT_EQ(m->addrs[1].port(), 47110);
  EXPECT_EQ(m->public_key, "p");
}

TEST(PayloadRecords, RefusalsNameTheRecord) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // A positional array may stop before defaulted fields: four values make an Offer, three do not,
  // and the error still names all 5. Null is refused for member, which is merely defaulted, but
  // accepted for expires, which is optional.
  const Case cases[] = {
      {refusal<Offer>, R"({"id":"s","name":"n","bytes":2})", "missing field `files`"},
      {refusal<Offer>, R"({"id":"s","id":"t","name":"n","files":1,"bytes":2})",
       "duplicate field `id`"},
      {refusal<Offer>, R"("s")", "invalid type: string \"s\", expected struct Offer"},
      {refusal<Offer>, R"(["s","n",1])", "invalid length 3, expected struct Offer with 5 elements"},
      {refusal<Offer>, R"(["s","n",1,2])", "read"},
      {refusal<Offer>, R"(["s","n",1,2,true,0])",
       "invalid length 6, expected 5 elements in sequence"},
      {refusal<Offer>, R"({"id":"s","name":"n","files":1,"bytes":2,"member":null})",
       "invalid type: null, expected a boolean"},
      {refusal<Member>, R"({"id":"i","public":"p","name":"n","addrs":[]})", "missing field `v`"},
      {refusal<Member>, R"({"id":"i","public":"p","name":"n","v":8})", "missing field `addrs`"},
      {refusal<Member>, R"({"id":"i","public":"p","name":"n","addrs":["x"],"v":8})",
       "invalid socket address syntax"},
      {refusal<Member>, R"(7)", "invalid type: integer `7`, expected struct Member"},
      {refusal<Member>, R"(["i","p","n",[]])",
       "invalid length 4, expected struct Member with 5 elements"},
      {refusal<HeldSummary>, R"({"seen":1})", "missing field `d`"},
      {refusal<HeldSummary>, R"([])",
       "invalid length 0, expected struct HeldSummary with 4 elements"},
      {refusal<HeldSummary>, R"(["d",1])", "read"},
      {refusal<HeldSummary>, R"({"d":"x","seen":1,"diff":{"a":{"s":1}}})", "missing field `h`"},
      {refusal<HeldSummary>, R"({"d":"x","seen":1,"diff":[]})",
       "invalid type: sequence, expected a map"},
      {refusal<HeldSummary>, R"(true)",
       "invalid type: boolean `true`, expected struct HeldSummary"},
      {refusal<Access>, R"({"expires":5})", "missing field `role`"},
      {refusal<Access>, R"({"role":"read","expires":null})", "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(PayloadRecords, AccessLeavesOutANeverEndingExpiry) {
  EXPECT_EQ(kestrin::json::to_json(Access{Role::None, std::nullopt}), R"({"role":"none"})");
  // Omission depends on whether expires holds a value, not on that value: 0 is a set expiry and is
  // written.
  EXPECT_EQ(kestrin::json::to_json(Access{Role::Read, 0}), R"({"role":"read","expires":0})");
}

}  // namespace
}  // namespace kestrin_sync::service
