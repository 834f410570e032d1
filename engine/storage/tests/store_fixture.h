#pragma once
// A fresh vault folder for each storage test, removed afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/bytes.h"
#include "base/file.h"
#include "engine/core/error.h"

namespace kestrin::testing {

namespace fs = std::filesystem;

class VaultDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kestrin-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes a file directly, creating its folders, bypassing the backend.
  void put_file(const fs::path& rel, std::string_view content) const {
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_TRUE(base::replace_file(dir_ / rel, base::as_bytes(content), {.sync_folder = false}));
  }
  std::string file_text(const fs::path& rel) const {
    auto b = base::read_file(dir_ / rel);
    return b ? std::string(base::as_text(*b)) : std::string("<unreadable>");
  }
  // Every name under the vault folder that begins with ".tmp-".
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path().string());
    }
    return out;
  }

  fs::path dir_;
};

// The fixed reason of a Damaged error, or a description of what came instead.
template <class T>
std::string damage_reason(const error::Result<T>& r) {
  if (r) return "<success>";
  if (!r.error().is(error::Error::Damaged)) return "<" + r.error().message() + ">";
  return std::string(r.error().reason());
}

}  // namespace kestrin::testing
