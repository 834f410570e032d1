#pragma once
// Shared by the SQLite and index tests: a private temporary folder and a few
// direct reads of a database file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/random.h"
#include "engine/index/index.h"
#include "engine/index/sqlite.h"
#include "testing/temp_dir.h"

namespace kestrin::index::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kVaultId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class TempDirTest : public ::testing::Test {
 protected:
  kestrin::testing::TempDir temp_;
  fs::path dir_ = temp_.path();
};

// A plain read-write connection, for building fixtures and looking inside.
inline sqlite::Connection raw_open(const fs::path& path, bool create = false) {
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  auto c = sqlite::Connection::open(path, flags);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return std::move(*c);
}

// The first column of every row, as text (integers are printed).
inline std::vector<std::string> column_texts(sqlite::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return out;
  while (st->step().value_or(false)) {
    const auto* t = sqlite3_column_text(st->raw(), 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  return out;
}

inline std::string one_text(sqlite::Connection& conn, std::string_view sql) {
  auto all = column_texts(conn, sql);
  return all.empty() ? std::string("<no row>") : all.front();
}

}  // namespace kestrin::index::testing
