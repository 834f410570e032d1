/*
 * Serves the object operations from a folder of the local file system, such as a mounted share.
 * Keys are paths separated by "/" that path() places below root_, and failed system calls become
 * ClientError values through io_error. write and create_folder both rely on make_folders, which
 * refuses to work without an existing root. Files are written under a temporary prefix that list
 * skips, so unfinished ones do not appear as entries.
 */
#include "remote/targets/object/local_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file.h"

namespace kestrin_remote::object {

namespace {

namespace fs = std::filesystem;
namespace base = kestrin::base;

// ENOTDIR, where a parent in the path is not a folder, is folded into ENOENT so that both read as
// a missing object. Other codes keep their errno, from which storage_code can tell, for example, a
// full disk.
ClientError io_error(int code) {
  ClientError e;
  e.os_error = code;
  if (code == ENOENT || code == ENOTDIR) {
    e.kind = ClientError::Kind::not_found;
    e.os_error = ENOENT;
  } else if (code == EACCES || code == EPERM) {
    e.kind = ClientError::Kind::denied;
  }
  return e;
}

ClientError io_error(const base::IoError& e) { return io_error(e.os_code); }

class LocalClient : public ObjectClient {
 public:
  explicit LocalClient(fs::path root) : root_(std::move(root)) {}

  ClientResult<std::uint64_t> stat(const std::string& key, const Cancel&) override {
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link fails the plain-file test below even when
    // it points to a file.
    if (::lstat(path(key).c_str(), &st) != 0) return std::unexpected(io_error(errno));
    // Only a plain file is an object.
    if (!S_ISREG(st.st_mode)) return std::unexpected(ClientError::of(ClientError::Kind::not_found));
    return static_cast<std::uint64_t>(st.st_size);
  }

  ClientResult<Bytes> read(const std::string& key, std::uint64_t length, const Cancel&) override {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, in line
    // with stat.
    auto fd = base::open_fd(path(key), O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::unexpected(io_error(fd.error()));
    Bytes out;
    constexpr std::size_t kPiece = 1 << 20;
    // Grows the buffer by at most 1 MiB a round, so a length far beyond the file's size does not
    // reserve all of it. A short piece is taken as the end: for a 1.5 MiB file and a length of 3
    // MiB, the second round gets half a piece and the loop stops, returning 1.5 MiB without an
    // error.
    while (out.size() < length) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - out.size()));
      const std::size_t at = out.size();
      out.resize(at + want);
      auto got = base::read_full(fd->get(), std::span<std::uint8_t>(out.data() + at, want));
      if (!got) return std::unexpected(io_error(got.error()));
      out.resize(at + *got);
      if (*got < want) break;
    }
    return out;
  }

  ClientResult<void> write(const std::string& key, const Bytes& bytes, const Cancel&) override {
    const fs::path target = path(key);
    const auto slash = key.rfind('/');
    // Key "a/b/c" needs folder "a/b"; a key without "/" passes an empty name, which checks just
    // the root.
    if (auto made = make_folders(slash == std::string::npos ? std::string() : key.substr(0, slash));
        !made) {
      return made;
    }
    base::WriteOptions options;
    options.mode = 0600;
    options.temp_prefix = kLocalTempPrefix;
    auto w = base::replace_file(target, base::ByteView(bytes.data(), bytes.size()), options);
    if (!w) return std::unexpected(io_error(w.error()));
    return {};
  }

  bool can_create_folders() const override { return true; }

  ClientResult<void> create_folder(const std::string& folder, const Cancel&) override {
    return make_folders(folder);
  }

  // folder must be empty for the root or end in "/", because names are appended to it directly:
  // "a/" and "b" give "a/b".
  ListResult list(const std::string& folder, const EntrySink& sink, const Cancel& cancel) override {
    // Depth first over open folders, bounded by the file system's own depth.
    std::vector<std::string> pending{folder};
    // Stays false only until the first folder opens, so in_stream separates a listing that could
    // not start from one that broke off later.
    bool started = false;
    while (!pending.empty()) {
      if (cancel.load()) return std::unexpected(ClientError{});
      const std::string rel = std::move(pending.back());
      pending.pop_back();
      DIR* dir = ::opendir(path(rel).c_str());
      if (dir == nullptr) {
        auto e = io_error(errno);
        e.in_stream = started;
        return std::unexpected(e);
      }
      started = true;
      // Entries are gathered first and passed on after closedir, so no folder is held open while
      // the sink runs.
      std::vector<Entry> entries;
      errno = 0;
      while (const dirent* d = ::readdir(dir)) {
        const std::string_view name(d->d_name);
        if (name == "." || name == ".." || name.starts_with(kLocalTempPrefix)) continue;
        Entry entry;
        entry.path = rel + std::string(name);
        struct stat st {};
        // Links are not followed, so a link to a folder is not descended into and cannot lead the
        // walk in a circle.
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed while listed
          // Saved before closedir, which may overwrite errno.
          const int code = errno;
          ::closedir(dir);
          auto e = io_error(code);
          e.in_stream = true;
          return std::unexpected(e);
        }
        if (S_ISREG(st.st_mode)) {
          entry.type = Entry::Type::file;
        } else if (S_ISDIR(st.st_mode)) {
          entry.type = Entry::Type::folder;
        }
        entries.push_back(std::move(entry));
        errno = 0;
      }
      const int read_error = errno;
      ::closedir(dir);
      if (read_error != 0) {
        auto e = io_error(read_error);
        e.in_stream = true;
        return std::unexpected(e);
      }
      for (auto& entry : entries) {
        if (entry.type == Entry::Type::folder) pending.push_back(entry.path + "/");
        if (auto taken = sink(std::move(entry)); !taken) return std::unexpected(taken.error());
      }
    }
    return {};
  }

  ClientResult<void> remove(const std::string& key, const Cancel&) override {
    // An object that is already gone counts as removed, so a repeated remove succeeds.
    if (::unlink(path(key).c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(io_error(errno));
    }
    return {};
  }

 private:
  // A path below the root; `rel` is a checked key or a folder of one, and is
  // appended as text so that nothing in it can replace the root.
  fs::path path(const std::string& rel) const {
    return rel.empty() ? root_ : fs::path(root_.string() + "/" + rel);
  }

  // The folder `rel` below the root and every missing one between them,
  // private to the owner. The root itself is never made, nor anything above
  // it: a root that is not there (a disk that is not mounted) fails with
  // not_found instead of filling the folder it would be mounted on.
  ClientResult<void> make_folders(const std::string& rel) const {
    struct stat st {};
    // stat follows links here, so a link to a folder is accepted as the folder.
    if (::stat(path(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    if (::stat(root_.c_str(), &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(ENOTDIR));
    std::string walked;
    std::string_view rest = rel;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // Skips empty parts: "a//b/" makes "a" and then "a/b".
      if (part.empty()) continue;
      walked += walked.empty() ? "" : "/";
      walked += part;
      // EEXIST is expected, both for levels that were there before and for one that another writer
      // makes at the same moment.
      if (::mkdir(path(walked).c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(io_error(errno));
      }
    }
    return {};
  }

  fs::path root_;
};

}  // namespace

std::shared_ptr<ObjectClient> local_client(std::filesystem::path root) {
  return std::make_shared<LocalClient>(std::move(root));
}

}  // namespace kestrin_remote::object
