// The one-shot commands that read or write a vault directly, and import-key.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_map>

#include "base/file.h"
#include "base/secret.h"
#include "base/time.h"
#include "base/utf8.h"
#include "cli/host.h"
#include "cli/lib.h"
#include "cli/progress.h"
#include "cli/serve.h"
#include "cli/vault_place.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"

namespace kestrin_cli {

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

// Where a vault is read from: its canonical folder, following a location
// marker beside a moved vault, and the volume root of that folder.
struct ReadingPlace {
  fs::path dir;
  fs::path root;
};

Result<ReadingPlace> reading_place(const std::string& typed) {
  auto dir = vault_folder(watch::resolve_vault(fs::path(typed)));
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

// What the ticks of one scan add up to.
struct ScanTotals {
  std::uint64_t captured = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t deferred = 0;
  std::uint64_t requeued = 0;
  std::uint64_t failed = 0;
  std::uint64_t evicted = 0;
  std::uint64_t skipped_empty = 0;
  std::uint64_t skipped_deep = 0;
  std::uint64_t captured_bytes = 0;
  bool cap_seen = false;  // any tick found the vault over its size cap
  bool low_disk = false;  // the last tick paused for lack of free space

  void add(const kestrin::vault::TickReport& t) {
    using kestrin::base::saturating_add;
    captured = saturating_add(captured, t.captured());
    unchanged = saturating_add(unchanged, t.unchanged);
    deferred = saturating_add(deferred, t.deferred);
    requeued = saturating_add(requeued, t.requeued);
    failed = saturating_add(failed, t.failed);
    evicted = saturating_add(evicted, t.evicted);
    skipped_empty = saturating_add(skipped_empty, t.skipped_empty);
    skipped_deep = saturating_add(skipped_deep, t.skipped_deep);
    captured_bytes = saturating_add(captured_bytes, t.captured_bytes);
    cap_seen = cap_seen || t.cap_exceeded;
    low_disk = t.paused_low_disk;
  }
};

// The pause between two ticks of a scan.
constexpr std::chrono::milliseconds kScanPause{250};

// The files and folders a scan could not capture or read, each named once
// with its latest reason; the first few are shown, the rest counted.
class FailedList {
 public:
  static constexpr std::size_t kShown = 20;

  // A path already reported another way is not listed again.
  void reported(const fs::path& path) { seen_.emplace(path.native(), kNotShown); }

  void add(const kestrin::vault::FailedPath& f) {
    auto [it, fresh] = seen_.emplace(f.path.native(), kNotShown);
    if (fresh && shown_.size() < kShown) {
      it->second = shown_.size();
      shown_.push_back({f.path, reason_of(f.error)});
    } else if (fresh) {
      ++more_;
    } else if (it->second != kNotShown) {
      shown_[it->second].second = reason_of(f.error);
    }
  }

  bool empty() const { return shown_.empty(); }

  std::string text() const {
    std::string out;
    for (const auto& [path, reason] : shown_) {
      out += "kestrin-cli: failed: " + plain_path(path) + ": " + reason + "\n";
    }
    if (more_ > 0) {
      out += "kestrin-cli: failed: " + std::to_string(more_) + " more not listed\n";
    }
    return out;
  }

 private:
  static constexpr std::size_t kNotShown = SIZE_MAX;
  std::unordered_map<std::string, std::size_t> seen_;  // path to its place in shown_
  std::vector<std::pair<fs::path, std::string>> shown_;
  std::uint64_t more_ = 0;
};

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

Result<int> execute_scan(const KeyOptions& keys, const Command::Scan& scan, Writer& out,
                         Writer& err) {
  // The writer's open: a moved vault is not followed here.
  auto dir = vault_folder(scan.vault);
  if (!dir) return std::unexpected(dir.error());
  auto root = volume_root_for(*dir);
  if (!root) return std::unexpected(root.error());
  const KeySet key_set(keys);
  auto vault = kestrin::vault::Vault::open(*dir, *root, key_set.sources());
  if (!vault) return std::unexpected(vault.error());

  // A file untouched for longer than the scheduler would wait has settled:
  // a scan captures it without waiting.
  vault->set_settled_age(vault->scheduler().config().settle_ns());

  Progress progress(err, ::isatty(STDERR_FILENO) == 1);
  std::uint64_t walked_before = 0;
  std::uint64_t walked_now = 0;
  vault->set_walk_hook([&](const fs::path&, std::uint64_t files, bool done) {
    walked_now = files;
    progress.walked(walked_before + files, done);
  });

  const std::vector<fs::path> folders = vault->folders();
  auto start = now_ns();
  if (!start) return std::unexpected(start.error());
  auto reconcile_at = now_ns();
  if (!reconcile_at) return std::unexpected(reconcile_at.error());
  // A folder that cannot be reached (a disk not plugged in, a folder the
  // user may not read) is named and left alone: nothing under it is
  // recorded as deleted, and the other folders are scanned as usual.
  FailedList failures;
  std::string unreachable;
  for (const fs::path& folder : folders) {
    walked_now = 0;
    auto r = vault->reconcile(folder, *reconcile_at);
    walked_before += walked_now;
    if (r) continue;
    if (!r.error().is(Error::Io)) return std::unexpected(r.error());
    unreachable +=
        "kestrin-cli: " + plain_path(folder) + " is unreachable: " + reason_of(r.error()) + "\n";
    failures.reported(folder);
  }
  vault->set_walk_hook({});
  if (!unreachable.empty()) {
    progress.finish();
    (void)err.write(unreachable);
  }

  // A time-out too large for the clock's range never ends the loop.
  constexpr std::uint64_t kNsPerSec = 1'000'000'000;
  const auto limit = static_cast<std::uint64_t>(INT64_MAX) / kNsPerSec;
  const std::int64_t deadline =
      scan.timeout_secs > limit
          ? INT64_MAX
          : kestrin::base::saturating_add(*start,
                                          static_cast<std::int64_t>(scan.timeout_secs * kNsPerSec));

  ScanTotals totals;
  for (;;) {
    auto now = now_ns();
    if (!now) return std::unexpected(now.error());
    auto tick = vault->tick(*now);
    if (!tick) return std::unexpected(tick.error());
    totals.add(*tick);
    for (const kestrin::vault::FailedPath& f : tick->failed_paths) failures.add(f);
    progress.captured(totals.captured, totals.captured_bytes);
    if (*now >= deadline || vault->pending() == 0 || totals.low_disk) break;
    std::this_thread::sleep_for(kScanPause);
  }

  std::string text =
      format_tick_summary(totals.captured, totals.unchanged, totals.deferred, totals.requeued,
                          totals.failed, totals.evicted, vault->pending()) +
      " skipped_empty=" + std::to_string(totals.skipped_empty) + "\n";
  if (totals.skipped_deep > 0) {
    text += "warning: " + std::to_string(totals.skipped_deep) +
            " file(s) skipped: they lie deeper than " +
            std::to_string(kestrin::vault::kMaxSealedNames) +
            " names below their protected folder, more than an encrypted vault can record\n";
  }
  if (totals.low_disk) text += "warning: capture paused, the vault's disk is low on free space\n";
  if (totals.cap_seen) text += "warning: vault is over its size cap\n";
  progress.finish();
  if (!failures.empty()) (void)err.write(failures.text());
  if (auto w = out.write(text); !w) {
    return std::unexpected(Error::io(w.error().context("write the output")));
  }
  // A scan that left files or folders behind did not succeed; waiting for
  // free space is no failure.
  return totals.failed > 0 || !unreachable.empty() ? kExitFailure : kExitOk;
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
  const serve::Opener opener = [&]() -> std::expected<kestrin::vault::Vault, std::string> {
    auto v = kestrin::vault::Vault::open_read_only(place->dir, place->root, key_set.sources());
    if (!v) return std::unexpected(v.error().message());
    return std::move(*v);
  };
  const std::atomic<bool> never_stop{false};
  if (auto r = serve::serve(command.port, opener, never_stop, out); !r) {
    (void)err.write("kestrin-cli: serve: " + r.error() + "\n");
    return kExitFailure;
  }
  return kExitOk;
}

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
  if (!keys.key_backup) return std::unexpected(Error(Error::KeyBackupFailed));
  auto file = read_key_file(import.file);
  if (!file) return std::unexpected(file.error());
  auto password = read_secret_line(STDIN_FILENO);
  if (!password) {
    return std::unexpected(Error::io(password.error().context("read the standard input")));
  }
  auto vault_id = kestrin::namekey::import_key(*file, password->view(), fs::path(*keys.key_backup));
  if (!vault_id) return std::unexpected(vault_id.error());
  if (auto w = write_line(out, "imported vault=" + *vault_id); !w)
    return std::unexpected(w.error());
  return kExitOk;
}

}  // namespace kestrin_cli
