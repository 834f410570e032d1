#pragma once
// A temporary folder owned by an unprivileged user, a key backup folder in
// it, and kestrin-cli run as that user: what a person without root meets,
// also when the tests run as root (which no permission stops).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "cli/tests/cli_process.h"
#include "testing/text_match.h"

namespace kestrin_cli::testing {

class UserVault : public ::testing::Test {
 protected:
  // The user the commands run as: "nobody" under root, else the caller.
  static constexpr uid_t kNobody = 65534;

  UserVault() : cli(dir / "scratch") {
    fs::create_directories(keys);
    if (as_root()) {
      give_away(dir.path());
      cli.run_as(kNobody);
    }
    cli.set_env("KESTRIN_KEY_BACKUP", keys.string());
  }

  static bool as_root() { return ::geteuid() == 0; }

  // Hands a tree made by the test to the user the commands run as.
  void give_away(const fs::path& root) const {
    if (!as_root()) return;
    (void)::lchown(root.c_str(), kNobody, kNobody);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      (void)::lchown(it->path().c_str(), kNobody, kNobody);
    }
  }

  // Writes a file (and its folders) owned by the commands' user.
  fs::path write(const fs::path& p, const std::string& bytes, mode_t mode = 0644) const {
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(kestrin::base::replace_file(p, kestrin::base::as_bytes(bytes),
                                            {.mode = mode, .sync_folder = false})
                    .has_value())
        << p;
    give_away(dir.path());
    return p;
  }
  fs::path folder(const fs::path& p) const {
    fs::create_directories(p);
    give_away(dir.path());
    return p;
  }

  // Creates a vault with no key store and answers its id.
  std::string create(const fs::path& vault) {
    Ran r = cli({"create", vault.string(), "--key-store", "none"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto m = kestrin::testing::match_whole(r.out, "created ([0-9a-f-]{36})\n");
    EXPECT_FALSE(m.empty()) << r.out;
    return m.size() > 1 ? m[1] : std::string();
  }

  static std::vector<std::string> lines(const std::string& text) {
    return kestrin::testing::split_lines(text);
  }

  TempDir dir;
  fs::path keys = dir / "keys";
  Cli cli;
};

}  // namespace kestrin_cli::testing
