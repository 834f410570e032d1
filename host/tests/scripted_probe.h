#pragma once
// A probe of the access watch that answers folders as the test says they are.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "host/access_watch.h"

namespace kestrin_host::testing {

class ScriptedProbe final : public access_watch::Probe {
 public:
  using Access = kestrin_ipc::folder_access::Access;

  std::map<std::string, Access> folders;  // a folder missing here cannot be read
  std::uint64_t seconds = 1'700'000'000;

  std::expected<std::string, kestrin::base::IoError> me() override { return std::string("501"); }
  std::expected<std::optional<Access>, kestrin::base::IoError> read(
      const std::filesystem::path& folder) override {
    auto it = folders.find(folder.string());
    if (it == folders.end()) return std::unexpected(kestrin::base::IoError::from_errno(ENOENT));
    return it->second;
  }
  std::uint64_t unix_seconds() override { return seconds; }

  void set(const std::string& folder, std::string owner, std::string mode = "700", bool r = true,
           bool w = true) {
    std::string state = owner + ":" + mode;
    folders[folder] = Access{std::move(owner), state, state, r, w};
  }
};

}  // namespace kestrin_host::testing
