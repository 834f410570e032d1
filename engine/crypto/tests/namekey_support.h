#pragma once
// Shared pieces of the key tests: a temporary folder and a key store that
// lives in memory, so that no test touches the real secret store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/random.h"
#include "engine/crypto/namekey.h"
#include "testing/temp_dir.h"

namespace kestrin::namekey::testing {

namespace fs = std::filesystem;

using TempDir = kestrin::testing::TempDir;

// Sets the umask for the life of the guard.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

class MemoryKeyStore final : public KeyStore {
 public:
  explicit MemoryKeyStore(bool prefer = false) : prefer_(prefer) {}

  Result<std::optional<NameKey>> get(std::string_view account) const override {
    gets.push_back(std::string(account));
    if (failing) return std::unexpected(unavailable());
    auto it = items.find(std::string(account));
    if (it == items.end()) return std::nullopt;
    return std::optional<NameKey>(NameKey(it->second.span()));
  }
  Result<void> put(std::string_view account, crypto::KeyView key) const override {
    puts.push_back(std::string(account));
    if (failing) return std::unexpected(unavailable());
    items.insert_or_assign(std::string(account), crypto::Key(key));
    return {};
  }
  bool prefer_backup() const override { return prefer_; }

  bool failing = false;
  mutable std::map<std::string, crypto::Key> items;
  mutable std::vector<std::string> puts;
  mutable std::vector<std::string> gets;

 private:
  static error::Error unavailable() {
    return error::Error::io(
        base::IoError::custom(base::IoKind::Other, "OS secret store unavailable"));
  }
  bool prefer_;
};

// A key whose 32 bytes are all `v`, and one counting up from `v`.
inline crypto::Key key_of(std::uint8_t v) {
  crypto::Key k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = v;
  return k;
}
inline crypto::Key counting_key(std::uint8_t v) {
  crypto::Key k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(v + i);
  return k;
}
inline NameKey name_key_of(std::uint8_t v) { return NameKey(key_of(v).span()); }

// What looking for a key ends with.
enum class Outcome { Key, Mismatch, NotFound, Damaged };

template <class T>
::testing::AssertionResult outcome_is(const Result<T>& got, Outcome want) {
  if (want == Outcome::Key) {
    if (got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no key: " << got.error().message();
  }
  if (got) return ::testing::AssertionFailure() << "a key where an error was expected";
  const char* text = want == Outcome::Mismatch ? "name key does not match this vault"
                     : want == Outcome::NotFound
                         ? "name key not found"
                         : "object or marker is damaged: key backup file is damaged";
  // The kind's text, followed by what the file or store said, if anything.
  const std::string message = got.error().message();
  if (message == text || message.starts_with(std::string(text) + ": ")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "got \"" << got.error().message() << "\", want \"" << text << "\"";
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace kestrin::namekey::testing
