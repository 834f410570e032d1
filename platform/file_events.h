#pragma once
// File-system change events for the watcher: every folder under each watched
// folder is registered with the kernel (inotify), new folders as they appear,
// removed or moved-away ones dropped. Each result is handed to a callback on
// the source's own event thread.
//
// Nothing is ever lost silently: when the kernel's queue overflows, or a
// folder cannot be registered (for instance at the per-user watch limit), the
// source reports an event with the rescan flag or an error, and the caller
// looks at everything again. Symbolic links are never followed.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/io_error.h"

namespace kestrin::platform::file_events {

namespace fs = std::filesystem;

enum class Kind {
  Access,  // read or opened; carries nothing to capture
  Create,  // a name appeared
  Modify,  // contents, metadata or the name changed (see ModifyKind)
  Remove,  // a name went away
  Other,
};

enum class ModifyKind {
  Any,
  Data,      // written (or closed after writing)
  Metadata,  // mode, owner, times
  Name,      // renamed: the path is one end of a move
};

struct Event {
  Kind kind = Kind::Other;
  ModifyKind modify = ModifyKind::Any;
  std::vector<fs::path> paths;
  // Events were lost: whatever the paths say, everything may have changed.
  bool rescan = false;
  bool operator==(const Event&) const = default;
};

// Something went wrong in the source itself.
struct WatchError {
  std::string message;
  // A watched folder that is no longer watched (removed, moved away or
  // unmounted); watching it needs a new `watch` once it is back.
  std::optional<fs::path> lost;
  bool operator==(const WatchError&) const = default;
};

using Result = std::variant<Event, WatchError>;
// Called on the source's event thread (or, for a registration failure found
// while `watch` runs, on the caller's thread); it must not block for long.
using Callback = std::function<void(Result)>;

class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // Watches a folder and everything below it. Fails when the folder itself
  // cannot be watched; a subfolder that cannot be registered is reported
  // through the callback as an error instead.
  virtual std::expected<void, base::IoError> watch(const fs::path& folder) = 0;
  // Stops watching a folder given to `watch`, with everything below it.
  virtual std::expected<void, base::IoError> unwatch(const fs::path& folder) = 0;
};

// The kernel's source. Fails when inotify or the event thread cannot be set
// up.
std::expected<std::unique_ptr<ChangeSource>, base::IoError> open_inotify(Callback callback);

}  // namespace kestrin::platform::file_events
