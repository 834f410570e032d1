#pragma once
// The vault commands of the built kestrin-cli, end to end in a temporary
// folder: a key backup folder and a program to run, shared by the tests of
// each area.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/tests/cli_process.h"

namespace kestrin::vault {
class Vault;
}

namespace kestrin_cli::testing {

class VaultProgram : public ::testing::Test {
 protected:
  VaultProgram();

  // Creates a vault and answers its id.
  std::string create(const fs::path& vault, std::vector<std::string> extra = {});

  std::string manifest_name(const fs::path& vault);

  // The vault opened as its writer by this process, as a running watcher
  // would hold it, until the answer is dropped.
  std::shared_ptr<kestrin::vault::Vault> hold(const fs::path& vault);

  TempDir dir;
  fs::path keys = dir / "keys";
  Cli cli;
};

void write_file(const fs::path& p, const std::string& bytes);

}  // namespace kestrin_cli::testing
