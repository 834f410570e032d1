// The one-shot commands that read a vault directly: status, history, restore
// and serve. Scan is in scan_command.cpp, import-key in key_commands.cpp.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/file.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "cli/host_client.h"
#include "cli/lib.h"
#include "engine/vault/vault.h"
#include "host/place.h"
#include "view/local.h"

namespace kestrin_cli {

using kestrin::base::plain_path;

namespace {

// Where a vault is read from: its canonical folder, following a location
// marker beside a moved vault, and the volume root of that folder.
struct ReadingPlace {
  fs::path dir;
  fs::path root;
};

Result<ReadingPlace> reading_place(const std::string& typed) {
  auto dir = vault_folder(kestrin_host::resolve_vault(fs::path(typed)));
  if (!dir) return std::unexpected(dir.error());
  auto root = volume_root_for(*dir);
  if (!root) return std::unexpected(root.error());
  return ReadingPlace{std::move(*dir), std::move(*root)};
}

// Opens the vault for reading. No lock is taken, so this works while a
// watcher holds the vault.
Result<kestrin::vault::Vault> open_for_reading(const KeyOptions& keys, const std::string& typed,
                                               Writer& err) {
  auto place = reading_place(typed);
  if (!place) return std::unexpected(place.error());
  const KeySet key_set(keys);
  auto vault = kestrin::vault::Vault::open_read_only(place->dir, place->root, key_set.sources());
  if (vault && vault->index().immutable()) {
    (void)err.write(
        "kestrin-cli: note: the vault's index cannot be shared from here and is read as it "
        "lies; nothing may change the vault meanwhile\n");
  }
  return vault;
}

}  // namespace

Result<int> execute_status(const KeyOptions& keys, const Command::Status& status, Writer& out,
                           Writer& err) {
  auto vault = open_for_reading(keys, status.vault, err);
  if (!vault) return std::unexpected(vault.error());
  auto stats = vault->stats();
  if (!stats) return std::unexpected(stats.error());
  std::string text = "folders=" + std::to_string(stats->folders) +
                     " files=" + std::to_string(stats->files) +
                     " revisions=" + std::to_string(stats->revisions) +
                     " raw_bytes=" + std::to_string(stats->raw_bytes) +
                     " stored_bytes=" + std::to_string(stats->stored_bytes) +
                     " unhealthy=" + std::to_string(stats->unhealthy) + "\n";
  for (const fs::path& folder : vault->folders()) {
    text += kestrin::base::lossy_utf8(folder.native());
    text += '\n';
  }
  // A running host of the vault tells how far its capture has got.
  std::error_code ec;
  const fs::path dir = fs::canonical(vault->dir(), ec);
  if (const auto socket = host_endpoint(); socket && !ec) {
    if (const auto live = host_status(*socket, dir)) {
      if (auto capture = capture_line(*live)) text += *capture + "\n";
    }
  }
  if (auto w = out.write(text); !w) {
    return std::unexpected(Error::io(w.error().context("write the output")));
  }
  return kExitOk;
}

Result<int> execute_history(const KeyOptions& keys, const Command::History& history, Writer& out,
                            Writer& err) {
  auto vault = open_for_reading(keys, history.vault, err);
  if (!vault) return std::unexpected(vault.error());
  // The path is made absolute and its links resolved as protect resolves a
  // folder, also for a file that is gone: as much of it as still exists.
  std::error_code ec;
  fs::path file = fs::weakly_canonical(fs::absolute(fs::path(history.file), ec), ec);
  if (ec) file = fs::absolute(fs::path(history.file), ec).lexically_normal();
  auto revisions = vault->history(file);
  if (!revisions) return std::unexpected(revisions.error());
  if (revisions->empty()) {
    (void)err.write("kestrin-cli: no history for " + plain_path(file) + "\n");
    return kExitFailure;
  }
  std::string text;
  for (const kestrin::index::Revision& r : *revisions) {
    text += std::to_string(r.id) + " seq=" + std::to_string(r.seq) +
            " captured_ns=" + std::to_string(r.captured_ns) + " size=" + std::to_string(r.size) +
            " stored=" + std::to_string(r.stored_size) +
            " kind=" + (r.base_rev ? "delta" : "full") + " state=" + std::to_string(r.state) + "\n";
  }
  if (text.empty()) return kExitOk;
  if (auto w = out.write(text); !w) {
    return std::unexpected(Error::io(w.error().context("write the output")));
  }
  return kExitOk;
}

Result<int> execute_restore(const KeyOptions& keys, const Command::Restore& restore, Writer& out,
                            Writer& err) {
  auto vault = open_for_reading(keys, restore.vault, err);
  if (!vault) return std::unexpected(vault.error());
  auto report = vault->restore(restore.revision, fs::path(restore.target), restore.replace);
  if (!report) return std::unexpected(report.error());
  if (auto w = write_line(out, "restored " + std::to_string(report->revision_id) +
                                   " size=" + std::to_string(report->size) +
                                   " blake3=" + report->blake3.hex() +
                                   " deltas=" + std::to_string(report->deltas));
      !w) {
    return std::unexpected(w.error());
  }
  return kExitOk;
}

Result<int> execute_serve(const KeyOptions& keys, const Command::Serve& command, Writer& out,
                          Writer& err) {
  auto place = reading_place(command.vault);
  if (!place) return std::unexpected(place.error());
  const KeySet key_set(keys);
  // Proves once that the vault opens; each request opens it again.
  if (auto v = kestrin::vault::Vault::open_read_only(place->dir, place->root, key_set.sources());
      !v) {
    return std::unexpected(v.error());
  }
  const kestrin_view::local::Opener opener =
      [&]() -> std::expected<kestrin::vault::Vault, std::string> {
    auto v = kestrin::vault::Vault::open_read_only(place->dir, place->root, key_set.sources());
    if (!v) return std::unexpected(v.error().message());
    return std::move(*v);
  };
  const std::atomic<bool> never_stop{false};
  // A restore needs the key backup folder the view was given; the commands
  // the page copies name it, whatever folder they are run from.
  std::optional<std::string> key_backup;
  if (keys.key_backup) {
    std::error_code ec;
    const fs::path given(*keys.key_backup);
    const fs::path absolute = fs::absolute(given, ec);
    key_backup = kestrin::base::lossy_utf8((ec ? given : absolute).native());
  }
  if (auto r = kestrin_view::local::serve(command.port, opener, never_stop, out, key_backup); !r) {
    (void)err.write("kestrin-cli: serve: " + r.error() + "\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kestrin_cli
