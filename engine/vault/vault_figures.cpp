// Views of the protected folders built from the file list: per-folder
// figures, one level of a folder tree, vault-wide insights, and a
// measurement of the compression levels on a sample of the vault.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "engine/capture/revision_codec.h"
#include "engine/restore/restore.h"
#include "engine/vault/vault.h"
#include "engine/vault/vault_detail.h"
#include "engine/vault/vault_state.h"

namespace kestrin::vault {

namespace {

// Joins the history that files() returns with what the disk holds now. The folder views and the
// insights pass each file through add_file, while count_on_disk counts the files present, so the
// two sets of numbers are independent and may differ. level takes its folders from subfolders and
// pages the direct files itself. measure goes another way: it restores recent revisions into the
// spool, keeps their bytes in memory and times the encoder on them. In the history figures a
// negative size counts as 0 and byte sums saturate, so no total wraps round.
std::uint64_t clamped(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Adds one file's history to the figures.
void add_file(FolderFigures& f, const FileEntry& e) {
  f.files += 1;
  f.versions += e.revisions.size();
  for (const index::Revision& r : e.revisions) {
    f.raw_bytes = base::saturating_add(f.raw_bytes, clamped(r.size));
    f.stored_bytes = base::saturating_add(f.stored_bytes, clamped(r.stored_size));
    // The optional is empty until the first revision, so a file list without revisions leaves it
    // unset instead of reporting time 0.
    if (!f.last_captured_ns || r.captured_ns > *f.last_captured_ns)
      f.last_captured_ns = r.captured_ns;
  }
  if (!e.events.empty()) {
    // Only the last event in the list decides, so a deletion followed by any other event no longer
    // counts the file as deleted.
    const std::int64_t kind = e.events.back().kind;
    if (kind == index::kEventDeleted) f.deleted += 1;
    if (kind == index::kEventMovedAway) f.moved += 1;
  }
}

// Regular files below a folder on disk now and their total size. Links are
// not followed, the walk goes as deep as a capture walk, and whatever cannot
// be read is passed over.
void count_on_disk(FolderFigures& f) {
  std::error_code ec;
  fs::recursive_directory_iterator it(f.path, fs::directory_options::skip_permission_denied, ec);
  // A folder that is gone or cannot be opened keeps its current figures at zero; the history
  // figures are not touched.
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    // Entries directly in the start folder have depth 0, so a folder met at depth 63 lies 64
    // levels down and is still entered, while one at depth 64 is not. Files are thus counted up to
    // 65 names below the start, which is kMaxRelativeNames.
    if (static_cast<std::size_t>(it.depth()) >= kMaxWalkDepth) it.disable_recursion_pending();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) {
      // One unreadable entry is skipped. Its error is cleared to keep it apart from a failed step
      // of the iterator, which ends the walk.
      ec.clear();
      continue;
    }
    if (fs::is_regular_file(st)) {
      f.current_files += 1;
      const std::uintmax_t size = it->file_size(ec);
      // On failure file_size returns the largest value, which would saturate the total; the file
      // still counts in current_files.
      if (!ec) f.current_bytes = base::saturating_add(f.current_bytes, std::uint64_t{size});
      ec.clear();
    }
  }
}

// Counts names in a relative path, leaving out the empty component that a trailing separator
// yields: "a/b/" gives 2.
std::size_t component_count(const fs::path& p) {
  std::size_t n = 0;
  for (const fs::path& c : p) n += !c.empty();
  return n;
}

// Days since 1970-01-01 as a calendar date (proleptic Gregorian).
std::string civil_date(std::int64_t days) {
  // Moves the start from 1970-01-01 to 0000-03-01. With years that begin in March the leap day
  // falls at the end of a year, so the month arithmetic below needs no leap case. Day 0 becomes
  // 719468, which gives era 4, day of era 135080, year of era 369 and day of year 306.
  days += 719468;
  // An era is 400 years or 146097 days. Division truncates towards zero, so negative days are
  // shifted first to round down, which keeps doe within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five takes 153 days. Day of year 306 gives mp
  // 10, which becomes month 1 with d 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher: 1969 becomes 1970 for day 0.
  if (m <= 2) ++y;
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d));
  return text;
}

// Gives the key the insights group by: "A.JPG" yields "jpg", and a name without an extension
// yields an empty string. Only ASCII letters are lowered, and bytes that are not UTF-8 are
// replaced, so different raw extensions can share a key.
std::string lower_extension(const fs::path& name) {
  std::string ext = name.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return base::lossy_utf8(ext);
}

// Compression levels a measurement tries, and the speed the recommended one
// must still reach.
constexpr std::int32_t kTrialLevels[] = {1, 3, 6, 9, 15};
// In KiB per second, so 20480 is 20 MiB per second.
constexpr std::uint64_t kRecommendKibPerS = 20 * 1024;

}  // namespace

Result<std::vector<FolderFigures>> Vault::folder_figures() const {
  auto files = this->files();
  if (!files) return std::unexpected(files.error());
  std::vector<FolderFigures> out;
  // Two passes put the active folders first and the retired ones after them, each group in the
  // order of roots_.
  for (bool active : {true, false}) {
    for (const Root& r : s_->roots_) {
      if (r.active != active) continue;
      FolderFigures f;
      f.path = r.path;
      f.label = label(r.id);
      f.active = r.active;
      for (const FileEntry& e : *files) {
        if (detail::same_path(e.folder, r.path)) add_file(f, e);
      }
      count_on_disk(f);
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Merges two sources under the folder's name: the history of files at least two names below
// `under`, and the directories on disk now. A folder deleted from disk still shows its history,
// and a new one shows up with no history.
Result<std::vector<FolderFigures>> Vault::subfolders(const fs::path& under) const {
  const bool is_root = std::any_of(s_->roots_.begin(), s_->roots_.end(),
                                   [&](const Root& r) { return detail::same_path(r.path, under); });
  // Retired folders are accepted too, because locate_in is asked with only_active false; their
  // history can still be browsed.
  if (under.is_relative() || (!is_root && !locate_in(under, false)))
    return std::unexpected(Error(Error::InvalidPath));
  auto files = this->files();
  if (!files) return std::unexpected(files.error());

  std::map<std::string, FolderFigures> by_name;
  for (const FileEntry& e : *files) {
    auto rest = detail::below(e.path, under);
    // With one component the file lies directly in `under` and belongs to no subfolder; level
    // lists those files.
    if (!rest || component_count(*rest) < 2) continue;
    const fs::path first = *rest->begin();
    FolderFigures& f = by_name[first.native()];
    f.path = under / first;
    add_file(f, e);
  }
  std::error_code ec;
  // If `under` cannot be listed, the loop does not run and the result holds only the folders known
  // from history.
  for (fs::directory_iterator it(under, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (!fs::is_directory(it->symlink_status(st_ec)) || st_ec) continue;
    const fs::path name = it->path().filename();
    // The skip rules and the vault's own folder filter only this disk listing; a folder already
    // entered from history stays.
    if (is_skipped_folder(base::as_bytes(name.native()))) continue;
    if (detail::same_path(it->path(), s_->dir_)) continue;
    FolderFigures& f = by_name[name.native()];
    f.path = it->path();
  }
  std::vector<FolderFigures> out;
  for (auto& [name, f] : by_name) {
    // A subfolder is active when it is itself an active protected folder or lies below one.
    f.active = std::any_of(s_->roots_.begin(), s_->roots_.end(), [&](const Root& r) {
      return r.active && (detail::same_path(r.path, f.path) || detail::below(f.path, r.path));
    });
    count_on_disk(f);
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const FolderFigures& a, const FolderFigures& b) {
    return base::path_less(a.path, b.path);
  });
  return out;
}

Result<FolderLevelView> Vault::level(const fs::path& under, bool with_folders, std::uint64_t offset,
                                     std::uint64_t limit) const {
  constexpr std::size_t kMaxFolders = 1000;
  FolderLevelView view;
  // subfolders also checks `under`; without it the same check is made in the else branch, so both
  // roads refuse the same paths.
  if (with_folders) {
    auto folders = subfolders(under);
    if (!folders) return std::unexpected(folders.error());
    for (FolderFigures& f : *folders) {
      if (!base::is_valid_utf8(f.path.filename().native())) {
        view.non_utf8 += 1;
        continue;
      }
      if (view.folders.size() < kMaxFolders) {
        view.folders.push_back(std::move(f));
      } else {
        // Past 1000 folders only the number is kept, so the caller can tell the list was cut.
        view.more_folders += 1;
      }
    }
  } else {
    const bool is_root = std::any_of(s_->roots_.begin(), s_->roots_.end(), [&](const Root& r) {
      return detail::same_path(r.path, under);
    });
    if (under.is_relative() || (!is_root && !locate_in(under, false)))
      return std::unexpected(Error(Error::InvalidPath));
  }
  auto files = this->files();
  if (!files) return std::unexpected(files.error());
  for (FileEntry& e : *files) {
    auto rest = detail::below(e.path, under);
    if (!rest || component_count(*rest) != 1) continue;
    if (!base::is_valid_utf8(rest->native())) {
      view.non_utf8 += 1;
      continue;
    }
    // The loop runs on after the page is full because total counts each direct file with a valid
    // name. With offset 10, limit 5 and 12 such files, the last two are returned and total is 12.
    if (view.total >= offset && view.files.size() < limit) view.files.push_back(std::move(e));
    view.total += 1;
  }
  return view;
}

Result<VaultInsights> Vault::insights(std::int32_t offset_min) const {
  auto files = this->files();
  if (!files) return std::unexpected(files.error());
  VaultInsights out;
  FolderFigures all;
  std::map<std::int64_t, VaultInsights::Day> days;
  std::map<std::string, VaultInsights::Extension> extensions;
  const std::int64_t offset_ns = static_cast<std::int64_t>(offset_min) * 60'000'000'000;
  for (const FileEntry& e : *files) {
    add_file(all, e);
    VaultInsights::Extension& x = extensions[lower_extension(e.path.filename())];
    x.files += 1;
    for (const index::Revision& r : e.revisions) {
      x.stored_bytes = base::saturating_add(x.stored_bytes, clamped(r.stored_size));
      const std::int64_t local = base::saturating_add(r.captured_ns, offset_ns);
      std::int64_t day = local / 86'400'000'000'000;
      // Division truncates towards zero, so times before 1970 need one day less: -1 ns gives 0,
      // corrected to -1, which is 1969-12-31.
      if (local < 0 && local % 86'400'000'000'000 != 0) day -= 1;
      VaultInsights::Day& d = days[day];
      d.versions += 1;
      d.raw_bytes = base::saturating_add(d.raw_bytes, clamped(r.size));
    }
  }
  out.files = all.files;
  out.versions = all.versions;
  out.raw_bytes = all.raw_bytes;
  out.stored_bytes = all.stored_bytes;
  out.deleted = all.deleted;
  out.moved = all.moved;
  constexpr std::size_t kDays = 30;
  // The map is ordered by day, so skipping from the front keeps the newest 30. Days without a
  // revision have no entry, so the 30 may span a longer stretch of the calendar.
  std::size_t skip = days.size() > kDays ? days.size() - kDays : 0;
  for (auto& [day, d] : days) {
    if (skip > 0) {
      --skip;
      continue;
    }
    d.date = civil_date(day);
    out.days.push_back(std::move(d));
  }
  for (auto& [ext, x] : extensions) {
    x.extension = ext;
    out.extensions.push_back(std::move(x));
  }
  // The map yields extensions by name, and the stable sort keeps that order among equal sizes. The
  // cut to 10 must come after it.
  std::stable_sort(out.extensions.begin(), out.extensions.end(),
                   [](const VaultInsights::Extension& a, const VaultInsights::Extension& b) {
                     return a.stored_bytes > b.stored_bytes;
                   });
  if (out.extensions.size() > 10) out.extensions.resize(10);
  return out;
}

Result<Measurement> Vault::measure(std::uint64_t sample_limit) const {
  Measurement m;
  m.cores = std::max(1u, std::thread::hardware_concurrency());
  m.threads = s_->wave_threads_;

  // The newest committed revision of each file, newest files first.
  auto files = this->files();
  if (!files) return std::unexpected(files.error());
  std::vector<const index::Revision*> newest;
  std::vector<fs::path> names;
  for (const FileEntry& e : *files) {
    for (auto it = e.revisions.rbegin(); it != e.revisions.rend(); ++it) {
      if (it->state == index::kStateCommitted) {
        // These pointers reach into `files`, which must stay alive and unchanged until sampling is
        // done. names runs parallel to newest, and order holds indexes into both.
        newest.push_back(&*it);
        names.push_back(e.path.filename());
        break;
      }
    }
  }
  std::vector<std::size_t> order(newest.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return newest[a]->captured_ns > newest[b]->captured_ns;
  });

  std::vector<base::Bytes> samples;
  restore::Spool spool(spool_dir());
  for (std::size_t i : order) {
    if (m.sample_bytes >= sample_limit) break;
    if (newest[i]->size <= 0) continue;
    auto staged = restore::materialize_revision(s_->index_, s_->store_, newest[i]->id, spool);
    if (!staged) continue;  // a damaged revision is no sample
    auto fd = base::open_fd(staged->first, O_RDONLY | O_CLOEXEC);
    if (!fd) continue;
    // The last sample is cut to what is left of the limit, so sample_bytes does not go past
    // sample_limit.
    const std::uint64_t want =
        std::min<std::uint64_t>(sample_limit - m.sample_bytes, clamped(newest[i]->size));
    base::Bytes bytes(want);
    std::uint64_t got = 0;
    // A read may return less than asked, hence the loop; an end of file or an error keeps what was
    // read so far.
    while (got < want) {
      const ssize_t n = ::read(fd->get(), bytes.data() + got, want - got);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    // Drops the unread tail, whose zero bytes would compress well and distort the ratio.
    bytes.resize(got);
    std::error_code ec;
    fs::remove(staged->first, ec);
    spool.remove(staged->first);
    if (bytes.empty()) continue;
    m.sample_bytes += bytes.size();
    m.sample_files += 1;
    if (is_media_name(names[i])) m.media_files += 1;
    samples.push_back(std::move(bytes));
  }

  m.recommended = s_->manifest_.codec.level;
  // Without samples there are no trials, and the recommendation stays at the level the manifest
  // already uses.
  if (samples.empty()) return m;
  std::int32_t best = kTrialLevels[0];
  for (std::int32_t level : kTrialLevels) {
    std::uint64_t stored = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const base::Bytes& s : samples) {
      base::Bytes out;
      auto stats = codec::encode_full_bytes(s, out, level, true, spool_dir());
      if (!stats) return std::unexpected(stats.error());
      stored = base::saturating_add(stored, std::uint64_t{out.size()});
    }
    // At least 1 ns, so the speed below does not divide by zero.
    const auto ns = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
    Measurement::Trial t;
    t.level = level;
    t.kib_per_s = static_cast<std::uint64_t>(static_cast<long double>(m.sample_bytes) / 1024.0L *
                                             1e9L / static_cast<long double>(ns));
    // Stored bytes per thousand sample bytes: 300 stored for 1000 sampled gives 300, and content
    // that grows gives more than 1000.
    t.stored_permille = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        UINT32_MAX, stored * 1000 / std::max<std::uint64_t>(1, m.sample_bytes)));
    // Levels are tried in rising order, so the highest that reaches the speed wins. If none does,
    // best remains level 1.
    if (t.kib_per_s >= kRecommendKibPerS) best = level;
    m.levels.push_back(t);
  }
  m.recommended = best;
  return m;
}

}  // namespace kestrin::vault
