/*
 * Checks the store from the bytes up: first the pure functions, then connecting, then whole
 * operations through the lazy store. The later tests talk to a TdsPeer, which plays the server as
 * its Script tells it and records connections, statements and table rows. A test changes the
 * script or reads those records with peer.mutex held, and lets go of it before the next store
 * call. Results are compared by error kind or by word, since several words share one path through
 * the client.
 */
#include <gtest/gtest.h>

#include <map>

#include "remote/store/open.h"
#include "remote/store/tests/await.h"
#include "remote/targets/mssql/client.h"
#include "remote/targets/mssql/mssql_store.h"
#include "remote/targets/mssql/tests/peer_profile.h"
#include "remote/targets/mssql/tests/tds_peer.h"

namespace kestrin_remote::mssql {
namespace {

using store::StoreError;
using store::testing::await;
using store::testing::bytes_of;
using testing::job_secrets;
using testing::profile_for;
using testing::Script;
using testing::store_of;
using testing::TdsPeer;
using K = StoreError::Kind;

// A connect of its own, with the seen-certificate slot in reach.
std::expected<std::unique_ptr<Client>, StoreError> connect_to(const profile::Profile& p,
                                                              std::shared_ptr<Seen> seen = nullptr,
                                                              std::string password = "pw") {
  // The caller passes a slot of its own when it wants to look at the recorded certificate;
  // otherwise connect still gets one to write to.
  if (!seen) seen = std::make_shared<Seen>();
  // The names are taken without a check, so the profile must hold valid identifiers; invalid ones
  // are tested through the store at the end.
  return connect(p, job_secrets(password), *names(p), seen, std::chrono::seconds(5));
}

// ---- the pure parts ---------------------------------------------------------

TEST(MssqlParts, PreloginPayloadIsByteExact) {
  // Compared whole, because the offsets inside the payload depend on its layout. The first 17
  // bytes are fixed and the argument is the last one.
  EXPECT_EQ(prelogin(3), (Bytes{0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF, 0,
                                0, 0, 0, 0, 0, 0x03}));
  EXPECT_EQ(prelogin(2).back(), 2);
  EXPECT_EQ(prelogin(2).size(), 18u);
}

TEST(MssqlParts, EncryptionOptionIsFoundWhereverItStands) {
  struct Case {
    const char* what;
    Bytes payload;
    std::optional<std::uint8_t> want;
  };
  // In the second case the option stands in the second entry and points to 12, past the terminator
  // at 10 and a filler at 11. In the third, an entry that would match comes after the terminator
  // and must not be read.
  const std::vector<Case> cases{
      {"own prelogin", prelogin(1), 1},
      {"after another option", {0x00, 0, 11, 0, 1, 0x01, 0, 12, 0, 1, 0xFF, 9, 3}, 3},
      {"terminator first", {0xFF, 0x01, 0, 6, 0, 1, 2}, std::nullopt},
      {"no terminator, cut", {0x01, 0, 5}, std::nullopt},
      {"offset outside", {0x01, 0, 40, 0, 1, 0xFF}, std::nullopt},
      {"length 2 is skipped", {0x01, 0, 10, 0, 2, 0xFF, 0, 0, 0, 0, 3, 3}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(encryption(c.payload), c.want) << c.what;
}

TEST(MssqlParts, KeyRules) {
  // Counted as the NVARCHAR column counts: UTF-16 code units.
  std::string wide;
  // Each of these letters takes two bytes in UTF-8 but one UTF-16 code unit: 251 of them are 502
  // bytes and still fit. A limit counted in bytes would fail here.
  for (std::size_t i = 0; i < kMaxKeyUnits; ++i) wide += "é";
  EXPECT_TRUE(key_ok(wide).has_value());
  EXPECT_EQ(key_ok(wide + "e").error(), K::too_large);
  std::string astral;
  // Each character counts two, so 125 of them make 250 units; one more makes 252, over the limit
  // of 251.
  for (std::size_t i = 0; i < kMaxKeyUnits / 2; ++i) astral += "\U0001F600";
  EXPECT_TRUE(key_ok(astral).has_value());
  EXPECT_EQ(key_ok(astral + "\U0001F600").error(), K::too_large);
  // The text breaks two rules at once, being 252 units long and made of "#", and the length has to
  // win.
  EXPECT_EQ(key_ok(std::string(kMaxKeyUnits + 1, '#')).error(), K::too_large);  // length first
  // The last one ends with U+0085, a control character that takes two bytes in UTF-8, so a test of
  // single bytes below 0x20 would miss it. A blank is refused at the end of a key but accepted at
  // its start, as the next list shows.
  for (const char* bad : {"", "a#1", "trailing ", "tab\there", "del\x7f", "c1\xc2\x85"}) {
    EXPECT_EQ(key_ok(bad).error().word(), "bad_key") << bad;
  }
  for (const char* good : {" leading", "/slash", "a/b:c", "50%_off"}) {
    EXPECT_TRUE(key_ok(good).has_value()) << good;
  }
}

TEST(MssqlParts, LikeEscapesEveryWildcard) {
  // The closing bracket stays as it is: without an opening one it has no meaning in a LIKE
  // pattern.
  EXPECT_EQ(like("50%_off[x]\\y"), "50\\%\\_off\\[x]\\\\y");
  EXPECT_EQ(like("plain/key"), "plain/key");
}

TEST(MssqlParts, ChunksAndAssembleRoundTripAndRefuseBrokenSets) {
  const auto sizes = [](const Bytes& v) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (auto& [k, piece] : chunks("K", v)) out.emplace_back(k, piece.size());
    return out;
  };
  using V = std::vector<std::pair<std::string, std::size_t>>;
  // An empty value still has its key row, which is what tells it from a key that was never stored.
  EXPECT_EQ(sizes({}), (V{{"K", 0}}));
  EXPECT_EQ(sizes(Bytes(kPiece)), (V{{"K", kPiece}}));
  EXPECT_EQ(sizes(Bytes(kPiece + 1)), (V{{"K", kPiece}, {"K#1", 1}}));
  // A value that is an exact multiple of the piece size gets no empty row at the end.
  EXPECT_EQ(sizes(Bytes(2 * kPiece)), (V{{"K", kPiece}, {"K#1", kPiece}}));

  Bytes value(2 * kPiece + 5);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7);
  auto rows = chunks("K", value);
  // Puts the 5-byte last piece in front, so assemble has to order the rows by their numbers and
  // judge the piece sizes after that.
  std::swap(rows[0], rows[2]);
  auto back = assemble("K", rows);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_TRUE(**back == value);

  using Rows = std::vector<std::pair<std::string, Bytes>>;
  const Bytes full(kPiece, 1);
  // "K#+1" is there because a lenient number parser would take it for 1. In "short middle" the key
  // row has one byte although another row follows, and in "oversized part" the only row is one
  // byte too long.
  const std::vector<std::pair<const char*, Rows>> broken{
      {"gap", {{"K", full}, {"K#2", {1}}}},
      {"no key row", {{"K#1", full}, {"K#2", {1}}}},
      {"part zero", {{"K", full}, {"K#0", {1}}}},
      {"repeat", {{"K", full}, {"K#1", full}, {"K#+1", {1}}}},
      {"short middle", {{"K", {1}}, {"K#1", {1}}}},
      {"oversized part", {{"K", Bytes(kPiece + 1)}}},
      {"foreign", {{"K", {1}}, {"Kx", {1}}}},
  };
  for (const auto& [what, r] : broken) {
    auto got = assemble("K", r);
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_EQ(got.error().word(), "bad_parts") << what;
  }
  // No rows at all is not an error but a key that does not exist.
  EXPECT_FALSE(assemble("K", {})->has_value());
}

TEST(MssqlParts, ServerErrorsMapToTheirKinds) {
  using CK = ClientError::Kind;
  struct Case {
    ClientError e;
    std::string word;
  };
  // Number 2627 has no word of its own and falls to server_error, as a protocol failure does; a
  // failure to move bytes counts as connect.
  for (const Case& c :
       {Case{{CK::io, 0}, "connect"}, Case{{CK::server, 208}, "table_missing"},
        Case{{CK::server, 229}, "denied"}, Case{{CK::server, 230}, "denied"},
        Case{{CK::server, 262}, "denied"}, Case{{CK::server, 916}, "denied"},
        Case{{CK::server, 18456}, "denied"}, Case{{CK::server, 911}, "db_missing"},
        Case{{CK::server, 4060}, "db_missing"}, Case{{CK::server, 2627}, "server_error"},
        Case{{CK::protocol, 0}, "server_error"}}) {
    EXPECT_EQ(sql_error(c.e).word(), c.word) << c.e.number;
  }
}

TEST(MssqlParts, NamesAndPins) {
  profile::Profile p;
  // With only the kind set, all three names must come from the kind's defaults.
  p.kind = "mssql";
  auto n = names(p);  // the kind's defaults
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->database, "kestrin");
  EXPECT_EQ(n->schema, "dbo");
  EXPECT_EQ(n->table, "kestrin_backup");
  p.fields["table"] = "bad-name";
  EXPECT_EQ(names(p).error().word(), "bad_identifier");

  const std::string colon(
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
      "67:89");
  // Upper case with colons and lower case with surrounding blanks and a line break are two
  // spellings of one 32-byte pin. A text of blanks is no pin at all, which is a valid result;
  // three digits are refused.
  auto a = parse_pin(colon);
  auto b = parse_pin("  abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789\n");
  ASSERT_TRUE(a.has_value() && a->has_value() && b.has_value());
  EXPECT_EQ(**a, **b);
  EXPECT_FALSE(parse_pin("   ")->has_value());
  EXPECT_EQ(parse_pin("abc").error().word(), "config_invalid");
}

// ---- against the scripted peer ---------------------------------------------

TEST(MssqlConnect, SendsTheExactPreloginAndFollowsTheEncryptionMatrix) {
  // Each row pairs the profile's choice with the byte the server answers. With TLS required, or
  // the field absent, the answers 1 and 3 are accepted; with "off" it is 2 alone. An answer
  // without the option is refused under both choices.
  struct Case {
    const char* tls;  // nullptr: field absent
    std::uint8_t server;
    bool without_option;
    std::string want;  // "" for a connection
  };
  const std::vector<Case> cases{
      {"required", 0, false, "tls_required"},
      {"required", 1, false, ""},
      {"required", 2, false, "tls_required"},
      {"required", 3, false, ""},
      {nullptr, 3, false, ""},
      {"off", 2, false, ""},
      {"off", 3, false, "tls_required"},
      {"off", 0, false, "tls_required"},
      {"required", 3, true, "tls_required"},
      {"off", 2, true, "tls_required"},
  };
  for (const auto& c : cases) {
    Script s;
    s.encryption = c.server;
    s.answer_without_encryption = c.without_option;
    TdsPeer peer(s);
    auto p = profile_for(peer);
    if (c.tls) {
      p.fields["tls"] = c.tls;
    } else {
      p.fields.erase("tls");
    }
    auto r = connect_to(p);
    const std::string what = std::string(c.tls ? c.tls : "absent") + "/" + std::to_string(c.server);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a client.
      EXPECT_TRUE(r.has_value()) << what << ": " << r.error().word();
    } else {
      ASSERT_FALSE(r.has_value()) << what;
      EXPECT_EQ(r.error().word(), c.want) << what;
    }
    std::lock_guard lock(peer.mutex);
    // Exactly one PRELOGIN per attempt: a refusal must not lead to a second try with other
    // settings.
    ASSERT_EQ(peer.prelogin_payloads.size(), 1u) << what;
    const bool off = c.tls && std::string(c.tls) == "off";
    // The client states its own wish, 2 for "off" and 3 otherwise, whatever the server is going to
    // answer.
    EXPECT_EQ(peer.prelogin_payloads[0], prelogin(off ? 2 : 3)) << what;
    // The length byte is 26: the 18 bytes of the payload and the 8 of this header.
    EXPECT_EQ(peer.prelogin_headers[0],
              (std::array<std::uint8_t, 8>{0x12, 0x01, 0x00, 26, 0, 0, 1, 0}))
        << what;
    // Looked at only for accepted pairs, since a refused one may end before TLS starts.
    if (c.want.empty()) {
      EXPECT_EQ(peer.tls_used, !off) << what;
    }
  }
}

TEST(MssqlConnect, SettingsAreCheckedBeforeAnyConnection) {
  TdsPeer peer(Script{});
  // "Required" shows that the choice is compared with its case. 0 and 70000 lie on both sides of
  // the range of ports, and "12:34" is well-formed hex but too short for a pin.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases{
      {{{"tls", "Required"}}, "bad_choice"}, {{{"tls", "yes"}}, "bad_choice"},
      {{{"port", "0"}}, "out_of_range"},     {{{"port", "70000"}}, "out_of_range"},
      {{{"port", "x1"}}, "out_of_range"},    {{{"tls_pin", "12:34"}}, "config_invalid"},
  };
  for (const auto& [fields, word] : cases) {
    auto r = connect_to(profile_for(peer, fields));
    ASSERT_FALSE(r.has_value()) << word;
    EXPECT_EQ(r.error().word(), word);
  }
  std::lock_guard lock(peer.mutex);
  // The peer was listening all the time, so a count of 0 proves that the settings were refused
  // before a socket was opened.
  EXPECT_EQ(peer.connections, 0);
}

TEST(MssqlConnect, PinFlowRecordsTheRefusedCertificateAndAcceptsItOncePinned) {
  TdsPeer peer(Script{});
  auto seen = std::make_shared<Seen>();
  // With an empty pin the connection is refused, yet the certificate's fingerprint is left in the
  // slot, so that a user can compare it and then pin it.
  auto no_pin = connect_to(profile_for(peer, {{"tls_pin", ""}}), seen);
  ASSERT_FALSE(no_pin.has_value());
  EXPECT_EQ(no_pin.error(), K::no_pin);
  ASSERT_TRUE(seen->text.has_value());
  EXPECT_EQ(*seen->text, peer.cert().pin_colon);
  // 32 bytes written as two digits each, with 31 colons between them: 64 + 31 = 95.
  EXPECT_EQ(seen->text->size(), 95u);

  // The recorded text pinned, or the same digits in lower case with blanks.
  for (const std::string& pin : {*seen->text, " " + peer.cert().pin_hex + "  "}) {
    auto ok = connect_to(profile_for(peer, {{"tls_pin", pin}}));
    EXPECT_TRUE(ok.has_value()) << ok.error().word();
  }
  auto other = std::make_shared<Seen>();
  // 64 times "a" is a well-formed pin that belongs to another certificate. It must give
  // host_key_changed, which differs from having no pin.
  auto changed = connect_to(profile_for(peer, {{"tls_pin", std::string(64, 'a')}}), other);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), K::host_key_changed);
  std::lock_guard lock(peer.mutex);
  // Four connections were tried and two signed in, so the password is not sent before the
  // certificate has been accepted.
  EXPECT_EQ(peer.logins, 2);  // the refused ones never signed in
}

TEST(MssqlConnect, FramingAndPreloginAnswerShapes) {
  struct Case {
    const char* what;
    Script script;
    std::string want;
  };
  Script wrong_type;
  wrong_type.tls_packet_type = 0x04;
  Script tiny;
  // The packet is as long as its header alone, so it holds no TLS bytes.
  tiny.tls_tiny_packet = true;
  Script split;
  // An answer may be spread over several packets, and the client has to join them before it looks
  // for the encryption option.
  split.answer_in_two_packets = true;
  Script oversized;
  // The limit is kMaxPreloginMessage; going past it counts as a failed connection, not as a
  // framing error.
  oversized.answer_oversized = true;
  for (const auto& c :
       std::vector<Case>{{"TLS in a packet of type 4", wrong_type, "tls_tds_framing"},
                         {"TLS packet of 8 bytes", tiny, "tls_tds_framing"},
                         {"answer in two packets", split, ""},
                         {"answer above 65,535 bytes", oversized, "connect"}}) {
    TdsPeer peer(c.script);
    auto r = connect_to(profile_for(peer));
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().word();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().word(), c.want) << c.what;
    }
  }
}

TEST(MssqlConnect, LoginRefusalsMapToTheirKinds) {
  Script s;
  TdsPeer peer(s);
  EXPECT_EQ(connect_to(profile_for(peer), nullptr, "wrong").error(), K::denied);
  {
    std::lock_guard lock(peer.mutex);
    // The peer takes the new setting for its next login, so one peer serves both refusals. The
    // second attempt uses the right password, and its error comes from the script.
    peer.script.login_error = 4060;
  }
  EXPECT_EQ(connect_to(profile_for(peer)).error().word(), "db_missing");
}

TEST(MssqlStore, ObjectsRoundTripInFourMebibyteRows) {
  TdsPeer peer(Script{});
  auto store = store_of(profile_for(peer));
  ASSERT_TRUE(await(store->put("empty", {})).has_value());
  auto empty = await(store->get("empty"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  // The outer result, the optional and the bytes are three separate answers: the read worked, the
  // key exists, and its value has no bytes. For "never" the optional is empty.
  EXPECT_TRUE((*empty)->empty());
  EXPECT_FALSE(await(store->get("never"))->has_value());

  // One byte more than a piece is the smallest value that needs a second row.
  Bytes big(kPiece + 1);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + 1);
  ASSERT_TRUE(await(store->put("big", big)).has_value());
  {
    std::lock_guard lock(peer.mutex);
    // Read from the peer's table and not through the store, so that a mistake made alike in
    // writing and reading would still show.
    EXPECT_EQ(peer.table.at("big").size(), kPiece);
    EXPECT_EQ(peer.table.at("big#1").size(), 1u);
    EXPECT_FALSE(peer.bad_transaction_descriptor);
  }
  auto back = await(store->get("big"));
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_TRUE(**back == big);

  // One piece over three leaves only the key row.
  ASSERT_TRUE(await(store->put("big", Bytes(2 * kPiece + 1, 2))).has_value());
  ASSERT_TRUE(await(store->put("big", bytes_of("small"))).has_value());
  {
    std::lock_guard lock(peer.mutex);
    EXPECT_EQ(peer.table.count("big#1") + peer.table.count("big#2"), 0u);
  }
  ASSERT_TRUE(await(store->remove("big")).has_value());
  // Removing a key that is gone succeeds, so a removal may be repeated.
  ASSERT_TRUE(await(store->remove("big")).has_value());
  EXPECT_FALSE(await(store->get("big"))->has_value());
  std::lock_guard lock(peer.mutex);
  // All operations so far succeeded, so they shared the first connection.
  EXPECT_EQ(peer.connections, 1);
  EXPECT_EQ(peer.statements.front(), "SET XACT_ABORT ON; BEGIN TRANSACTION");
}

TEST(MssqlStore, WildcardsInKeysAndPrefixesMatchOnlyThemselves) {
  TdsPeer peer(Script{});
  auto store = store_of(profile_for(peer));
  // The keys are chosen to collide as patterns: unescaped, "50%_off" also matches "50x_off", and
  // "a_" also matches "ab".
  for (const char* key : {"50%_off", "50x_off", "50%_offer", "a_", "ab", "a_/x"}) {
    ASSERT_TRUE(await(store->put(key, bytes_of(key))).has_value()) << key;
  }
  // Now the key has two rows, so the removal must also find "50%_off#1" by pattern while it leaves
  // the neighbours alone.
  ASSERT_TRUE(await(store->put("50%_off", Bytes(kPiece + 1, 1))).has_value());
  ASSERT_TRUE(await(store->remove("50%_off")).has_value());
  EXPECT_EQ(**await(store->get("50x_off")), bytes_of("50x_off"));
  EXPECT_EQ(**await(store->get("50%_offer")), bytes_of("50%_offer"));
  // "ab" is missing because the underscore stands for itself, and "a_" is listed because a key
  // equal to the prefix counts.
  EXPECT_EQ(*await(store->list("a_")), (std::vector<std::string>{"a_", "a_/x"}));
  EXPECT_EQ(*await(store->list("")),
            (std::vector<std::string>{"50%_offer", "50x_off", "a_", "a_/x", "ab"}));
  EXPECT_EQ(await(store->get("a#1")).error().word(), "bad_key");
  std::lock_guard lock(peer.mutex);
  EXPECT_EQ(peer.table.count("50%_off#1"), 0u);
}

TEST(MssqlStore, AFailedPutKeepsTheEarlierValue) {
  TdsPeer peer(Script{});
  auto store = store_of(profile_for(peer));
  // The earlier and the new value both take two rows, and their bytes differ (4 and 5), so a
  // mixture of old and new rows could not pass the comparison at the end.
  const Bytes before(kPiece + 3, 4);
  ASSERT_TRUE(await(store->put("doc", before)).has_value());
  {
    std::lock_guard lock(peer.mutex);
    peer.script.fail_insert = 2;
  }
  auto failed = await(store->put("doc", Bytes(kPiece + 9, 5)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().word(), "server_error");
  // The failed put cost the store its connection; this read goes over a new one and must find the
  // old value whole.
  auto back = await(store->get("doc"));
  ASSERT_TRUE(back.has_value() && back->has_value()) << back.error().word();
  EXPECT_TRUE(**back == before);
}

// Each case stores a value, arms one failure, reads once under it and reads again. Whether the
// first read fails or is retried inside the lazy store, the second has to succeed.
TEST(MssqlStore, AfterAFailureTheNextOperationConnectsAnew) {
  struct Case {
    const char* what;
    void (*arm)(Script&);
    // Empty: the lazy store tries a lost connection's operation once more,
    // at once, on a new connection.
    std::string word;
  };
  const std::vector<Case> cases{
      {"connection closed", [](Script& s) { s.close_at_statement = 1; }, ""},
      {"table missing", [](Script& s) { s.table_missing = true; }, "table_missing"},
      {"answer late", [](Script& s) { s.stall_at_statement = 1; }, "timeout"},
  };
  for (const auto& c : cases) {
    TdsPeer peer(Script{});
    // A limit of one second keeps the case of the late answer short.
    auto store = store_of(profile_for(peer, {{"timeout", "1"}}));
    ASSERT_TRUE(await(store->put("k", bytes_of("v"))).has_value()) << c.what;
    {
      std::lock_guard lock(peer.mutex);
      c.arm(peer.script);
    }
    auto failed = await(store->get("k"));
    if (c.word.empty()) {
      ASSERT_TRUE(failed.has_value()) << c.what << ": " << failed.error().word();
    } else {
      ASSERT_FALSE(failed.has_value()) << c.what;
      EXPECT_EQ(failed.error().word(), c.word) << c.what;
    }
    {
      std::lock_guard lock(peer.mutex);
      // Only this switch is turned back by hand before the second read.
      peer.script.table_missing = false;
    }
    auto again = await(store->get("k"));
    ASSERT_TRUE(again.has_value()) << c.what << ": " << again.error().word();
    EXPECT_EQ(**again, bytes_of("v")) << c.what;
    std::lock_guard lock(peer.mutex);
    // One connection from the put and one new one. After a closed connection the retry inside the
    // first read opens it; in the other two cases the second read does.
    EXPECT_EQ(peer.connections, 2) << c.what;
  }
}

// The longest key, with the numbers of the rows after its first, fits the
// key column the peer checks as the server does.
TEST(MssqlStore, TheLongestKeyFitsTheColumnWithItsRowNumbers) {
  TdsPeer peer(Script{});
  auto store = store_of(profile_for(peer));
  // The key has 251 units, so "#2" makes 253 and even "#999" would just reach the 255 of the
  // column.
  const std::string key(kMaxKeyUnits, 'k');
  // Two whole pieces and one byte: three rows, named with the bare key, "#1" and "#2".
  const Bytes value(2 * kPiece + 1, 9);
  ASSERT_TRUE(await(store->put(key, value)).has_value());
  EXPECT_EQ(**await(store->get(key)), value);
  std::lock_guard lock(peer.mutex);
  EXPECT_EQ(peer.table.size(), 3u);
  EXPECT_TRUE(peer.table.contains(key + "#2"));
}

// The table is made by the user, so its value column may allow NULL although kTableHint does not.
// Such a row must be an error and not pass for an empty value.
TEST(MssqlStore, NullColumnsAreBadParts) {
  Script s;
  s.null_value_of = "k";
  TdsPeer peer(s);
  auto store = store_of(profile_for(peer));
  ASSERT_TRUE(await(store->put("k", bytes_of("v"))).has_value());
  EXPECT_EQ(await(store->get("k")).error().word(), "bad_parts");
}

TEST(MssqlStore, KeyRulesRunBeforeTheServerIsReached) {
  TdsPeer peer(Script{});
  auto store = store_of(profile_for(peer));
  EXPECT_EQ(await(store->put(std::string(kMaxKeyUnits + 1, 'k'), {})).error(), K::too_large);
  EXPECT_EQ(await(store->remove("end ")).error().word(), "bad_key");
  // A prefix is held to the rule about "#" as well: it would otherwise ask for the rows that
  // continue a value.
  EXPECT_EQ(await(store->list("a#")).error().word(), "bad_key");
  // The lazy store connects first; no statement reaches the server.
  std::lock_guard lock(peer.mutex);
  EXPECT_TRUE(peer.statements.empty());
}

// An identifier may not begin with a digit. The list call takes an empty prefix, so its error can
// come only from the names and not from the key rules.
TEST(MssqlStore, InvalidNamesFailEveryOperation) {
  TdsPeer peer(Script{});
  auto store = store_of(profile_for(peer, {{"schema", "1bad"}}));
  EXPECT_EQ(await(store->get("k")).error().word(), "bad_identifier");
  EXPECT_EQ(await(store->list("")).error().word(), "bad_identifier");
}

}  // namespace
}  // namespace kestrin_remote::mssql
