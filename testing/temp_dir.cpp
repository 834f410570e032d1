/*
 * Creates the folder in the constructor and removes it in the destructor, with `path_` as the only
 * state between them.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace kestrin::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view label) {
  std::string templ =
      (fs::temp_directory_path() / ("kestrin-" + std::string(label) + "-XXXXXX")).string();
  // `mkdtemp` replaces the X's in place, so `templ` names the real folder afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  path_ = fs::canonical(templ);
}

TempDir::~TempDir() {
  // With an error code `remove_all` reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::names() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace kestrin::testing
