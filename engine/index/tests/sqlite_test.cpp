/*
 * Runs the SQLite wrapper against a real database file and checks what callers depend on: value
 * types, typed reads, parameter checks, statement reuse, transactions and error details. The
 * fixture opens a connection in a temporary folder and creates table t, so every test starts with
 * no rows. Tests prepare or cache a statement, bind it, step it and then read columns of the
 * current row. Refused calls are checked through the error value they return.
 */
#include "engine/index/sqlite.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "engine/index/tests/index_fixture.h"

namespace kestrin::sqlite {
namespace {

using index::testing::one_text;
using index::testing::raw_open;
using index::testing::TempDirTest;

class SqliteTest : public TempDirTest {
 protected:
  // The base class goes first because the path of the database is built from dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    conn_.emplace(raw_open(dir_ / "t.sqlite", true));
    // Column v has no declared type, so SQLite applies no conversion and a value keeps the storage
    // class it was bound with.
    ASSERT_TRUE(conn_->exec_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
  }
  void TearDown() override {
    // Closes the database before the base class tears down.
    conn_.reset();
    TempDirTest::TearDown();
  }
  std::optional<Connection> conn_;
};

TEST_F(SqliteTest, ValuesKeepTheirTypeAndBytes) {
  // The zero bytes would cut the value short if it were handled as a C string anywhere on the way.
  const base::Bytes binary{0x00, 0xFF, 0x00, 0x7B};
  const base::Bytes empty;
  ASSERT_TRUE(conn_->execute("INSERT INTO t(id, v) VALUES (1, ?1)", binary));
  ASSERT_TRUE(conn_->execute("INSERT INTO t(id, v) VALUES (2, ?1)", empty));
  ASSERT_TRUE(conn_->execute("INSERT INTO t(id, v) VALUES (3, ?1)", std::string_view("")));
  ASSERT_TRUE(conn_->execute("INSERT INTO t(id, v) VALUES (4, ?1)", std::optional<base::Bytes>{}));
  ASSERT_TRUE(conn_->execute("INSERT INTO t(id, v) VALUES (5, ?1)", std::int64_t{-7}));

  // An empty byte string stays an empty blob, never NULL, and an empty text stays text.
  EXPECT_EQ(one_text(*conn_, "SELECT group_concat(typeof(v), ',') FROM t ORDER BY id"),
            "blob,blob,text,null,integer");

  auto st = conn_->prepare("SELECT v FROM t WHERE id = ?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_all(1));
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->get_blob(0).value(), binary);
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  st->reset();
  ASSERT_TRUE(st->bind_all(2));
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->get_blob(0).value(), base::Bytes{});
  // An optional holding empty bytes differs from nullopt, which stands for NULL in the row with id
  // 4 below.
  EXPECT_EQ(st->get_opt_blob(0).value(), std::optional<base::Bytes>(base::Bytes{}));
  st->reset();
  ASSERT_TRUE(st->bind_all(4));
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->get_opt_blob(0).value(), std::nullopt);
  EXPECT_EQ(st->get_opt_int(0).value(), std::nullopt);
}

TEST_F(SqliteTest, ReadingAnotherTypeIsAnIndexError) {
  ASSERT_TRUE(conn_->execute("INSERT INTO t(id, v) VALUES (1, 'abc')"));
  ASSERT_TRUE(conn_->execute("INSERT INTO t(id, v) VALUES (2, 5000000000)"));
  auto st = conn_->prepare("SELECT v FROM t WHERE id = ?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_all(1));
  ASSERT_TRUE(st->step().value());
  auto blob = st->get_blob(0);
  auto integer = st->get_int(0);
  auto opt_blob = st->get_opt_blob(0);
  // A read that wrongly succeeded gives a null pointer here, which the first assertion in the loop
  // catches.
  for (const error::Error* e :
       {blob ? nullptr : &blob.error(), integer ? nullptr : &integer.error(),
        opt_blob ? nullptr : &opt_blob.error()}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), error::Error::Index);
    EXPECT_EQ(e->sql_error()->code, SQLITE_MISMATCH);
  }
  EXPECT_EQ(st->get_text(0).value(), "abc");
  EXPECT_FALSE(st->get_text(1).has_value());  // no such column

  st->reset();
  ASSERT_TRUE(st->bind_all(2));
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->get_int_as<std::int64_t>(0).value(), 5000000000);
  // 5000000000 is above 4294967295, the largest 32-bit unsigned value, so the narrowing read must
  // fail rather than wrap to 705032704.
  EXPECT_FALSE(st->get_int_as<std::uint32_t>(0).has_value());
}

TEST_F(SqliteTest, BindingChecksCountAndRange) {
  // Two parameters with one value; the call after it has one parameter with two values.
  auto too_few = conn_->execute("INSERT INTO t(id, v) VALUES (?1, ?2)", 1);
  ASSERT_FALSE(too_few.has_value());
  EXPECT_EQ(too_few.error().kind(), error::Error::Index);
  EXPECT_FALSE(conn_->execute("INSERT INTO t(id, v) VALUES (?1, 0)", 1, 2).has_value());
  // 2^63 is one more than the largest signed 64-bit integer, the widest SQLite stores, so it must
  // not turn negative.
  EXPECT_FALSE(
      conn_->execute("INSERT INTO t(id, v) VALUES (1, ?1)", std::uint64_t{1} << 63).has_value());
  // None of the three refused inserts may leave a row behind.
  EXPECT_EQ(one_text(*conn_, "SELECT count(*) FROM t"), "0");
}

TEST_F(SqliteTest, CachedStatementIsNotSharedWhileInUse) {
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(conn_->execute("INSERT INTO t(id, v) VALUES (?1, ?1)", i));
  const std::string_view sql = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";
  auto outer = conn_->cached(sql);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->bind_all(1));
  // The outer statement now stands on id 1 and must keep that place while the inner one runs.
  ASSERT_TRUE(outer->step().value());
  {
    // The same text again while the first is mid-way: a separate statement.
    auto inner = conn_->cached(sql);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->bind_all(3));
    ASSERT_TRUE(inner->step().value());
    EXPECT_EQ(inner->get_int(0).value(), 3);
  }
  // Moves from id 1 to id 2. Had both handles shared one statement, binding 3 to the inner one
  // would have disturbed this walk.
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(outer->get_int(0).value(), 2);
}

TEST_F(SqliteTest, CacheHandsBackResetStatementsAndSurvivesEviction) {
  ASSERT_TRUE(conn_->execute("INSERT INTO t(id, v) VALUES (1, 1)"));
  const std::string_view sql = "SELECT count(*) FROM t WHERE v = ?1";
  {
    auto st = conn_->cached(sql);
    ASSERT_TRUE(st && st->bind_all(1));
    ASSERT_TRUE(st->step().value());  // left mid-way on purpose
  }
  // More distinct statements than the cache holds push the first one out.
  for (std::size_t i = 0; i < Connection::kCacheCapacity + 8; ++i) {
    // The number makes each text different, so no two rounds can share a cached statement.
    auto st = conn_->cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(st && st->step().value());
  }
  auto st = conn_->cached(sql);
  ASSERT_TRUE(st);
  // Bindings were cleared: an unbound parameter is NULL, which matches nothing.
  ASSERT_TRUE(st->step().value());
  // A binding of 1 left from the first use would match the inserted row and give 1.
  EXPECT_EQ(st->get_int(0).value(), 0);
}

TEST_F(SqliteTest, TransactionsCommitOrRollBackWhenDropped) {
  {
    // Leaves the scope without commit(), so its destructor has to undo the insert.
    auto tx = conn_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->execute("INSERT INTO t(id, v) VALUES (1, 1)"));
    EXPECT_TRUE(conn_->in_transaction());
  }
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(one_text(*conn_, "SELECT count(*) FROM t"), "0");

  // Each round commits one row. The refused inner BEGIN must leave the outer transaction open, or
  // the commit would fail.
  for (auto kind : {TxKind::Deferred, TxKind::Immediate, TxKind::Exclusive}) {
    auto tx = conn_->begin(kind);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->execute("INSERT INTO t(v) VALUES (2)"));
    // No nesting: a second BEGIN is refused as a database error.
    auto nested = conn_->begin();
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().kind(), error::Error::Index);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(one_text(*conn_, "SELECT count(*) FROM t"), "3");
  // The rolled-back row does not use up its id: without AUTOINCREMENT, SQLite takes the largest id
  // plus one, so the rounds get 1, 2 and 3.
  EXPECT_EQ(conn_->last_insert_rowid(), 3);
}

TEST_F(SqliteTest, FailuresCarrySqliteCodeAndMessage) {
  auto bad = conn_->prepare("SELECT x FROM nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "index operation failed: no such table: nowhere");
  // Without SQLITE_OPEN_CREATE, a file that does not exist is an error instead of a new database.
  auto missing = Connection::open(dir_ / "absent.sqlite", SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Error::Index);
  // The low byte of an extended result code is its primary code, so this holds whether or not
  // extended codes are on.
  EXPECT_EQ(missing.error().sql_error()->code & 0xFF, SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace kestrin::sqlite
