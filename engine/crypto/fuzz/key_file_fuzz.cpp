// Key backup files and key export files from outside. The first byte picks
// the reader. A backup file is read from a folder as the vault would read it;
// an export file is opened with a fixed password, but only when its key
// derivation asks for little work (the readers refuse the rest before any
// derivation, which the unit tests cover), so that each input runs quickly.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/bytes.h"
#include "base/file.h"
#include "engine/crypto/namekey.h"

using namespace kestrin;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVaultId = "0123abcd-0000-4000-8000-00000000beef";

// A private folder for the files of one run, removed when the run ends.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "kestrin-key-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& scratch() {
  static const Scratch s;
  return s.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const base::ByteView file(data + 1, size - 1);
  const fs::path folder = scratch();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);

  if (data[0] % 2 == 0) {
    if (!base::replace_file(namekey::backup_path(folder, kVaultId), file)) std::abort();
    auto name = namekey::read_backup(folder, kVaultId);
    if (name && *name && file.size() != namekey::kBackupSize1 &&
        file.size() != namekey::kBackupSize2) {
      std::abort();
    }
    (void)namekey::content_backup(folder, kVaultId);
    return 0;
  }

  if (file.size() >= namekey::kExportHeaderSize) {
    const std::uint32_t m = base::load_le32(file.data() + 6);
    const std::uint32_t t = base::load_le32(file.data() + 10);
    if (m > 64 || t > 1) return 0;
  }
  auto id = namekey::import_key(file, "a fuzzing password", folder / "keys");
  if (id && !fs::exists(namekey::backup_path(folder / "keys", *id))) std::abort();
  return 0;
}
