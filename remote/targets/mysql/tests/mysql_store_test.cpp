#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "remote/store/open.h"
#include "remote/store/tests/await.h"
#include "remote/store/tests/fake_secrets.h"
#include "remote/targets/mysql/mysql_store.h"
#include "remote/targets/mysql/mysql_tls.h"
#include "remote/targets/mysql/tests/mariadb_server.h"
#include "remote/targets/mysql/tests/mysql_fixture.h"

namespace kestrin_remote::store {
namespace {

using db::testing::MariadbServer;
using testing::await;
using testing::bytes_of;
using K = StoreError::Kind;
using namespace mysql_fixture;

#define NEED_SERVER() \
  if (!server) GTEST_SKIP() << "no MariaDB server"

// (row name, length) of every row of a table, by name.
std::vector<std::pair<std::string, std::size_t>> rows_of(const std::string& table) {
  std::vector<std::pair<std::string, std::size_t>> out;
  auto m = server->admin();
  const std::string sql = "SELECT k, OCTET_LENGTH(v) FROM `" + table + "` ORDER BY k";
  if (!m || mysql_query(m.get(), sql.c_str()) != 0) return out;
  MYSQL_RES* res = mysql_store_result(m.get());
  while (MYSQL_ROW row = mysql_fetch_row(res)) out.emplace_back(row[0], std::stoul(row[1]));
  mysql_free_result(res);
  return out;
}

TEST(MysqlChunks, ChunkSizeFollowsTheServersPacketLimit) {
  struct Case {
    std::uint64_t limit;
    std::optional<std::size_t> chunk;
  };
  for (const Case& c : {Case{65'536, std::nullopt}, Case{0, std::nullopt}, Case{65'537, 1},
                        Case{4'194'304, 4'128'768}, Case{67'108'864, 4'194'304}}) {
    const auto got = chunk_size(c.limit);
    if (c.chunk) {
      ASSERT_TRUE(got.has_value()) << c.limit;
      EXPECT_EQ(*got, *c.chunk) << c.limit;
    } else {
      ASSERT_FALSE(got.has_value()) << c.limit;
      EXPECT_EQ(got.error(), K::too_large);
    }
  }
  // 24 MiB in 4 MiB rows: the key and "#1" to "#5".
  const auto rows = mysql_rows("k", Bytes(kMysqlMaxValue, 1), kMysqlMaxChunk);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].first, "k");
  EXPECT_EQ(rows[5].first, "k#5");
  EXPECT_EQ(mysql_rows("k", {}, 10).size(), 1u);
}

TEST(MysqlChunks, ReassembleAcceptsOnlyAFullRunOfParts) {
  using Rows = std::vector<std::pair<std::string, Bytes>>;
  const auto r = [](std::initializer_list<std::pair<const char*, const char*>> rows) {
    Rows out;
    for (auto [k, v] : rows) out.emplace_back(k, bytes_of(v));
    return out;
  };
  struct Case {
    const char* what;
    Rows rows;
    std::optional<std::string> value;  // none: invalid_parts
  };
  const std::vector<Case> cases{
      {"in order", r({{"k", "ab"}, {"k#1", "cd"}, {"k#2", "e"}}), "abcde"},
      {"any order", r({{"k#2", "e"}, {"k", "ab"}, {"k#1", "cd"}}), "abcde"},
      {"plus sign", r({{"k", "a"}, {"k#+1", "b"}}), "ab"},
      {"gap", r({{"k", "a"}, {"k#2", "c"}}), std::nullopt},
      {"no base row", r({{"k#1", "a"}, {"k#2", "b"}}), std::nullopt},
      {"part zero", r({{"k", "a"}, {"k#0", "b"}}), std::nullopt},
      {"repeat", r({{"k", "a"}, {"k#1", "b"}, {"k#01", "c"}}), std::nullopt},
      {"foreign", r({{"k", "a"}, {"kx", "b"}}), std::nullopt},
      {"not a number", r({{"k", "a"}, {"k#1a", "b"}}), std::nullopt},
      {"overflow", r({{"k", "a"}, {"k#18446744073709551616", "b"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = reassemble("k", c.rows);
    if (c.value) {
      ASSERT_TRUE(got.has_value() && got->has_value()) << c.what;
      EXPECT_EQ(**got, bytes_of(*c.value)) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().word(), "invalid_parts") << c.what;
    }
  }
  auto none = reassemble("k", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(MysqlTarget, ReadsFieldsPortPasswordAndTls) {
  secrets::testing::FakeSource source;
  auto p = mysql_profile({{"host", "  db.example  "}, {"port", "+3307"}, {"table", "objs"}});
  auto t = db::target(p, job_secrets("secret"), 3306, source);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->host, "db.example");
  EXPECT_EQ(t->port, 3307);
  EXPECT_EQ(t->password.view(), "secret");
  EXPECT_TRUE(t->tls);
  ASSERT_TRUE(t->pin.has_value());

  for (const char* port : {"", "x", "65536", "-1", "3307 1"}) {
    p.fields["port"] = port;
    auto d = db::target(p, job_secrets(), 3306, source);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->port, 3306) << port;
  }
  auto bad = p;
  bad.fields["table"] = "no-dash";
  EXPECT_EQ(db::target(bad, job_secrets(), 3306, source).error(),
            (db::TargetFailure{"database", "bad_identifier"}));
  bad = p;
  bad.fields["tls_pin"] = "abc";
  EXPECT_EQ(db::target(bad, job_secrets(), 3306, source).error().reason, "config_invalid");
  bad = p;
  bad.fields["tls"] = "yes";
  EXPECT_EQ(db::target(bad, job_secrets(), 3306, source).error().reason, "config_invalid");
  auto plain = p;
  plain.fields["tls"] = "off";
  EXPECT_FALSE(db::target(plain, job_secrets(), 3306, source)->tls);

  // The password from the secret store, whose failure is "secret_store".
  source.failing = true;
  EXPECT_EQ(db::target(p, {}, 3306, source).error(), (db::TargetFailure{"signin", "secret_store"}));
  auto open_failed = open_mysql(p, {}, source);
  ASSERT_FALSE(open_failed.has_value());
  EXPECT_EQ(open_failed.error().word(), "secret_store");
  bad.fields["tls"] = "yes";
  EXPECT_EQ(open_mysql(bad, job_secrets(), source).error().word(), "config_invalid");
}

TEST(MysqlTarget, GreetingTellsWhetherTheServerOffersTls) {
  // version 10, "5.5", id, scramble, filler, capabilities.
  std::vector<std::uint8_t> g{10, '5', '.', '5', 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  auto with = g;
  with.insert(with.end(), {0x00, 0x08});
  auto without = g;
  without.insert(without.end(), {0xFF, 0xF7});
  EXPECT_EQ(db::greeting_offers_tls(with), true);
  EXPECT_EQ(db::greeting_offers_tls(without), false);
  EXPECT_EQ(db::greeting_offers_tls(g), std::nullopt);
  g[0] = 9;
  EXPECT_EQ(db::greeting_offers_tls(g), std::nullopt);
}

TEST(MysqlStore, ValuesAreCutIntoRowsOfTheChunkSize) {
  NEED_SERVER();
  auto p = mysql_profile();
  const std::string table = p.fields["table"];
  auto s = make(p);
  Bytes value(3 * kChunk + 1);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(await(s->put("obj", value)).has_value());
  EXPECT_EQ(rows_of(table),
            (std::vector<std::pair<std::string, std::size_t>>{
                {"obj", kChunk}, {"obj#1", kChunk}, {"obj#2", kChunk}, {"obj#3", 1}}));
  auto back = await(s->get("obj"));
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_TRUE(**back == value);
  EXPECT_EQ(*await(s->list("")), std::vector<std::string>{"obj"});

  // A one-row value over a four-row one leaves one row.
  ASSERT_TRUE(await(s->put("obj", bytes_of("small"))).has_value());
  EXPECT_EQ(rows_of(table), (std::vector<std::pair<std::string, std::size_t>>{{"obj", 5}}));
  ASSERT_TRUE(await(s->put("obj", Bytes(2 * kChunk))).has_value());
  ASSERT_TRUE(await(s->remove("obj")).has_value());
  EXPECT_TRUE(rows_of(table).empty());
}

TEST(MysqlStore, KeysDifferingInCaseOrAccentAreDifferentObjects) {
  NEED_SERVER();
  auto s = make(mysql_profile());
  ASSERT_TRUE(await(s->put("A/x", bytes_of("upper"))).has_value());
  ASSERT_TRUE(await(s->put("a/x", bytes_of("lower"))).has_value());
  ASSERT_TRUE(await(s->put("a/é", bytes_of("accent"))).has_value());
  ASSERT_TRUE(await(s->put("a/e", bytes_of("plain"))).has_value());
  EXPECT_EQ(**await(s->get("A/x")), bytes_of("upper"));
  EXPECT_EQ(**await(s->get("a/x")), bytes_of("lower"));
  EXPECT_EQ(**await(s->get("a/é")), bytes_of("accent"));
  auto l = *await(s->list("a/"));
  std::sort(l.begin(), l.end());
  EXPECT_EQ(l, (std::vector<std::string>{"a/e", "a/x", "a/é"}));
  ASSERT_TRUE(await(s->remove("A/X")).has_value());
  EXPECT_TRUE(await(s->get("A/x"))->has_value());
}

// The longest key, counted in characters, fills the key column with the
// name of its last row; one character more is refused before the server
// sees it. The names a backup gives second copies of vault files fit: the
// last part of a large pack's copy has 206 characters.
TEST(MysqlStore, KeyLengthIsCountedInCharacters) {
  NEED_SERVER();
  auto p = mysql_profile();
  const std::string t = p.fields["table"];
  auto s = make(p);
  const std::string copy = "3b241101-e2bb-4255-8caf-4136c566a962/packs/00000000000000000001/" +
                           std::string(64, 'a') + ".p.__ksb_" + std::string(64, 'b') + "~p511";
  ASSERT_EQ(copy.size(), 206u);
  ASSERT_TRUE(await(s->put(copy, bytes_of("part"))).has_value());
  EXPECT_EQ(**await(s->get(copy)), bytes_of("part"));
  ASSERT_TRUE(await(s->remove(copy)).has_value());

  std::string wide;
  for (std::size_t i = 0; i < kMysqlMaxKeyChars; ++i) wide += "é";  // two bytes each
  const Bytes value(3 * kChunk + 1, 7);  // four rows: the key's and "#1" to "#3"
  ASSERT_TRUE(await(s->put(wide, value)).has_value());
  EXPECT_EQ(*await(s->list("é")), std::vector<std::string>{wide});
  EXPECT_EQ(**await(s->get(wide)), value);
  const auto rows = rows_of(t);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.back().first, wide + "#3");
  EXPECT_EQ(await(s->put(wide + "e", bytes_of("x"))).error(), K::too_large);
  EXPECT_EQ(await(s->get(wide + "e")).error(), K::too_large);
  EXPECT_EQ(await(s->remove(wide + "e")).error(), K::too_large);
  ASSERT_TRUE(await(s->remove(wide)).has_value());
  EXPECT_TRUE(rows_of(t).empty());
}

TEST(MysqlStore, BrokenPartRowsAreInvalidParts) {
  NEED_SERVER();
  auto p = mysql_profile();
  const std::string t = p.fields["table"];
  auto s = make(p);
  ASSERT_TRUE(await(s->put("k", bytes_of("base"))).has_value());  // creates the table
  ASSERT_EQ(server->exec("INSERT INTO `" + t + "` (k, v) VALUES ('k#2', 'x'), ('only#1', 'y')"),
            "");
  EXPECT_EQ(await(s->get("k")).error().word(), "invalid_parts");
  EXPECT_EQ(await(s->get("only")).error().word(), "invalid_parts");
  // The part rows never show in a listing.
  EXPECT_EQ(*await(s->list("")), std::vector<std::string>{"k"});
}

// Keys holding the characters a LIKE pattern gives a meaning ("%", "_" and
// the store's escape "!") name only themselves: putting, reading or removing
// one leaves the rows of the keys they would match as wildcards.
TEST(MysqlStore, KeysWithPatternCharactersAreTheirOwnObjects) {
  NEED_SERVER();
  auto p = mysql_profile();
  const std::string t = p.fields["table"];
  auto s = make(p);
  const std::vector<std::string> keys{"a_b", "axb", "a%b", "a%%b", "a!b", "a!_b", "a!!b", "ab"};
  std::map<std::string, Bytes> want;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    want[keys[i]] = Bytes(2 * kChunk + i, static_cast<std::uint8_t>(i + 1));
    ASSERT_TRUE(await(s->put(keys[i], want[keys[i]])).has_value()) << keys[i];
  }
  // One row over three, and a removal, for the keys whose patterns would
  // match others.
  want["a_b"] = bytes_of("short");
  ASSERT_TRUE(await(s->put("a_b", want["a_b"])).has_value());
  want["a%b"] = bytes_of("shorter");
  ASSERT_TRUE(await(s->put("a%b", want["a%b"])).has_value());
  ASSERT_TRUE(await(s->remove("a!_b")).has_value());
  want.erase("a!_b");

  std::vector<std::pair<std::string, std::size_t>> rows;
  for (const auto& [key, value] : want) {
    auto back = await(s->get(key));
    ASSERT_TRUE(back.has_value()) << key << ": " << back.error().word();
    ASSERT_TRUE(back->has_value()) << key;
    EXPECT_TRUE(**back == value) << key;
    for (std::size_t at = 0, i = 0; at < value.size() || i == 0; at += kChunk, ++i) {
      rows.emplace_back(i == 0 ? key : key + "#" + std::to_string(i),
                        std::min(kChunk, value.size() - at));
    }
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows_of(t), rows);
}

// The server's count of rows read in table order (full scans), every
// session together.
std::uint64_t rows_scanned() {
  auto m = server->admin();
  std::uint64_t n = 0;
  if (!m || mysql_query(m.get(), "SHOW GLOBAL STATUS LIKE 'Handler_read_rnd_next'") != 0) return n;
  MYSQL_RES* res = mysql_store_result(m.get());
  if (MYSQL_ROW row = mysql_fetch_row(res)) n = std::stoull(row[1]);
  mysql_free_result(res);
  return n;
}

// Reading, writing and removing one object reach its rows through the key:
// none scans the table, which would read every other object's value too.
TEST(MysqlStore, AnObjectsOperationsScanNoOtherRows) {
  NEED_SERVER();
  auto s = make(mysql_profile());
  constexpr std::size_t kObjects = 40;
  for (std::size_t i = 0; i < kObjects; ++i) {
    ASSERT_TRUE(await(s->put("o/" + std::to_string(i), Bytes(kChunk + 1, 3))).has_value());
  }
  // Each reading of the count scans the server's status list a little; the
  // difference of two readings in a row is that share.
  const std::uint64_t a = rows_scanned();
  const std::uint64_t own = rows_scanned() - a;
  const std::uint64_t before = rows_scanned();
  ASSERT_TRUE(await(s->put("o/7", Bytes(3 * kChunk, 4))).has_value());
  ASSERT_TRUE(await(s->put("new", bytes_of("one row"))).has_value());
  ASSERT_TRUE(await(s->get("o/3"))->has_value());
  ASSERT_FALSE(await(s->get("absent"))->has_value());
  ASSERT_TRUE(await(s->remove("o/11")).has_value());
  ASSERT_TRUE(await(s->remove("absent")).has_value());
  // Scans of this table would count its rows (40 and more) for each of them.
  EXPECT_LT(rows_scanned() - before - own, kObjects);
}

TEST(MysqlStore, AFailedPutLeavesTheEarlierValue) {
  NEED_SERVER();
  auto p = mysql_profile();
  const std::string t = p.fields["table"];
  auto s = make(p);
  const Bytes before(2 * kChunk, 7);
  ASSERT_TRUE(await(s->put("doc", before)).has_value());
  // The second row of any later put is refused, after its DELETE and first
  // INSERT ran.
  ASSERT_EQ(server->exec("CREATE TRIGGER `" + t + "_refuse` BEFORE INSERT ON `" + t +
                         "` FOR EACH ROW BEGIN IF NEW.k LIKE '%#1' THEN SIGNAL SQLSTATE '45000'; "
                         "END IF; END"),
            "");
  auto failed = await(s->put("doc", Bytes(3 * kChunk, 9)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().word(), "server_error");
  // A put that the next one would commit by accident: the failed
  // connection is gone, so a single-row put commits only itself.
  ASSERT_TRUE(await(s->put("other", bytes_of("one row"))).has_value());
  auto back = await(s->get("doc"));
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_TRUE(**back == before);
}

TEST(MysqlStore, TheNextOperationAfterAFailureConnectsAgain) {
  NEED_SERVER();
  auto p = mysql_profile();
  const std::string t = p.fields["table"];
  auto s = make(p);
  ASSERT_TRUE(await(s->put("a", bytes_of("1"))).has_value());
  ASSERT_EQ(server->exec("DROP TABLE `" + t + "`"), "");
  // The kept connection does not re-create the table: the statement fails.
  EXPECT_EQ(await(s->get("a")).error().word(), "table_missing");
  // The next one connects anew, which creates the table again.
  auto r = await(s->get("a"));
  ASSERT_TRUE(r.has_value()) << r.error().word();
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(await(s->put("a", bytes_of("2"))).has_value());
}

TEST(MysqlStore, AnOperationThatOutlivesTheTimeoutFailsWithTimeout) {
  NEED_SERVER();
  // The time-out bounds every operation, its connect included: it leaves
  // the operations that are not held up room to finish on a loaded machine.
  const std::chrono::seconds timeout(10);
  auto p = mysql_profile({{"timeout", std::to_string(timeout.count())}});
  const std::string t = p.fields["table"];
  auto s = make(p);
  ASSERT_TRUE(await(s->put("a", bytes_of("1"))).has_value());
  auto lock = server->admin();
  ASSERT_TRUE(lock);
  const std::string sql = "LOCK TABLES `" + t + "` WRITE";
  ASSERT_EQ(mysql_query(lock.get(), sql.c_str()), 0);
  // A read of the locked table waits until the time-out, and not much longer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(await(s->get("a")).error(), K::timeout);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, timeout);
  EXPECT_LT(took, timeout + std::chrono::seconds(4));
  lock.reset();  // unlocks
  auto r = await(s->get("a"));
  ASSERT_TRUE(r.has_value()) << r.error().word();
  EXPECT_EQ(**r, bytes_of("1"));
}

TEST(MysqlStore, ServerAndLoginFailuresMapToTheirKinds) {
  NEED_SERVER();
  struct Case {
    const char* what;
    std::map<std::string, std::string> fields;
    std::string password;
    std::string word;
  };
  const std::vector<Case> cases{
      {"wrong password", {}, "nope", "denied"},
      {"no such database", {{"database", "missing_db"}, {"user", "admin"}}, "pw", "db_missing"},
      {"no right to create the table", {{"user", "reader"}}, "pw", "denied"},
      {"nothing listening", {{"port", "1"}}, "pw", "connect"},
      {"no pin and an untrusted certificate", {{"tls_pin", ""}}, "pw", "no_pin"},
      {"another certificate than the pinned one",
       {{"tls_pin", std::string(64, 'a')}},
       "pw",
       "tls_untrusted"},
  };
  for (const auto& c : cases) {
    auto s = make(mysql_profile(c.fields), job_secrets(c.password));
    auto r = await(s->list(""));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().word(), c.word) << c.what;
  }
}

// A refused certificate is named by the store, so that the user can check
// it and pin it: without a pin and with another pin alike; the name it
// gives is a pin that connects.
TEST(MysqlStore, ARefusedCertificateNamesItsFingerprint) {
  NEED_SERVER();
  struct Case {
    const char* what;
    std::string pin;
    std::string word;
  };
  std::string other = server->cert().pin_colon;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  for (const Case& c :
       {Case{"no pin", "", "no_pin"}, Case{"another pin", other, "tls_untrusted"}}) {
    auto s = make(mysql_profile({{"tls_pin", c.pin}}));
    EXPECT_EQ(s->seen_fingerprint(), std::nullopt) << c.what;
    auto r = await(s->list(""));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().word(), c.word) << c.what;
    ASSERT_EQ(s->seen_fingerprint(), std::optional<std::string>(server->cert().pin_colon))
        << c.what;
    auto pinned = make(mysql_profile({{"tls_pin", *s->seen_fingerprint()}}));
    auto ok = await(pinned->list(""));
    EXPECT_TRUE(ok.has_value()) << c.what << ": " << ok.error().word();
    EXPECT_EQ(pinned->seen_fingerprint(), std::nullopt) << c.what;
  }
}

// A server that dies in the middle of a put (over TLS) fails it with
// connect, as for every other kind, and so does every operation while
// nothing listens.
TEST(MysqlStore, AKilledServerFailsWithConnect) {
  std::string why;
  auto own = MariadbServer::start(kPacket, why);
  if (!own) GTEST_SKIP() << "no MariaDB server: " << why;
  auto p =
      mysql_profile({{"port", std::to_string(own->port())}, {"tls_pin", own->cert().pin_colon}});
  StorePtr s = make(p);
  const auto first = await(s->put("a", Bytes(3 * kChunk, 1)));
  ASSERT_TRUE(first.has_value()) << first.error().word();
  // Killed once the server is running the put's inserts.
  std::atomic<bool> seen{false};
  std::thread killer([&] {
    auto watch = own->admin();
    const std::string sql =
        "SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'kestrin' AND "
        "info LIKE 'INSERT%'";
    for (int i = 0; i < 6000 && watch && !seen; ++i) {
      if (mysql_query(watch.get(), sql.c_str()) != 0) break;
      MYSQL_RES* res = mysql_store_result(watch.get());
      MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
      seen = row && row[0] && std::string(row[0]) != "0";
      if (res) mysql_free_result(res);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    own->kill();
  });
  auto during = await(s->put("big", Bytes(kMysqlMaxValue, 3)));
  killer.join();
  ASSERT_TRUE(seen);
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().word(), "connect");
  auto put = await(s->put("b", bytes_of("2")));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().word(), "connect");
}

TEST(MysqlStore, PinInEitherFormOrNoTlsAtAllConnects) {
  NEED_SERVER();
  for (const auto& fields : std::vector<std::map<std::string, std::string>>{
           {{"tls_pin", "  " + server->cert().pin_hex + " "}},
           {{"tls_pin", server->cert().pin_colon}},
           {{"tls", "off"}, {"tls_pin", ""}}}) {
    auto s = make(mysql_profile(fields));
    auto r = await(s->put("x", bytes_of("y")));
    EXPECT_TRUE(r.has_value()) << r.error().word();
  }
}

TEST(MysqlStore, APacketLimitTooSmallForARowFailsTooLarge) {
  NEED_SERVER();
  ASSERT_EQ(server->exec("SET GLOBAL max_allowed_packet = 65536"), "");
  auto s = make(mysql_profile());
  auto r = await(s->list(""));
  ASSERT_EQ(server->exec("SET GLOBAL max_allowed_packet = " + std::to_string(kPacket)), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::too_large);
}

TEST(MysqlStore, FactoryChoosesTheTable) {
  NEED_SERVER();
  auto without = mysql_profile({{"database", "kestrin2"}});
  without.fields.erase("table");
  ASSERT_TRUE(await(make(without)->put("a", bytes_of("1"))).has_value());
  auto blank = mysql_profile({{"database", "kestrin2"}, {"table", "  "}});
  ASSERT_TRUE(await(make(blank)->put("b", bytes_of("2"))).has_value());
  auto m = server->admin("kestrin2");
  ASSERT_TRUE(m);
  ASSERT_EQ(mysql_query(m.get(), "SHOW TABLES"), 0);
  MYSQL_RES* res = mysql_store_result(m.get());
  std::vector<std::string> tables;
  while (MYSQL_ROW row = mysql_fetch_row(res)) tables.emplace_back(row[0]);
  mysql_free_result(res);
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tables, (std::vector<std::string>{"kestrin_backup", "kestrin_objects"}));
}

}  // namespace
}  // namespace kestrin_remote::store
