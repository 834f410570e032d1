#pragma once
// Crafted export files for the reader's tests: a good file, plain and
// sealed, files over one group, and one crafted file per rule the reader
// enforces with the error it must give.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/detail.h"
#include "pack/pack.h"
#include "pack/tests/craft.h"

namespace kestrin_pack::reader_fixtures {

inline constexpr std::string_view kHello = "hello world";
inline const std::string kPassword = "a long enough password";

Result<Reader> open_bytes(Bytes b, std::optional<std::string_view> password = std::nullopt);

// A good file: one stored group holding "hello world", one entry over it.
Bytes good_file();

// A file over one group with the given index entries.
Bytes one_group(std::vector<Entry> entries, std::string_view group = kHello);

Entry dir_entry(std::string p);

// A sealed file with cheap key derivation costs.
struct SealedCraft {
  detail::Header header;
  testing::Crafter crafter;
  static detail::Header cheap(std::uint32_t lanes = 1);
  explicit SealedCraft(detail::Header h = cheap());
};

Bytes sealed_good_file(detail::Header h = SealedCraft::cheap());

// One fixture per rule: the bytes, how they are used (opened, or opened and
// entry 0 read) and the error expected.
struct Fixture {
  std::string name;
  std::function<Bytes()> bytes;
  Error expected;
  bool read_entry = false;
  std::optional<std::string> password = std::nullopt;
};

Error damaged(std::string_view why);

std::vector<Fixture> fixtures();

}  // namespace kestrin_pack::reader_fixtures
