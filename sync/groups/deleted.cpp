/*
 * Moves files aside into a dated folder inside their own member, and later removes such folders
 * once they are too old. A move reaches both ends through open folder handles, tries a rename
 * first and falls back to a copy that is compared by hash before the original goes. The sweep
 * reads each folder's age from its name alone, so the text written by `stamp` has to stay readable
 * by `parse`. Folders with other names are left as they are.
 */
#include "sync/groups/deleted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <vector>

#include "base/file.h"
#include "base/time.h"
#include "base/utf8.h"
#include "sync/groups/paths.h"

namespace kestrin_sync::groups::deleted {

namespace {

// C++ division rounds toward zero, which would put the years before 0 in the wrong era: -1 / 400
// gives 0, while this gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A decimal number with an optional leading "+" (and "-" when signed).
template <class T>
std::optional<T> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this check "+-5" would lose its plus and be read as -5.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "12a" is refused, as is a number too large for `T`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Removes the folder `name` of the open folder `dir` with everything in it.
// Nothing is followed: a link inside goes as the link it is.
bool remove_tree_at(int dir, const std::string& name) {
  kestrin::base::UniqueFd fd(
      ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  auto names = paths::list_names(fd.get());
  if (!names) return false;
  for (const auto& n : *names) {
    struct stat st {};
    // Failures inside the loop are passed over. An entry that stays behind makes the final removal
    // of the folder fail, and that is what the caller gets to know.
    if (::fstatat(fd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (void)remove_tree_at(fd.get(), n);
    } else {
      (void)::unlinkat(fd.get(), n.c_str(), 0);
    }
  }
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

// Copies the regular file `from` of the open folder `from_dir` to the new
// file `to` of `to_dir`, with its permission bits; a copy that fails part
// way is removed.
bool copy_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  // The target must not exist yet. `O_EXCL` guarantees that the file was created here, which is
  // why removing it after a failure cannot hit someone else's file.
  auto in = paths::open_regular_at(from_dir, from);
  if (!in) return false;
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return false;
  kestrin::base::UniqueFd out(
      ::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  // The file starts out as 0600 and gets its bits through `fchmod`, because the mode given to
  // `openat` is cut by the umask.
  bool ok = ::fchmod(out.get(), st.st_mode & 07777) == 0;
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  while (ok) {
    auto n = kestrin::base::read_full(in->get(), buf);
    // Zero bytes mean the end of the file and a finished copy; an error ends the loop with `ok`
    // false, so the partial file is removed.
    if (!n || *n == 0) {
      ok = n.has_value();
      break;
    }
    ok = kestrin::base::write_all(out.get(), kestrin::base::ByteView(buf.data(), *n)).has_value();
  }
  if (!ok) ::unlinkat(to_dir, to.c_str(), 0);
  return ok;
}

Result<std::string> hash_at(int dir, const std::string& name) {
  auto fd = paths::open_regular_at(dir, name);
  if (!fd) return std::unexpected(fd.error());
  auto d = kestrin::base::hash_fd(fd->get());
  if (!d) return std::unexpected(d.error());
  return d->hash.hex();
}

}  // namespace

std::string stamp(std::int64_t unix_secs) {
  return kestrin::base::stamp_text(unix_secs < 0 ? 0 : unix_secs);
}

std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint32_t month,
                                            std::uint32_t day) {
  // Checked throughout: a stamp's year comes from a folder name anyone can
  // make, up to the ends of the 64-bit range.
  std::int64_t y = year;
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end.
  if (month <= 2 && __builtin_sub_overflow(y, 1, &y)) return std::nullopt;
  // Eras of 400 years have 146097 days each. For 1970-01-01, `y` is 1969, `era` 4, `yoe` 369,
  // `doy` 306 and `doe` 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;  // 0..399, cannot overflow
  const std::int64_t mp = month > 2 ? std::int64_t{month} - 3 : std::int64_t{month} + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + std::int64_t{day} - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(era, std::int64_t{146097}, &out)) return std::nullopt;
  if (__builtin_add_overflow(out, doe - 719468, &out)) return std::nullopt;
  return out;
}

// Takes "year-month-day hhmmss". "2024-03-05 071502" gives day 19787 and 26102 seconds into it, so
// 1709622902.
std::optional<std::int64_t> parse(std::string_view name) {
  const std::size_t blank = name.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view date = name.substr(0, blank);
  const std::string_view time = name.substr(blank + 1);
  const std::size_t d1 = date.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = date.find('-', d1 + 1);
  // Exactly two hyphens are allowed, so a year with a minus sign is never accepted.
  if (d2 == std::string_view::npos || date.find('-', d2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto year = number<std::int64_t>(date.substr(0, d1));
  const auto month = number<std::uint32_t>(date.substr(d1 + 1, d2 - d1 - 1));
  const auto day = number<std::uint32_t>(date.substr(d2 + 1));
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  if (time.size() != 6) return std::nullopt;
  const auto t = number<std::uint32_t>(time);
  if (!t) return std::nullopt;
  const std::uint32_t hour = *t / 10000;
  const std::uint32_t minute = (*t / 100) % 100;
  const std::uint32_t second = *t % 100;
  // The limit of 239999 bounds the hour, since 240000 would be hour 24.
  if (second > 59 || minute > 59 || *t > 239999) return std::nullopt;
  const auto days = days_from_civil(*year, *month, *day);
  // Dates before 1970 are refused, so a result is never negative.
  if (!days || *days < 0) return std::nullopt;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(*days, std::int64_t{86400}, &out)) return std::nullopt;
  if (__builtin_add_overflow(out, std::int64_t{hour} * 3600 + minute * 60 + second, &out)) {
    return std::nullopt;
  }
  return out;
}

// Tries a rename, then copy, compare and delete. The original is unlinked only after the hashes
// agree, so a failure before that leaves it in place.
Result<Moved> move_aside(const std::string& root, std::string_view rel,
                         std::string_view stamp_text) {
  auto top = paths::open_folder(root, "", false);
  if (!top) return std::unexpected(top.error());
  const std::string_view parent = paths::parent_of(rel);
  // Skips the parent and the "/" after it: "a/b.txt" gives "b.txt".
  const std::string leaf(parent.empty() ? rel : rel.substr(parent.size() + 1));
  auto from = paths::open_below(top->get(), parent, false);
  if (!from) return std::unexpected(from.error());
  std::string below = ".sync_deleted/" + std::string(stamp_text);
  if (!parent.empty()) below += "/" + std::string(parent);
  auto to = paths::open_below(top->get(), below, true);
  if (!to) return std::unexpected(to.error());
  // A free name; whatever stands there, a link included, keeps its name.
  std::string name = leaf;
  struct stat st {};
  // `renameat` would silently replace a file of the same name. The second "a.txt" of one stamp
  // therefore becomes "a.txt (2)", the next "a.txt (3)".
  for (std::uint64_t n = 2; ::fstatat(to->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
       ++n) {
    name = leaf + " (" + std::to_string(n) + ")";
  }
  const auto moved = [&] {
    // This hands the open folder over to the result, so it may run only once, as the last step.
    return Moved{paths::full(paths::full(root, below), name), std::move(*to), name};
  };
  if (::renameat(from->get(), leaf.c_str(), to->get(), name.c_str()) == 0) return moved();
  // Taken before the copy, whose own calls would overwrite the error. If the copy fails too, the
  // caller gets the reason the rename failed.
  const Error renamed = Error::last();
  // No online-only placeholders on this platform: the file can be copied.
  if (!copy_at(from->get(), leaf, to->get(), name)) return std::unexpected(renamed);
  auto a = hash_at(to->get(), name);
  if (!a) return std::unexpected(a.error());
  auto b = hash_at(from->get(), leaf);
  if (!b) return std::unexpected(b.error());
  // The original is read again after the copy, so a file that was changed in the meantime shows up
  // here as a mismatch.
  if (*a != *b) {
    ::unlinkat(to->get(), name.c_str(), 0);
    return std::unexpected(other("the copy in .sync_deleted does not match"));
  }
  if (::unlinkat(from->get(), leaf.c_str(), 0) != 0) return std::unexpected(Error::last());
  return moved();
}

std::uint64_t sweep(const std::string& root, std::optional<std::uint32_t> keep_days,
                    std::int64_t now_secs) {
  if (!keep_days || now_secs < 0) return 0;
  auto folder = paths::open_folder(root, ".sync_deleted", false);
  if (!folder) return 0;
  auto names = paths::list_names(folder->get());
  if (!names) return 0;
  const std::int64_t limit = std::int64_t{*keep_days} * 86400;
  std::uint64_t removed = 0;
  for (const auto& name : *names) {
    if (!kestrin::base::is_valid_utf8(name)) continue;
    const auto at = parse(name);
    // A folder whose name is not a stamp has no known age and is kept.
    if (!at) continue;
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    // A stamp in the future, for instance after the clock was set back, counts as age 0.
    const std::int64_t age = now_secs > *at ? now_secs - *at : 0;
    // The age must exceed the limit: with 30 days, a folder of exactly 2592000 s stays. A folder
    // that could be removed only in part is not counted.
    if (age > limit && remove_tree_at(folder->get(), name)) ++removed;
  }
  return removed;
}

}  // namespace kestrin_sync::groups::deleted
