#pragma once
// A scratch folder for the tests of export files, removed at the end.

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "base/file.h"

namespace kestrin_pack::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("kestrin-pack-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

  // Writes a file below the folder, making its parents.
  fs::path write(const fs::path& rel, std::string_view content) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    (void)kestrin::base::replace_file(p, kestrin::base::as_bytes(content));
    return p;
  }
  std::string read(const fs::path& rel) const {
    auto bytes = kestrin::base::read_file(path_ / rel);
    return bytes ? std::string(kestrin::base::as_text(*bytes)) : std::string("<missing>");
  }

 private:
  fs::path path_;
};

}  // namespace kestrin_pack::testing
