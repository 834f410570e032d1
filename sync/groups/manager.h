#pragma once
// The registry of this computer's sync groups and the driver of their work:
// the group list in groups.json, one run slot per group id with its phase,
// progress, held analysis, last run, last error and open database; analyses
// and runs on threads of their own; and a scheduler that analyses and runs
// the groups that are due.
//
// Each operation below is what one group request of the host needs: the
// host reads its fields, makes one call and turns the result (or the error's
// kind and text) into its answer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "sync/groups/apply.h"
#include "sync/groups/db.h"
#include "sync/groups/groups.h"
#include "sync/groups/plan.h"

namespace kestrin_sync::groups::manager {

// Clocks and threads as the manager uses them; tests put in their own.
class Env {
 public:
  virtual ~Env() = default;
  // Whole seconds since the epoch; 0 for a clock before 1970.
  virtual std::int64_t wall_secs();
  // Nanoseconds on a clock that never goes back.
  virtual std::int64_t mono_ns();
  // Starts a thread of the given name running `body`, not joined.
  virtual Result<void> spawn(const char* name, std::function<void()> body);
  // The pause between two passes of the scheduler; zero starts no scheduler.
  virtual std::chrono::milliseconds pass_interval() { return std::chrono::seconds(60); }
};

enum class Phase : std::uint8_t { Idle, Analysing, Running };
std::string_view phase_name(Phase p);

// How long a held analysis may be run: while its age is at most 899 s.
inline constexpr std::int64_t kAnalysisLifeSecs = 900;

struct Held {
  plan::Analysis analysis;
  std::int64_t stored_ns = 0;  // monotonic
};

struct State {
  Phase phase = Phase::Idle;
  std::optional<Held> held;
  std::optional<std::string> error;
  std::uint64_t last_run_at = 0;
  std::optional<apply::RunReport> last_run;
};

// The run slot of one group id.
struct Slot {
  Meter meter;
  std::mutex state_lock;
  State state;
  std::mutex db_lock;
  std::optional<db::Db> db;
};

struct View {
  Group group;
  Phase phase = Phase::Idle;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t read_bytes = 0;
  std::optional<plan::Analysis> analysis;  // without its planned work
  std::uint64_t analysis_age = 0;
  std::optional<apply::RunReport> last_run;
  std::uint64_t last_run_at = 0;
  std::optional<std::string> error;
};

// The JSON array of group views; fails only for a member path that is not
// UTF-8.
Result<kestrin::json::Value> group_views_to_json(const std::vector<View>& views);

// The texts of the manager's own errors.
inline constexpr std::string_view kNoSuchGroup = "no such sync group";
inline constexpr std::string_view kBusy = "the group is busy";
inline constexpr std::string_view kBadId = "bad group id";
inline constexpr std::string_view kNoRandom = "no random source";
inline constexpr std::string_view kAnalyseAgain = "analyse the group again first";

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Opens the manager of a groups folder and starts its scheduler.
  static std::shared_ptr<Manager> open(std::string folder, std::shared_ptr<Env> env = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::vector<View> list();
  Result<Group> group(const std::string& id);
  Result<Group> save(Group group);
  // Deletes a group and its files in the groups folder (never its members).
  Result<void> remove(const std::string& id);
  Result<void> analyse(const std::string& id, const Options& options);
  std::optional<plan::Analysis> analysis(const std::string& id);
  Result<void> run(const std::string& id);
  void stop(const std::string& id);
  // The slot of a group id, made when missing; none for an id that is not a
  // group id.
  std::shared_ptr<Slot> slot(const std::string& id);
  // One pass of the scheduler.
  void tick();
  Result<void> save_all(const std::vector<Group>& list);

  const std::string& folder() const { return folder_; }

 private:
  struct Private {};

 public:
  Manager(Private, std::string folder, std::shared_ptr<Env> env);

 private:
  struct Signal;

  std::string file(const std::string& id, std::string_view ext) const;
  void analysis_body(const std::shared_ptr<Slot>& slot, const Group& group, const Options& options);
  void run_body(const std::shared_ptr<Slot>& slot, const Group& group, plan::Analysis analysis);
  Result<db::Db*> database(Slot& slot, const std::string& id);
  void load();

  std::string folder_;
  std::shared_ptr<Env> env_;
  std::shared_ptr<Signal> signal_;

  std::mutex list_lock_;
  std::vector<Group> groups_;
  // groups.json could not be read: it is set aside before it is written over.
  bool damaged_ = false;

  std::mutex slots_lock_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace kestrin_sync::groups::manager
