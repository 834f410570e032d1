/*
 * Pins how answers are read and written: an ok answer carries a reply, an error answer a kind and
 * a message. One helper reads a text and writes it again, and both tables and the depth test run
 * through it. Answers built in code are written directly, so the writer is also checked on its
 * own.
 */
#include "worker/protocol/response.h"
#include "worker/protocol/response_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrin_worker::protocol {
namespace {

// The prefix keeps a refusal apart from written JSON, which starts with a brace, so a single
// comparison covers both outcomes.
std::string normal(std::string_view text) {
  auto r = Response::from_json(text);
  if (!r) return "error: " + r.error().message();
  std::string out;
  r->to_json(out);
  return out;
}

TEST(Response, ReadsBothShapesAndWritesTheNormalForm) {
  struct Case {
    const char* text;
    const char* normal;
  };
  // Members that belong to the other status are ignored: kind in an ok answer, result in an error
  // answer. A reply in array form may give its kind as a number, so 0 followed by a version reads
  // as pong. The slash and é are written unescaped.
  const Case cases[] = {
      {R"(["ok",[0,"0.11.4"]])", R"({"status":"ok","result":{"kind":"pong","version":"0.11.4"}})"},
      {R"({"result":{"version":"0.11.4","kind":"pong"},"status":"ok"})",
       R"({"status":"ok","result":{"kind":"pong","version":"0.11.4"}})"},
      {R"({"message":"m","kind":"k","status":"error"})",
       R"({"status":"error","kind":"k","message":"m"})"},
      {R"(["error","vault_busy","the vault is in use by another process"])",
       R"({"status":"error","kind":"vault_busy","message":"the vault is in use by another process"})"},
      {R"(["ok",{"kind":"done"}])", R"({"status":"ok","result":{"kind":"done"}})"},
      {R"({"status":"ok","result":{"kind":"done"},"extra":[1,2],"kind":"x"})",
       R"({"status":"ok","result":{"kind":"done"}})"},
      {R"({"status":"error","kind":"busy","message":"\"q\"\\\n\u0001/é","result":{}})",
       R"({"status":"error","kind":"busy","message":"\"q\"\\\n\u0001/é"})"},
      {" \t\r\n{\"status\":\"ok\",\"result\":[\"done\"]} \n\t\r ",
       R"({"status":"ok","result":{"kind":"done"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(normal(c.text), c.normal) << c.text;
}

TEST(Response, BuiltAnswersAreWrittenCompactWithTheStatusFirst) {
  std::string out;
  // The expected text spells out 0.11.4 while the value comes from kVersion, so a change of
  // version has to be made here as well.
  Response::ok(Reply{Reply::Pong{std::string(kVersion)}}).to_json(out);
  EXPECT_EQ(out, R"({"status":"ok","result":{"kind":"pong","version":"0.11.4"}})");
  // The same string takes both answers, and the next comparison must see the second one alone.
  out.clear();
  Response::error("worker", "worker operation unavailable").to_json(out);
  EXPECT_EQ(out, R"({"status":"error","kind":"worker","message":"worker operation unavailable"})");
  EXPECT_EQ(Response::error("a", "b").reply(), nullptr);
  auto ok = Response::ok(Reply{Reply::Done{}});
  // Stops the test on null, since the next check follows the pointer.
  ASSERT_NE(ok.reply(), nullptr);
  EXPECT_EQ(ok.reply()->kind(), "done");
}

TEST(Response, RefusalsCarryAPositionOnlyWhenFoundInTheText) {
  struct Case {
    const char* text;
    const char* message;
  };
  // In the "OK" case the value's closing quotation mark is the 14th character, hence column 14. An
  // empty text gives column 0, as nothing was read. The last case has its fault on the second line
  // of the text and still carries no position, because it lies inside the reply and not in the
  // envelope.
  const Case cases[] = {
      // Found while the text is scanned: the value's shape, "status", the
      // syntax and what follows the value.
      {"[]", "missing field `status` at line 1 column 2"},
      {"{}", "missing field `status` at line 1 column 2"},
      {"{\n  \"result\": {\"kind\": \"done\"}\n}", "missing field `status` at line 3 column 1"},
      {R"({"status":"OK","result":{"kind":"done"}})",
       "unknown variant `OK`, expected `ok` or `error` at line 1 column 14"},
      {R"({"status":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {R"({"status":"ok","status":"ok","result":{"kind":"done"}})",
       "duplicate field `status` at line 1 column 23"},
      {"null", "invalid type: null, expected internally tagged enum Response at line 1 column 4"},
      {R"("ok")",
       "invalid type: string \"ok\", expected internally tagged enum Response at line 1 column 4"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum Response at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"status":"error","kind":"k","message":"m"} x)",
       "trailing characters at line 1 column 45"},
      {R"({"status":"error","kind":"k","message":"m"}{})",
       "trailing characters at line 1 column 44"},
      // Found while the kept members are read: no position.
      {R"({"status":"ok"})", "missing field `result`"},
      {R"({"status":"error","kind":"busy"})", "missing field `message`"},
      {R"({"status":"error","message":"m"})", "missing field `kind`"},
      {R"({"status":"ok","result":{"kind":"done"},"result":null})", "duplicate field `result`"},
      {R"({"status":"error","kind":"a","kind":"b","message":"m"})", "duplicate field `kind`"},
      {R"({"status":"error","kind":"a","message":"m","message":"n"})", "duplicate field `message`"},
      {R"({"status":"error","kind":1,"message":"m"})",
       "invalid type: integer `1`, expected a string"},
      {R"(["ok"])", "invalid length 0, expected struct variant Response::Ok with 1 element"},
      {R"(["error","k"])",
       "invalid length 1, expected struct variant Response::Error with 2 elements"},
      {R"(["ok",{"kind":"done"},1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"status":"ok","result":null})",
       "invalid type: null, expected internally tagged enum Reply"},
      {R"({"status":"ok","result":{"kind":"pong"}})", "missing field `version`"},
      {"{\"status\":\"ok\",\n\"result\":{\"kind\":\"gone\",\"recorded\":-1}}",
       "invalid value: integer `-1`, expected usize"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normal(c.text), std::string("error: ") + c.message) << c.text;
}

TEST(Response, NestingIsBoundedWithTheEnvelopeAsTheFirstLevel) {
  // The envelope, its reply and "totals" are three levels; the rest are arrays.
  auto nested = [](std::size_t levels) {
    // Two objects enclose the arrays, so 127 levels take 125 of them. levels must be at least 2,
    // or the unsigned subtraction wraps.
    return R"({"status":"ok","result":{"kind":"insights","totals":)" +
           std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
  };
  // totals is kept, not skipped, so at the greatest depth allowed the arrays must also come back
  // exactly as they were read.
  EXPECT_EQ(normal(nested(127)), nested(127));
  EXPECT_EQ(normal(nested(128)).rfind("error: recursion limit exceeded at line 1 column ", 0), 0u)
      << normal(nested(128));
}

}  // namespace
}  // namespace kestrin_worker::protocol
