#pragma once
// export, pack-info and import through the built kestrin-cli, end to end in
// a temporary folder: a vault protecting a folder, captures in this process
// on a clock of its own, and the JSON lines the commands print. Shared by
// the pack program tests, one file per area.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cli/tests/cli_process.h"

namespace kestrin_cli::testing::pack_program {

namespace json = kestrin::json;

inline constexpr std::string_view kPassword = "correct horse battery";

void write_file(const fs::path& p, std::string_view bytes);
void set_mtime(const fs::path& p, std::int64_t ns);
std::int64_t mtime_of(const fs::path& p);

// Every file below a folder: relative path to (content, modification time).
std::map<std::string, std::pair<std::string, std::int64_t>> tree(const fs::path& root);

// The lines a command printed, each of them one JSON object; the last one
// is its result.
struct Lines {
  std::vector<json::Value> all;
  const json::Value& last() const { return all.back(); }
  // The "done" object, or null.
  json::Value done() const;
  std::string error_kind() const;
  std::uint64_t number(std::string_view key) const;
};

Lines lines_of(const Ran& r);

bool any_named(const fs::path& folder, std::string_view prefix);

class PackProgram : public ::testing::Test {
 protected:
  PackProgram();

  void create_and_protect();
  void scan();
  Ran pack(std::vector<std::string> args, std::string_view password = "");

  // Captures what changed in the protected folder in this process, on a
  // clock of its own that runs well ahead, so that every change has settled.
  void capture();

  // Gives every revision of the vault the same capture time.
  void same_capture_time(std::int64_t ns);

  static constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t clock_ = 1'800'000'000 * kSecond;
  TempDir dir;
  fs::path keys = dir / "keys";
  fs::path vault = dir / "vault";
  fs::path docs = dir / "docs";
  Cli cli;
};

}  // namespace kestrin_cli::testing::pack_program
