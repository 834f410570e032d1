#pragma once
// The lines a watching program prints about sync events worth knowing as
// they happen: a conflict copy made, changes of a read-only member moved
// aside, a round that failed and one that works again, a device that joined
// a shared folder. They are taken from what the service writes to a
// folder's activity log, so they say what the log says.
//
// A round that keeps failing the same way says so once: the next line about
// it comes when its error changes or a round succeeds. A round that makes
// many conflict copies names the first few and counts the rest.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/ledger/activity.h"

namespace kestrin_sync::service {

// How many conflict copies of one round are named, each on a line of its own.
inline constexpr std::size_t kConflictLines = 10;

class Notices {
 public:
  // Takes one line, without its time or line feed. It runs under the
  // notices' lock and must return promptly.
  using Sink = std::function<void(std::string line)>;

  // Installs the sink, releasing an earlier one; an empty one stops the
  // lines. Once it returns, the earlier sink is not called any more.
  void set_sink(Sink sink);

  // A round of the shared folder at `folder` with one device ended, with
  // `error` when it failed, and these events of its activity.
  void round(std::string_view folder, const std::string& share_id, const std::string& device_id,
             std::string_view device_name, const std::optional<std::string>& error,
             const std::vector<activity::Event>& events);

  // An event the service logged for the shared folder outside a round.
  void logged(std::string_view folder, const activity::Event& event);

  // How a part of the service that serves every shared folder (the
  // listener, LAN discovery) stands: failing (`failing`, its line), running
  // (`back`, the line said when it runs again after failing), or neither
  // (wanted by nothing now). A failing part is said once, until its line
  // changes or it runs again.
  struct Part {
    std::optional<std::string> failing;
    std::optional<std::string> back;
  };
  void part(const std::string& name, const Part& now);

 private:
  void say_locked(std::string_view folder, const std::string& text);

  std::mutex mu_;
  Sink sink_;
  // The error of each (share, device) whose last round failed, as last said.
  std::map<std::pair<std::string, std::string>, std::string> failing_;
  // The line of each part of the service that fails, as last said.
  std::map<std::string, std::string> parts_;
};

}  // namespace kestrin_sync::service
