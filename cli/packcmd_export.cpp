// `export`: a folder as it is on disk, and on request the versions the vault
// holds of its files, into one export file.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <unordered_set>

#include "base/file.h"
#include "base/random.h"
#include "base/time.h"
#include "base/utf8.h"
#include "cli/lib.h"
#include "cli/packcmd.h"
#include "engine/vault/vault.h"
#include "pack/pack.h"

namespace kestrin_cli::packcmd {

namespace json = kestrin::json;
using kestrin::base::IoError;
using kestrin::base::IoKind;

namespace {

constexpr std::size_t kWriteBuffer = std::size_t{4} << 20;
constexpr std::uint64_t kInMemory = kestrin_pack::kMaxGroup;
constexpr std::uint64_t kSlowGroup = std::uint64_t{16} << 20;

// Why a path is left out of an export.
constexpr std::string_view kInLeftOutFolder = "inside a folder that is left out";
constexpr std::string_view kNotFileOrFolder = "not a regular file or a folder";
constexpr std::string_view kNameNotHeld = "a name that an export file cannot hold";
constexpr std::string_view kLetterCase = "differs only in letter case from a path exported";
constexpr std::string_view kUnreadable = "could not be read: ";
constexpr std::string_view kNoVersion = "a version could not be restored: ";

// Names of this system's temporary files, compared with ASCII letters lowered.
bool temporary_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower.starts_with(".kspack-") || lower.starts_with(".kssync-") ||
         lower.starts_with(".ksexport-");
}

// Nanoseconds since the epoch; 0 for a time before it or one too large.
std::int64_t to_ns(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  constexpr std::int64_t kNs = 1'000'000'000;
  if (t.tv_sec > (INT64_MAX - t.tv_nsec) / kNs) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * kNs + t.tv_nsec;
}

std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return to_ns(st.st_mtim);
}

std::int64_t created_now() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return duration_cast<nanoseconds>(since).count();
}

// The comparison text of a folder path: "/" as "\", a leading "\\?\" and
// trailing "\" removed.
std::string comparison_text(const fs::path& p) {
  std::string t = kestrin::base::lossy_utf8(p.native());
  std::ranges::replace(t, '/', '\\');
  if (t.size() > 3 && t.starts_with("\\\\?\\")) t.erase(0, 4);
  while (!t.empty() && t.back() == '\\') t.pop_back();
  return t;
}

// A private folder for restored versions, removed with what it holds when
// the export ends, however it ends: versions of an encrypted vault are
// decrypted in it.
class Spool {
 public:
  static Outcome<Spool> create(const fs::path& parent) {
    for (int attempt = 0;; ++attempt) {
      std::uint8_t r[6];
      kestrin::base::random_bytes(r);
      fs::path dir =
          parent / ("spool-export-" + std::to_string(::getpid()) + "-" + kestrin::base::to_hex(r));
      if (::mkdir(dir.c_str(), 0700) == 0) return Spool(std::move(dir));
      const IoError e = IoError::last();
      if (e.kind != IoKind::AlreadyExists || attempt >= 16) return std::unexpected(Fail::io(e));
    }
  }
  Spool(Spool&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  Spool& operator=(Spool&&) = delete;
  ~Spool() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / "v.tmp"; }

 private:
  explicit Spool(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

struct Counts {
  std::uint64_t versions = 0;
  std::uint64_t skipped = 0;
};

// A saved version's identity: its capture time, moved on by a nanosecond
// while another version of the same name already has it, so that two
// versions captured at the same instant stay two entries.
class Revs {
 public:
  std::int64_t take(std::string_view rel, std::int64_t captured_ns) {
    auto& used = used_[kestrin_pack::name_key(rel)];
    std::int64_t rev = captured_ns;
    while (used.contains(rev)) rev = rev == INT64_MAX ? INT64_MIN : rev + 1;
    used.insert(rev);
    return rev;
  }

 private:
  std::map<std::string, std::set<std::int64_t>> used_;
};

struct Base {
  kestrin::base::Bytes content;
  std::uint64_t entry = 0;
};

Outcome<void> versions_phase(Writer& out, const ExportRequest& request, const fs::path& folder,
                             const std::map<std::string, std::uint64_t>& current,
                             kestrin_pack::Writer& writer, std::optional<std::string>& label,
                             Counts& counts) {
  const fs::path vault_dir_given = moved(request.vault);
  std::error_code ec;
  const fs::path vault_dir = fs::canonical(vault_dir_given, ec);
  if (ec) return std::unexpected(Fail::io(IoError::from_errno(ec.value())));
  auto root = volume_root_for(vault_dir);
  if (!root) return std::unexpected(Fail::vault(root.error()));
  const KeySet key_set(request.keys != nullptr ? *request.keys : KeyOptions{});
  auto vault = kestrin::vault::Vault::open_read_only(vault_dir, *root, key_set.sources());
  if (!vault) return std::unexpected(Fail::vault(vault.error()));

  for (const auto& [path, text] : vault->folder_labels()) {
    if (same_folder(path, folder)) {
      label = text;
      break;
    }
  }
  const fs::path parent = vault_dir.has_parent_path() && vault_dir.parent_path() != vault_dir
                              ? vault_dir.parent_path()
                              : vault_dir;
  auto spool = Spool::create(parent);
  if (!spool) return std::unexpected(spool.error());
  auto files = vault->files();
  if (!files) return std::unexpected(Fail::vault(files.error()));
  // Every file under the exported folder, whichever protected folder
  // captured it (the folder itself, one above it, or one protected before),
  // with the versions of all of them under its path below the folder, in
  // the order the vault lists them.
  std::vector<std::pair<std::string, std::vector<kestrin::index::Revision>>> kept;
  std::map<std::string, std::size_t> kept_at;
  std::string under = folder.native();
  if (!under.ends_with('/')) under.push_back('/');
  for (const auto& f : *files) {
    const std::string& path = f.path.native();
    if (!path.starts_with(under) || path.size() == under.size()) continue;
    std::string rel = kestrin::base::lossy_utf8(std::string_view(path).substr(under.size()));
    auto [at, added] = kept_at.emplace(rel, kept.size());
    if (added) kept.emplace_back(std::move(rel), std::vector<kestrin::index::Revision>{});
    auto& saved = kept[at->second].second;
    for (const auto& r : f.revisions) {
      if (r.state == 1) saved.push_back(r);
    }
  }

  Revs revs;
  const fs::path staged = spool->file();
  std::size_t k = 0;
  for (auto& [rel, saved] : kept) {
    ++k;
    if (!kestrin_pack::safe_rel(rel)) {
      for (std::size_t n = 0; n < saved.size(); ++n) {
        ++counts.skipped;
        say_skipped(out, Skipped{rel, std::string(kNameNotHeld)});
      }
      continue;
    }

    std::ranges::stable_sort(saved, std::ranges::greater{}, &kestrin::index::Revision::captured_ns);

    // The newest version is stored against the file as it was packed; a
    // file that changed on disk since then is no base.
    std::optional<Base> base;
    if (auto it = current.find(rel); it != current.end()) {
      const fs::path on_disk = kestrin_pack::full(folder, rel);
      struct stat st {};
      if (::stat(on_disk.c_str(), &st) == 0 &&
          static_cast<std::uint64_t>(st.st_size) <= kInMemory) {
        auto bytes = kestrin::base::read_file(on_disk, kInMemory);
        if (bytes && kestrin::base::blake3(*bytes).hex() == writer.entries()[it->second].h) {
          base = Base{std::move(*bytes), it->second};
        }
      }
    }

    for (const auto& r : saved) {
      if (auto restored = vault->restore(r.id, staged, true); !restored) {
        ++counts.skipped;
        say_skipped(out, Skipped{rel, std::string(kNoVersion) + restored.error().message()});
        continue;
      }
      const std::int64_t rev = revs.take(rel, r.captured_ns);
      std::error_code size_ec;
      const std::uintmax_t size = fs::file_size(staged, size_ec);
      if (!size_ec && size > kInMemory) {
        auto added = writer.add_file(rel, r.mtime_ns, staged, rev);
        if (!added) return std::unexpected(Fail::pack(added.error()));
        base.reset();
      } else {
        auto bytes = kestrin::base::read_file(staged);
        if (!bytes) return std::unexpected(Fail::io(bytes.error()));
        auto added =
            base ? writer.add_version(rel, r.mtime_ns, *bytes, rev, base->entry, base->content)
                 : writer.add_bytes(rel, r.mtime_ns, *bytes, rev);
        if (!added) return std::unexpected(Fail::pack(added.error()));
        base = Base{std::move(*bytes), *added};
      }
      ::unlink(staged.c_str());
      ++counts.versions;
    }
    if ((k - 1) % 20 == 0 || k == kept.size()) progress(out, "versions", k, kept.size());
  }
  return {};
}

Outcome<json::Object> export_folder(Writer& out, const ExportRequest& request,
                                    const fs::path& folder, Walked walked,
                                    kestrin::base::TempFile& temp) {
  const std::vector<WalkEntry>& entries = walked.entries;
  kestrin_pack::Options options;
  options.kind = "folder";
  options.app = std::string(kApp);
  options.level = request.fast ? 3 : 19;
  // At the slow level, groups of 16 MiB are compressed one per core, each
  // on its own: what is in flight stays a few hundred MiB, where 64 MiB
  // groups split among the cores took over a GiB.
  options.chunk_size = request.fast ? kestrin_pack::kMaxGroup : kSlowGroup;
  if (request.password) options.password = kestrin::base::SecretString(*request.password);
  // The writer reads back each group from the file as it goes on.
  auto written = kestrin_pack::FdInput::open(temp.path());
  if (!written) return std::unexpected(Fail::io(written.error()));
  options.read_back = std::move(*written);
  kestrin_pack::FdSink sink(temp.fd(), kWriteBuffer);
  auto writer = kestrin_pack::Writer::create(sink, std::move(options));
  if (!writer) return std::unexpected(Fail::pack(writer.error()));

  Counts counts;
  counts.skipped = walked.skipped.size();
  for (const Skipped& s : walked.skipped) say_skipped(out, s);
  // The entry of each file packed, by path: only the versions need it.
  std::map<std::string, std::uint64_t> current;
  const std::vector<std::size_t> order = pack_order(entries);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const WalkEntry& e = entries[order[i]];
    const std::int64_t mtime = mtime_of(e.path);
    auto added = e.dir ? writer->add_dir(e.rel, mtime)
                       : writer->add_file(e.rel, mtime, e.path, std::nullopt);
    if (added) {
      if (!e.dir && request.versions) current.emplace(e.rel, *added);
    } else if (added.error().kind() == kestrin_pack::Error::Io ||
               added.error().kind() == kestrin_pack::Error::Damaged) {
      ++counts.skipped;
      say_skipped(out, Skipped{e.rel, std::string(kUnreadable) + added.error().message()});
    } else {
      return std::unexpected(Fail::pack(added.error()));
    }
    if (i % 50 == 0 || i + 1 == entries.size()) progress(out, "files", i + 1, entries.size());
  }
  // The paths found are not needed any more: their memory goes before the
  // versions and the index take theirs.
  walked = Walked();
  if (request.after_files) request.after_files();

  std::optional<std::string> label;
  if (request.versions) {
    if (auto r = versions_phase(out, request, folder, current, *writer, label, counts); !r) {
      return std::unexpected(r.error());
    }
  }
  // What the versions needed is given up before the index is made.
  current = {};

  json::Value folder_name = folder.has_filename()
                                ? json::Value(kestrin::base::lossy_utf8(folder.filename().native()))
                                : json::Value("");
  json::Object settings{{"folder_name", std::move(folder_name)},
                        {"label", label ? json::Value(*label) : json::Value(nullptr)},
                        {"versions", request.versions}};
  auto summary = writer->finish(created_now(), std::move(settings));
  if (!summary) return std::unexpected(Fail::pack(summary.error()));
  // The file goes to the device while it is read back: the check reads what
  // was written, which the sync does not change, and both must succeed.
  const int fd = temp.fd();
  auto sync = [fd] { return kestrin::base::sync_fd(fd); };
  std::future<std::expected<void, IoError>> synced;
  try {
    synced = std::async(std::launch::async, sync);
  } catch (const std::system_error&) {
    std::promise<std::expected<void, IoError>> now;
    now.set_value(sync());
    synced = now.get_future();
  }
  const std::uint64_t expected = summary->files + summary->folders;
  progress(out, "check", 0, expected);
  const AlreadyRead already{writer->records(), writer->entries(), summary->checked};
  auto checked = read_back(temp.path(), request.password, expected, already);
  if (auto r = synced.get(); !r) return std::unexpected(Fail::io(r.error()));
  temp.close();
  if (!checked) return std::unexpected(checked.error());
  return json::Object{{"files", summary->files},     {"folders", summary->folders},
                      {"versions", counts.versions}, {"duplicates", summary->same},
                      {"deltas", summary->deltas},   {"bytes_in", summary->bytes},
                      {"bytes_out", summary->size},  {"skipped", counts.skipped}};
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
  return comparison_text(a) == comparison_text(b);
}

std::vector<std::size_t> pack_order(const std::vector<WalkEntry>& entries) {
  auto extension = [](std::string_view rel) {
    const std::string_view name = rel.substr(rel.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    std::string ext(dot == std::string_view::npos || dot == 0 ? std::string_view()
                                                              : name.substr(dot + 1));
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return ext;
  };
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const WalkEntry& e : entries) keys.push_back(e.dir ? std::string() : extension(e.rel));
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (entries[a].dir != entries[b].dir) return entries[a].dir;
    if (entries[a].dir) return false;
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return entries[a].rel < entries[b].rel;
  });
  return order;
}

Outcome<Walked> walk(const fs::path& folder) {
  // Everything below the folder but links and temporary files, by raw
  // relative path.
  struct Found {
    std::string rel;
    std::string path;
    enum Kind : std::uint8_t { Dir, File, Other } kind;
  };
  std::vector<Found> found;
  std::vector<std::pair<fs::path, std::string>> stack{{folder, std::string()}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(Fail::io(IoError::from_errno(ec.value())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().native();
      if (temporary_name(name)) continue;
      const fs::file_status st = entry.symlink_status(ec);
      if (ec) return std::unexpected(Fail::io(IoError::from_errno(ec.value())));
      if (fs::is_symlink(st)) continue;
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (fs::is_directory(st)) {
        found.push_back(Found{rel, entry.path().native(), Found::Dir});
        stack.emplace_back(entry.path(), std::move(rel));
      } else {
        found.push_back(Found{std::move(rel), entry.path().native(),
                              fs::is_regular_file(st) ? Found::File : Found::Other});
      }
    }
    if (ec) return std::unexpected(Fail::io(IoError::from_errno(ec.value())));
  }
  // In path order a folder comes before everything beneath it.
  std::ranges::sort(found, [](const Found& a, const Found& b) { return a.rel < b.rel; });

  Walked out;
  std::unordered_set<std::string> left_out;  // folders, by raw relative path
  std::unordered_set<std::string> names;     // what the export file compares
  for (Found& f : found) {
    const std::size_t slash = f.rel.rfind('/');
    std::string_view reason;
    if (slash != std::string::npos && left_out.contains(f.rel.substr(0, slash))) {
      reason = kInLeftOutFolder;
    } else if (f.kind == Found::Other) {
      reason = kNotFileOrFolder;
    } else if (!kestrin_pack::safe_rel(f.rel)) {
      reason = kNameNotHeld;
    } else if (!names.insert(kestrin_pack::name_key(f.rel)).second) {
      reason = kLetterCase;
    }
    if (!reason.empty()) {
      if (f.kind == Found::Dir) left_out.insert(f.rel);
      out.skipped.push_back(Skipped{kestrin::base::lossy_utf8(f.rel), std::string(reason)});
      continue;
    }
    out.entries.push_back(WalkEntry{std::move(f.rel), std::move(f.path), f.kind == Found::Dir});
  }
  std::ranges::stable_sort(out.entries,
                           [](const WalkEntry& a, const WalkEntry& b) { return a.dir > b.dir; });
  return out;
}

void say_skipped(Writer& out, const Skipped& s) {
  say(out, json::Object{{"skipped", json::Object{{"path", s.path}, {"reason", s.reason}}}});
}

Outcome<json::Object> export_command(Writer& out, const ExportRequest& request) {
  bound_freed_memory();
  std::error_code ec;
  const fs::path folder = fs::canonical(request.folder, ec);
  if (ec) return std::unexpected(Fail::io(IoError::from_errno(ec.value())));
  auto entries = walk(folder);
  if (!entries) return std::unexpected(entries.error());
  auto temp = atomic_target(request.target, request.replace);
  if (!temp) return std::unexpected(temp.error());
  // On any failure the temporary file goes with `temp`.
  auto result = export_folder(out, request, folder, std::move(*entries), *temp);
  if (!result) return result;
  if (auto r = publish(*temp, request.target, request.replace); !r) {
    return std::unexpected(r.error());
  }
  return result;
}

}  // namespace kestrin_cli::packcmd
