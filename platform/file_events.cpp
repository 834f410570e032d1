#include "platform/file_events.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/file.h"

namespace kestrin::platform::file_events {

namespace {

using base::IoError;
using base::UniqueFd;

// What every folder is registered for. Reads and opens are left out: they
// change nothing. Unlinked files still open for writing report nothing more.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// `p` is `dir` or lies below it, compared by whole components.
bool under(const fs::path& p, const fs::path& dir) {
  auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  if (d == dir.end()) return true;
  // A trailing separator of `dir` shows as one empty last component.
  return std::next(d) == dir.end() && d->empty();
}

bool is_dir_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Inotify final : public ChangeSource {
 public:
  Inotify(UniqueFd fd, UniqueFd wake, Callback callback)
      : fd_(std::move(fd)), wake_(std::move(wake)), callback_(std::move(callback)) {}

  ~Inotify() override {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
    if (thread_.joinable()) thread_.join();
  }

  std::expected<void, IoError> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return std::unexpected(IoError::custom(
          base::IoKind::Other,
          "thread_start_failed: the system would not start a thread for the file events"));
    }
    return {};
  }

  std::expected<void, IoError> watch(const fs::path& folder) override {
    std::optional<std::string> trouble;
    {
      std::lock_guard lock(mu_);
      // The watched folder itself may be reached through a link; nothing
      // below it is.
      const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kFolderMask & ~IN_DONT_FOLLOW);
      if (wd < 0) return std::unexpected(IoError::last().context(folder.native()));
      remember(wd, folder);
      roots_.insert(folder);
      trouble = add_below(folder);
    }
    if (trouble) callback_(WatchError{*trouble, std::nullopt});
    return {};
  }

  std::expected<void, IoError> unwatch(const fs::path& folder) override {
    std::lock_guard lock(mu_);
    if (roots_.erase(folder) == 0) {
      return std::unexpected(IoError::custom(base::IoKind::NotFound, "not watched"));
    }
    drop_subtree(folder);
    return {};
  }

 private:
  void remember(int wd, const fs::path& folder) {
    if (auto old = paths_.find(wd); old != paths_.end() && old->second != folder) {
      wds_.erase(old->second);
    }
    paths_[wd] = folder;
    wds_[folder] = wd;
  }

  // Registers every folder below `top` (not `top` itself), never following a
  // link. Answers the first failure, if any; the walk goes on past a folder
  // that cannot be listed but stops at the watch limit.
  std::optional<std::string> add_below(const fs::path& top) {
    std::optional<std::string> trouble;
    std::vector<fs::path> stack{top};
    while (!stack.empty()) {
      const fs::path dir = std::move(stack.back());
      stack.pop_back();
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) {
        if (errno != ENOENT && !trouble) {
          trouble = "cannot list " + dir.native() + ": " + IoError::last().text;
        }
        continue;
      }
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        fs::path child = dir / name;
        if (e->d_type == DT_UNKNOWN ? !is_dir_nofollow(child) : e->d_type != DT_DIR) continue;
        const int wd = ::inotify_add_watch(fd_.get(), child.c_str(), kFolderMask);
        if (wd < 0) {
          const int code = errno;
          if (code == ENOENT || code == ENOTDIR) continue;  // gone meanwhile, or now a link
          if (!trouble) {
            trouble = "cannot watch " + child.native() + ": " + IoError::from_errno(code).text;
          }
          if (code == ENOSPC || code == ENOMEM) {
            ::closedir(d);
            return trouble;
          }
          continue;
        }
        remember(wd, child);
        stack.push_back(std::move(child));
      }
      ::closedir(d);
    }
    return trouble;
  }

  // Forgets the watches of `dir` and of every folder below it, and tells the
  // kernel to drop them.
  void drop_subtree(const fs::path& dir) {
    for (auto it = wds_.lower_bound(dir); it != wds_.end() && under(it->first, dir);) {
      ::inotify_rm_watch(fd_.get(), it->second);
      paths_.erase(it->second);
      it = wds_.erase(it);
    }
  }

  // The watched folder that holds `dir`, if any.
  std::optional<fs::path> root_of(const fs::path& dir) const {
    for (const fs::path& r : roots_) {
      if (under(dir, r)) return r;
    }
    return std::nullopt;
  }

  void emit(std::vector<Result>& out, Event e) {
    // Runs of one kind become one event; a path repeated at once is kept once.
    if (!out.empty()) {
      if (auto* last = std::get_if<Event>(&out.back()); last != nullptr && !last->rescan &&
                                                        !e.rescan && last->kind == e.kind &&
                                                        last->modify == e.modify) {
        for (fs::path& p : e.paths) {
          if (last->paths.empty() || last->paths.back() != p) last->paths.push_back(std::move(p));
        }
        return;
      }
    }
    out.emplace_back(std::move(e));
  }

  // Turns one kernel event into results; the lock is held.
  void translate(int wd, std::uint32_t mask, std::string_view name, std::vector<Result>& out) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
      // Folders made while events were lost are not watched yet: walk every
      // tree again (folders watched already keep their watch).
      std::optional<std::string> trouble;
      for (const fs::path& root : roots_) {
        auto t = add_below(root);
        if (!trouble) trouble = std::move(t);
      }
      if (trouble) out.emplace_back(WatchError{*trouble, std::nullopt});
      emit(out, Event{Kind::Other, ModifyKind::Any, {}, true});
      return;
    }
    auto at = paths_.find(wd);
    if (at == paths_.end()) return;  // a watch dropped meanwhile
    const fs::path dir = at->second;

    if ((mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      // A folder below a watched one is handled through its parent's
      // event; a watched folder itself is lost.
      if (roots_.contains(dir)) {
        drop_subtree(dir);
        roots_.erase(dir);
        out.emplace_back(WatchError{dir.native() + " is no longer watched", dir});
      } else if ((mask & IN_IGNORED) != 0) {
        paths_.erase(wd);
        if (auto w = wds_.find(dir); w != wds_.end() && w->second == wd) wds_.erase(w);
      }
      return;
    }
    if (name.empty()) return;
    fs::path path = dir / name;
    const bool is_dir = (mask & IN_ISDIR) != 0;

    if (is_dir && (mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      // Watch the new folder and what it already holds before reporting it:
      // whatever appears in it from now on is seen.
      std::optional<std::string> trouble;
      const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kFolderMask);
      if (wd >= 0) {
        remember(wd, path);
        trouble = add_below(path);
      } else if (errno != ENOENT && errno != ENOTDIR) {
        trouble = "cannot watch " + path.native() + ": " + IoError::last().text;
      }
      if (trouble) out.emplace_back(WatchError{*trouble, std::nullopt});
    }
    if (is_dir && (mask & (IN_DELETE | IN_MOVED_FROM)) != 0) drop_subtree(path);

    if ((mask & IN_CREATE) != 0) {
      emit(out, Event{Kind::Create, ModifyKind::Any, {std::move(path)}, false});
    } else if ((mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
      emit(out, Event{Kind::Modify, ModifyKind::Name, {std::move(path)}, false});
    } else if ((mask & IN_DELETE) != 0) {
      emit(out, Event{Kind::Remove, ModifyKind::Any, {std::move(path)}, false});
    } else if ((mask & (IN_CLOSE_WRITE | IN_MODIFY)) != 0) {
      emit(out, Event{Kind::Modify, ModifyKind::Data, {std::move(path)}, false});
    } else if ((mask & IN_ATTRIB) != 0) {
      emit(out, Event{Kind::Modify, ModifyKind::Metadata, {std::move(path)}, false});
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "file-events");
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        callback_(WatchError{"file events stopped: " + IoError::last().text, std::nullopt});
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback_(WatchError{"file events stopped: " + IoError::last().text, std::nullopt});
        return;
      }
      std::vector<Result> results;
      {
        std::lock_guard lock(mu_);
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
          inotify_event ev;
          std::memcpy(&ev, buffer + at, sizeof ev);
          const char* name = buffer + at + sizeof(inotify_event);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
          if (at > n) break;
          // The kernel pads the name with NULs up to `len`.
          translate(ev.wd, ev.mask, std::string_view(name, ::strnlen(name, ev.len)), results);
        }
      }
      for (Result& r : results) callback_(std::move(r));
    }
  }

  UniqueFd fd_;
  UniqueFd wake_;
  Callback callback_;
  std::mutex mu_;
  std::unordered_map<int, fs::path> paths_;  // watch descriptor -> folder
  std::map<fs::path, int> wds_;              // folder -> watch descriptor
  std::set<fs::path> roots_;                 // the folders given to `watch`
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<ChangeSource>, base::IoError> open_inotify(Callback callback) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last().context("inotify"));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(IoError::last().context("eventfd"));
  auto source = std::make_unique<Inotify>(std::move(fd), std::move(wake), std::move(callback));
  if (auto started = source->start(); !started) return std::unexpected(started.error());
  return source;
}

}  // namespace kestrin::platform::file_events
