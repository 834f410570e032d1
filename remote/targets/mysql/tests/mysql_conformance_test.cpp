// The store checks every kind passes, against the binary's MariaDB server.

#include <gtest/gtest.h>

#include "remote/store/tests/await.h"
#include "remote/store/tests/store_conformance.h"
#include "remote/targets/mysql/mysql_store.h"
#include "remote/targets/mysql/tests/mysql_fixture.h"

namespace kestrin_remote::store {
namespace {

// Hands the shared suite its store and its limits. make() gives null without a server; otherwise
// each call draws a new table name, so the stores of two cases share no rows.
struct MakeMysql {
  static StorePtr make() {
    if (!mysql_fixture::server) return nullptr;
    return mysql_fixture::make(mysql_fixture::mysql_profile());
  }
  static constexpr std::size_t kMaxObject = kMysqlMaxValue;
  static constexpr bool kCheckAboveMax = true;
  static constexpr std::size_t kLongestKey = kMysqlMaxKeyChars;
};

}  // namespace

namespace testing {
// The suite needs the server; without one every case is skipped.
template <>
class StoreConformance<MakeMysql> : public ::testing::Test {
 protected:
  // A skip here keeps the case's body from running, so the helpers below never reach through a
  // null store_ when there is no server.
  void SetUp() override {
    if (!mysql_fixture::server) GTEST_SKIP() << "no MariaDB server";
    store_ = MakeMysql::make();
  }
  Result<void> put(std::string key, Bytes b) { return await(store_->put(std::move(key), b)); }
  Result<std::optional<Bytes>> get(std::string key) { return await(store_->get(std::move(key))); }
  Result<std::vector<std::string>> list(std::string prefix) {
    return await(store_->list(std::move(prefix)));
  }
  Result<void> remove(std::string key) { return await(store_->remove(std::move(key))); }
  StorePtr store_;
};
// The specialization above has to be declared before this line instantiates the suite with it.
INSTANTIATE_TYPED_TEST_SUITE_P(Mysql, StoreConformance, ::testing::Types<MakeMysql>);
}  // namespace testing

}  // namespace kestrin_remote::store
