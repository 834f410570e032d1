// Recovery at a writable open. Each step is a function of the module that
// owns the files it repairs.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/time.h"
#include "base/utf8.h"
#include "engine/blocks/blocks.h"
#include "engine/index/journal.h"
#include "engine/restore/restore.h"
#include "engine/upkeep/compact.h"
#include "engine/upkeep/evict.h"
#include "engine/vault/vault.h"
#include "engine/vault/vault_detail.h"

namespace kestrin::vault {

namespace {

using restore::kStagingPrefix;
using restore::kStagingSuffix;
// Spool files of the revision codec: decoded or encoded content that a crashed
// process left behind.
constexpr std::string_view kCodecSpoolPrefix = "kestrin-";
constexpr std::string_view kCodecSpoolSuffix = ".ksc-spool";
constexpr std::int64_t kStaleAfterSeconds = 3600;

using detail::DirCloser;

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// The process id a staging or spool name carries right after its prefix
// ("<prefix><pid>-..."), or none.
std::optional<pid_t> owner_of(std::string_view name, std::string_view prefix) {
  std::string_view rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

// No process of this id runs (a process of another user still counts).
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void sweep_spool(const fs::path& folder) { sweep_spool_at(folder, clock_ns()); }

void sweep_spool_at(const fs::path& folder, std::int64_t now_ns) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = base::lossy_utf8(entry->d_name);
    const bool staging = char_count(name) >= 17 && name.starts_with(kStagingPrefix) &&
                         name.ends_with(kStagingSuffix);
    const bool codec_spool = name.size() > kCodecSpoolPrefix.size() + kCodecSpoolSuffix.size() &&
                             name.starts_with(kCodecSpoolPrefix) &&
                             name.ends_with(kCodecSpoolSuffix);
    if (!staging && !codec_spool) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // The file of a process that has ended is left over from a crash: it
    // holds a copy of protected content, so it goes at once.
    const auto owner = owner_of(name, staging ? kStagingPrefix : kCodecSpoolPrefix);
    if (owner && process_gone(*owner)) {
      ::unlinkat(fd, entry->d_name, 0);
      continue;
    }
    const std::int64_t mtime_ns = base::saturating_add(
        base::saturating_mul(static_cast<std::int64_t>(st.st_mtim.tv_sec), 1'000'000'000),
        static_cast<std::int64_t>(st.st_mtim.tv_nsec));
    if (mtime_ns > now_ns) continue;
    std::int64_t age_ns;
    if (__builtin_sub_overflow(now_ns, mtime_ns, &age_ns)) age_ns = INT64_MAX;
    if (age_ns / 1'000'000'000 >= kStaleAfterSeconds) ::unlinkat(fd, entry->d_name, 0);
  }
}

}  // namespace kestrin::vault

namespace kestrin::vault::detail {
namespace {

using error::Result;

// Captures interrupted between their journal row and their revision row.
Result<void> replay_journal(index::Index& index, const store::ObjectStore& store) {
  auto report = journal::replay(index.connection(), store);
  if (!report) return std::unexpected(report.error());
  return {};
}

// Evictions interrupted after their revisions were marked.
Result<void> resume_evictions(index::Index& index, const store::ObjectStore& store) {
  auto report = evict::resume(index, store);
  if (!report) return std::unexpected(report.error());
  return {};
}

// Small-object packs no index row or journal intent names.
Result<void> sweep_orphan_packs(index::Index& index, const store::ObjectStore& store) {
  auto removed = compact::sweep_orphans(index, store);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

// Block packs no frame row names.
Result<void> sweep_orphan_block_packs(index::Index& index, const store::ObjectStore& store) {
  auto removed = blocks::sweep_orphans(index.connection(), store);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace

Result<void> recover(const std::filesystem::path& spool, index::Index& index,
                     const store::ObjectStore& store) {
  sweep_spool(spool);
  // The lock is held, so no process writes keys now: every temporary file
  // left in the key folders is a crashed writer's.
  for (std::string_view folder : {"objects/", "commits/", "packs/", "bpacks/"}) {
    (void)store.backend().sweep_temporaries(folder);
  }
  using Step = Result<void> (*)(index::Index&, const store::ObjectStore&);
  for (Step step :
       {replay_journal, resume_evictions, sweep_orphan_packs, sweep_orphan_block_packs}) {
    if (auto r = step(index, store); !r) return r;
  }
  return {};
}

}  // namespace kestrin::vault::detail
