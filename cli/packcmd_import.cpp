// `import`: an export file back into a folder, every file checked against
// its size and BLAKE3 before it takes its place; saved versions on request
// as dated files in a versions folder beside the target.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/random.h"
#include "base/time.h"
#include "base/utf8.h"
#include "cli/packcmd.h"
#include "pack/pack.h"

namespace kestrin_cli::packcmd {

namespace json = kestrin::json;
using kestrin::base::ByteView;
using kestrin::base::IoError;
using kestrin::base::IoKind;

namespace {

constexpr std::int64_t kNs = 1'000'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string stamp(std::int64_t rev_ns, bool precise) {
  const std::int64_t secs = floor_div(rev_ns, kNs);
  std::string out = kestrin::base::stamp_text(secs);
  if (precise) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(rev_ns - secs * kNs));
    out += buf;
  }
  return out;
}

// The path of a saved version inside the versions folder.
std::string version_path(std::string_view p, std::int64_t rev, bool precise) {
  const std::size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  const std::string file = version_name(name, rev, precise);
  if (slash == std::string_view::npos) return file;
  return std::string(p.substr(0, slash + 1)) + file;
}

using NameDigest = std::array<std::uint8_t, 16>;

NameDigest name_digest(std::string_view path) {
  const auto digest = kestrin::base::blake3(kestrin_pack::name_key(path));
  NameDigest out{};
  std::copy_n(digest.bytes.begin(), out.size(), out.begin());
  return out;
}

// Version file paths for the saved versions of an export. Versions that
// would share a name (captured in the same second) are all named with the
// nanoseconds of their time, so each gets a file of its own, and the same
// one on every import of the file. What is held is a 16-byte digest of each
// version's plain name, whatever the names.
class VersionPaths {
 public:
  kestrin_pack::Result<void> load(kestrin_pack::Reader& reader) {
    for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
      auto e = reader.entry(i);
      if (!e) return std::unexpected(e.error());
      if (e->rev) plain_.push_back(name_digest(version_path(e->p, *e->rev, false)));
    }
    std::sort(plain_.begin(), plain_.end());
    return {};
  }
  std::string of(const kestrin_pack::Entry& e) const {
    std::string plain = version_path(e.p, *e.rev, false);
    const auto [from, to] = std::equal_range(plain_.begin(), plain_.end(), name_digest(plain));
    return to - from > 1 ? version_path(e.p, *e.rev, true) : plain;
  }

 private:
  std::vector<NameDigest> plain_;
};

kestrin_pack::Error already_there() {
  return kestrin_pack::Error::io(
      IoError::custom(IoKind::AlreadyExists, std::string(kestrin_pack::kAlreadyThere)));
}

using kestrin::base::UniqueFd;
using Folder = std::shared_ptr<const UniqueFd>;

kestrin_pack::Error crosses_link() {
  return kestrin_pack::Error::refused(kestrin_pack::reason::kCrossesLink);
}

// The folders below one root that an import writes into, each reached
// component by component from the root without following a link, and made
// where missing. A link on the way, planted before or during the import,
// is refused rather than followed out of the root.
class Folders {
 public:
  explicit Folders(UniqueFd root) : root_(std::make_shared<UniqueFd>(std::move(root))) {}

  // The folder `rel` below the root (components joined by "/"; empty for
  // the root itself).
  kestrin_pack::Result<Folder> open(std::string_view rel) {
    using kestrin_pack::Error;
    if (rel.empty()) return root_;
    if (auto it = open_.find(std::string(rel)); it != open_.end()) return it->second;
    Folder at = root_;
    std::size_t start = 0;
    while (start < rel.size()) {
      std::size_t end = rel.find('/', start);
      if (end == std::string_view::npos) end = rel.size();
      const std::string name(rel.substr(start, end - start));
      start = end + 1;
      int fd = ::openat(at->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(at->get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
          return std::unexpected(Error::io(IoError::last()));
        }
        fd = ::openat(at->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        const IoError e = IoError::last();
        struct stat st {};
        if (::fstatat(at->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          return std::unexpected(crosses_link());
        }
        return std::unexpected(Error::io(e));
      }
      at = std::make_shared<UniqueFd>(fd);
    }
    open_.emplace(std::string(rel), at);
    return at;
  }

  std::size_t held() const { return open_.size(); }
  // Closes the folders kept open for the files of one batch.
  void release() { open_.clear(); }

 private:
  Folder root_;
  std::unordered_map<std::string, Folder> open_;
};

// The folder part of an entry path ("" at the top) and its last name.
std::pair<std::string_view, std::string_view> split_last(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), p};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

// One file of the import on its way: produced into a fresh temporary file
// beside its destination and given its modification time (on a worker
// thread), synced with the other files of its batch, then moved into place
// in entry order. Both names are taken in the folder it was opened for.
class FileJob final : public kestrin_pack::Sink {
 public:
  FileJob(Folder folder, std::string name, std::int64_t mtime)
      : folder_(std::move(folder)), name_(std::move(name)), mtime_(mtime) {}
  FileJob(const FileJob&) = delete;
  FileJob& operator=(const FileJob&) = delete;
  ~FileJob() override {
    fd_.reset();
    if (!temp_.empty()) (void)::unlinkat(folder_->get(), temp_.c_str(), 0);
  }

  std::expected<void, IoError> write(ByteView data) override {
    if (auto r = open(); !r) return r;
    return kestrin::base::write_all(fd_.get(), data);
  }

  // After the content checked out: the time, and the device asked to start
  // writing it.
  kestrin_pack::Result<void> written() {
    using kestrin_pack::Error;
    if (auto r = open(); !r) return std::unexpected(Error::io(r.error()));
    if (mtime_ >= 0) {
      const timespec times[2] = {
          {0, UTIME_OMIT}, {static_cast<time_t>(mtime_ / kNs), static_cast<long>(mtime_ % kNs)}};
      (void)::futimens(fd_.get(), times);
    }
    kestrin::base::start_writeback(fd_.get());
    return {};
  }

  // Waits until the file is on the device, and closes it.
  kestrin_pack::Result<void> sync() {
    if (auto r = kestrin::base::sync_fd(fd_.get()); !r) {
      return std::unexpected(kestrin_pack::Error::io(r.error()));
    }
    fd_.reset();
    return {};
  }

  // The synced file onto its name: replacing what is there (a link there is
  // replaced, never followed), or never overwriting anything that appeared
  // meanwhile.
  kestrin_pack::Result<void> move_into_place(bool replace) {
    using kestrin_pack::Error;
    const int dir = folder_->get();
    if (replace) {
      if (::renameat(dir, temp_.c_str(), dir, name_.c_str()) != 0) {
        return std::unexpected(Error::io(IoError::last()));
      }
    } else if (::renameat2(dir, temp_.c_str(), dir, name_.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err == EINVAL || err == ENOSYS) {
        // No such rename here: a hard link never replaces either.
        err = ::linkat(dir, temp_.c_str(), dir, name_.c_str(), 0) == 0 ? 0 : errno;
        if (err == 0) (void)::unlinkat(dir, temp_.c_str(), 0);
      }
      if (err == EEXIST) return std::unexpected(already_there());
      if (err != 0) return std::unexpected(Error::io(IoError::from_errno(err)));
    }
    temp_.clear();
    return {};
  }

 private:
  std::expected<void, IoError> open() {
    if (fd_) return {};
    // A name nobody can guess, created only when nothing is there.
    for (int attempt = 0;; ++attempt) {
      std::uint8_t r[6];
      kestrin::base::random_bytes(r);
      std::string name = ".kspack-" + kestrin::base::to_hex(r) + ".tmp";
      const int fd = ::openat(folder_->get(), name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_.reset(fd);
        temp_ = std::move(name);
        return {};
      }
      const IoError e = IoError::last();
      if (e.kind != IoKind::AlreadyExists || attempt >= 16) return std::unexpected(e);
    }
  }

  Folder folder_;
  std::string name_;
  std::int64_t mtime_;
  UniqueFd fd_;
  std::string temp_;  // the temporary file's name while it is there
};

constexpr std::size_t kNoJob = SIZE_MAX;

// Syncs the files whose content checked out, side by side; a failure
// becomes the file's outcome.
void sync_all(std::vector<std::unique_ptr<FileJob>>& files,
              std::vector<kestrin_pack::Result<void>>& results, unsigned threads) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t j = next.fetch_add(1); j < files.size(); j = next.fetch_add(1)) {
      if (results[j]) results[j] = files[j]->sync();
    }
  };
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads && t < files.size(); ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread syncs the rest
    }
  }
  work();
}
// A batch of the import holds at most this many files or bytes; its files
// stay open until they are synced.
constexpr std::size_t kBatchFiles = 4096;
constexpr std::uint64_t kBatchBytes = std::uint64_t{1} << 30;
// Entries looked at per batch, the ones that write nothing included.
constexpr std::size_t kBatchEntries = 65536;

// How many files a batch may hold open: the process's limit on open files,
// raised towards its ceiling when that is needed, less a margin.
std::size_t batch_files() {
  constexpr rlim_t kMargin = 256;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 64;
  if (lim.rlim_cur < kBatchFiles + kMargin && lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, kBatchFiles + kMargin);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return kBatchFiles;
  return std::clamp<std::size_t>(lim.rlim_cur > kMargin * 2 ? lim.rlim_cur - kMargin : 64, 16,
                                 kBatchFiles);
}

// Whether `target`, or a folder above it, is a file still on its way.
bool clashes(const std::unordered_set<std::string>& pending, const fs::path& target) {
  for (fs::path p = target; !p.empty(); p = p.parent_path()) {
    if (pending.contains(p.native())) return true;
    if (p == p.parent_path()) break;
  }
  return false;
}

// {"failed": {"path", "rev" (saved versions only), "reason"}}.
void say_failed(Writer& out, const kestrin_pack::Entry& e, const kestrin_pack::Error& err) {
  json::Object item{{"path", e.p}};
  if (e.rev) item.push_back(json::Member{"rev", *e.rev});
  item.push_back(json::Member{"reason", err.message()});
  say(out, json::Object{{"failed", std::move(item)}});
}

// What became of one entry of the import.
struct Outcome1 {
  enum Kind : std::uint8_t { Nothing, Folder, File, Version } kind = Nothing;
  kestrin_pack::Result<void> result;
};

// An export file may declare far more than it holds: before anything is
// written, what it declares for the files this import writes must fit in
// the free space of the target's volume.
Outcome<void> room_for(kestrin_pack::Reader& reader, const ImportRequest& request) {
  std::uint64_t declared = 0;
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    auto e = reader.entry(i);
    if (!e) return std::unexpected(Fail::pack(e.error()));
    if (e->dir || (e->rev && !request.versions_folder)) continue;
    declared = kestrin::base::saturating_add(declared, e->s);
  }
  if (declared == 0) return {};
  // The target or, when it is not there yet, the nearest folder above it.
  fs::path at = request.folder.empty() ? fs::path(".") : request.folder;
  struct statvfs vfs {};
  while (::statvfs(at.c_str(), &vfs) != 0) {
    if (errno != ENOENT || at == "." || !at.has_relative_path()) return {};
    at = at.parent_path();
    if (at.empty()) at = ".";
  }
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (declared <= free) return {};
  return std::unexpected(Fail{"the files of this export take " + std::to_string(declared) +
                                  " bytes, and the target has " + std::to_string(free) +
                                  " bytes free",
                              "disk_full"});
}

}  // namespace

std::string version_name(std::string_view name, std::int64_t rev_ns, bool precise) {
  const std::size_t dot = name.rfind('.');
  const bool split = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = split ? name.substr(0, dot) : name;
  const std::string_view ext = split ? name.substr(dot) : std::string_view();
  return std::string(stem) + " (" + stamp(rev_ns, precise) + ")" + std::string(ext);
}

fs::path versions_folder(const fs::path& target) {
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  const std::string name = trimmed.filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return target / "Kestrin (versions)";
  }
  return trimmed.parent_path() / (kestrin::base::lossy_utf8(name) + " (versions)");
}

Outcome<json::Object> import(Writer& out, const ImportRequest& request) {
  using kestrin_pack::Error;
  auto input = kestrin_pack::FdInput::open(request.file);
  if (!input) return std::unexpected(Fail::io(input.error()));
  // The entries are kept in a temporary file, not in memory: an export may
  // list millions of them in a few megabytes.
  std::error_code tmp_ec;
  fs::path spill = fs::temp_directory_path(tmp_ec);
  if (tmp_ec) spill = "/tmp";
  auto reader = kestrin_pack::Reader::open_spilled(std::move(*input), request.password, spill);
  if (!reader) return std::unexpected(Fail::pack(reader.error()));
  if (reader->index().kind != "folder") {
    return std::unexpected(Fail{"this file is not a folder export", "wrong_kind"});
  }
  if (auto r = room_for(*reader, request); !r) return std::unexpected(r.error());
  // A password given for a file that has none protects nothing: said once,
  // so that nobody believes the file was sealed.
  if (request.password && !reader->sealed()) {
    say(out, json::Object{{"note", "this file is not sealed: the password was not used"}});
  }
  std::error_code ec;
  fs::create_directories(request.folder, ec);
  if (ec) return std::unexpected(Fail::io(IoError::from_errno(ec.value())));
  // The target as the command was given it; everything below it is reached
  // without following links.
  auto root = kestrin::base::open_fd(request.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root) return std::unexpected(Fail::io(root.error()));
  Folders target_folders(std::move(*root));
  const fs::path versions_dir = versions_folder(request.folder);
  VersionPaths names;
  if (request.versions_folder) {
    if (auto r = names.load(*reader); !r) return std::unexpected(Fail::pack(r.error()));
  }
  // The versions folder is reached from its parent, its own name included.
  std::optional<Folders> version_folders;
  const std::string versions_name = versions_dir.filename().native();
  auto versions_root = [&]() -> kestrin_pack::Result<Folders*> {
    if (!version_folders) {
      const fs::path parent = versions_dir.has_parent_path() ? versions_dir.parent_path() : ".";
      auto fd = kestrin::base::open_fd(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (!fd) return std::unexpected(Error::io(fd.error()));
      version_folders.emplace(std::move(*fd));
    }
    return &*version_folders;
  };

  std::uint64_t written = 0;
  std::uint64_t kept = 0;
  std::uint64_t versions = 0;
  std::uint64_t failed = 0;
  const std::uint64_t count = reader->entry_count();
  const unsigned threads = work_threads();
  const std::size_t most_files = batch_files();

  // Entries go in batches. Folders, the look for what is already there and
  // the final moves happen in entry order on this thread; the files of a
  // batch are produced, checked and synced side by side meanwhile. A batch
  // ends before an entry whose path lies at or under a file still pending,
  // so every entry meets the folder as the entries before it left it.
  std::uint64_t i = 0;
  while (i < count) {
    const std::uint64_t first = i;
    std::vector<Outcome1> outcomes;
    std::vector<kestrin_pack::Entry> entries;
    std::vector<std::size_t> job_of;
    std::vector<std::unique_ptr<FileJob>> files;
    std::vector<kestrin_pack::Reader::Job> jobs;
    std::unordered_set<std::string> pending;
    std::uint64_t bytes = 0;
    for (; i < count && outcomes.size() < kBatchEntries; ++i) {
      auto read = reader->entry(i);
      if (!read) return std::unexpected(Fail::pack(read.error()));
      Outcome1 o;
      std::size_t job = kNoJob;
      if (read->rev && !request.versions_folder) {
        outcomes.push_back(std::move(o));
        entries.push_back(kestrin_pack::Entry{});
        job_of.push_back(job);
        continue;
      }
      const std::string version = read->rev ? names.of(*read) : std::string();
      const fs::path target = read->rev ? kestrin_pack::full(versions_dir, version)
                                        : kestrin_pack::full(request.folder, read->p);
      if (!jobs.empty() &&
          (jobs.size() >= most_files || bytes >= kBatchBytes || clashes(pending, target))) {
        break;
      }
      entries.push_back(std::move(*read));
      const kestrin_pack::Entry& e = entries.back();
      const std::size_t held =
          target_folders.held() + (version_folders ? version_folders->held() : 0);
      if (!jobs.empty() && jobs.size() + held >= most_files) {
        entries.pop_back();
        break;
      }
      if (e.dir && !e.rev) {
        o.kind = Outcome1::Folder;
        if (auto r = target_folders.open(e.p); !r) o.result = std::unexpected(r.error());
      } else {
        o.kind = e.rev ? Outcome1::Version : Outcome1::File;
        kestrin_pack::Result<Folder> folder = std::unexpected(crosses_link());
        std::string_view name;
        if (e.rev) {
          const auto [in, last] = split_last(version);
          name = last;
          if (auto from = versions_root(); !from) {
            folder = std::unexpected(from.error());
          } else {
            folder =
                (*from)->open(in.empty() ? versions_name : versions_name + "/" + std::string(in));
          }
        } else {
          const auto [in, last] = split_last(e.p);
          name = last;
          folder = target_folders.open(in);
        }
        const std::string last(name);
        struct stat st {};
        if (!folder) {
          o.result = std::unexpected(folder.error());
        } else if (e.rev && ::fstatat((*folder)->get(), last.c_str(), &st, 0) == 0) {
          // A version already there under its name counts as present.
        } else if (!e.rev && !request.overwrite &&
                   ::fstatat((*folder)->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          o.result = std::unexpected(already_there());
        } else {
          job = jobs.size();
          files.push_back(std::make_unique<FileJob>(*folder, last, e.m));
          FileJob* file = files.back().get();
          jobs.push_back(kestrin_pack::Reader::Job{i, file, [file] { return file->written(); }});
          pending.insert(target.native());
          bytes += e.s;
        }
      }
      outcomes.push_back(std::move(o));
      job_of.push_back(job);
    }

    auto results = reader->read_many(jobs, threads);
    sync_all(files, results, threads);

    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      const std::uint64_t n = first + k;
      Outcome1& o = outcomes[k];
      if (const std::size_t j = job_of[k]; j != kNoJob) {
        o.result = results[j];
        if (o.result)
          o.result = files[j]->move_into_place(o.kind == Outcome1::Version || request.overwrite);
        files[j].reset();
      }
      if (o.result) {
        if (o.kind == Outcome1::File) ++written;
        if (o.kind == Outcome1::Version) ++versions;
      } else {
        const Error& err = o.result.error();
        // Temporary files of the rest of the batch go with `files`.
        if (err.kind() == Error::WrongPassword) return std::unexpected(Fail::pack(err));
        if (err.kind() == Error::Io && err.io_error().kind == IoKind::AlreadyExists) {
          ++kept;
        } else {
          ++failed;
          say_failed(out, entries[k], err);
        }
      }
      if (n % 50 == 0 || n + 1 == count) progress(out, "import", n + 1, count);
    }
    target_folders.release();
    if (version_folders) version_folders->release();
  }
  return json::Object{
      {"written", written}, {"kept", kept}, {"versions", versions}, {"failed", failed}};
}

}  // namespace kestrin_cli::packcmd
