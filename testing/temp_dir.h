#pragma once
// Helpers shared by the test programs of every library.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::testing {

// A fresh private folder for one test ("kestrin-<label>-XXXXXX" in the
// system's temporary folder, its path resolved), removed with everything in
// it when dropped. The label keeps the name short enough for socket paths.
class TempDir {
 public:
  explicit TempDir(std::string_view label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& leaf) const { return path_ / leaf; }
  // The path of `leaf` in the folder, as text.
  std::string str(const std::string& leaf) const { return (path_ / leaf).string(); }
  // The names of the entries directly in the folder, in no given order.
  std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

}  // namespace kestrin::testing
