// import-key, and the password line it reads.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/path.h"
#include "base/secret.h"
#include "cli/lib.h"
#include "engine/crypto/namekey.h"

namespace kestrin_cli {

using kestrin::base::plain_path;

namespace {

using kestrin::base::IoError;
using kestrin::base::IoKind;

// A key export file is a few hundred bytes; reading one byte more than the
// largest form is enough for the reader to refuse anything else.
constexpr std::size_t kKeyFileReadLimit = kestrin::namekey::kExportSize2 + 1;

Result<kestrin::base::Bytes> read_key_file(const fs::path& path) {
  auto fd = kestrin::base::open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(Error::io(fd.error().context("read " + plain_path(path))));
  kestrin::base::Bytes bytes(kKeyFileReadLimit);
  auto n = kestrin::base::read_full(fd->get(), bytes);
  if (!n) return std::unexpected(Error::io(n.error().context("read " + plain_path(path))));
  bytes.resize(*n);
  return bytes;
}

}  // namespace

std::expected<kestrin::base::SecretString, IoError> read_secret_line(int fd) {
  kestrin::base::SecretString line;
  line.reserve(256);
  // One byte at a time, so that nothing after the first line is taken from
  // the stream.
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0 || c == '\n') break;
    if (line.size() >= kMaxSecretLine) {
      return std::unexpected(
          IoError::custom(IoKind::InvalidInput, "the password line is too long"));
    }
    line.push_back(c);
  }
  std::size_t keep = line.size();
  while (keep > 0 && (line.data()[keep - 1] == '\r' || line.data()[keep - 1] == '\n')) --keep;
  if (keep == line.size()) return line;
  kestrin::base::SecretString trimmed(line.view().substr(0, keep));
  return trimmed;
}

Result<int> execute_import_key(const KeyOptions& keys, const Command::ImportKey& import,
                               Writer& out) {
  auto backup = key_backup_to_write(keys);
  if (!backup) return std::unexpected(backup.error());
  auto file = read_key_file(import.file);
  if (!file) return std::unexpected(file.error());
  auto password = read_secret_line(STDIN_FILENO);
  if (!password) {
    return std::unexpected(Error::io(password.error().context("read the standard input")));
  }
  auto vault_id = kestrin::namekey::import_key(*file, password->view(), *backup);
  if (!vault_id) return std::unexpected(vault_id.error());
  if (auto w = write_line(out, "imported vault=" + *vault_id); !w)
    return std::unexpected(w.error());
  return kExitOk;
}

}  // namespace kestrin_cli
