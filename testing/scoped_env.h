#pragma once
// Small helpers of the tests that work with files and the environment: an
// environment variable set for one scope, a file written whole or read whole.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/file.h"

namespace kestrin::testing {

// Sets (or, given none, removes) a variable and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Writes a file whole, making its folder first.
inline bool put_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  return kestrin::base::replace_file(p, kestrin::base::as_bytes(text)).has_value();
}

// Writes a file in place (truncated, then written), as an editor saving over it
// does, making its folder first.
inline bool overwrite_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// The whole file as text; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
  auto bytes = kestrin::base::read_file(p);
  return bytes ? std::string(kestrin::base::as_text(*bytes)) : std::string();
}

}  // namespace kestrin::testing
