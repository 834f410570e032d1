#pragma once
// A persistent set of worker threads for pure computation.
//
// A job is a count of independent items and one function called once per
// item. The thread that starts a job works on it as well (unless it asks only
// to wait) and claims whatever no worker has taken, so a job finishes even
// when every worker is busy elsewhere; a job started
// from inside another job's item is served the same way. The function must
// touch nothing another item touches, and should not throw: an exception
// ends its item unreported, leaving that item's result as it was. The results
// land wherever the function puts them, and `wait` returns only once every
// call has returned, so the caller may then read them in any order it likes.
// Of the jobs merely started, those started earlier go first, and a job
// started from inside an item ranks with the job of that item: an earlier
// job's inner work is not held back behind the jobs started after it.

#include <cstddef>
#include <functional>
#include <memory>

namespace kestrin::base {

class WorkPool {
 public:
  class Job;
  using Handle = std::shared_ptr<Job>;

  // A pool of `workers` threads, started at once, each on a stack of 2 MiB
  // (items must not need more); fewer when the system will not start them
  // all, and the callers then do the work themselves.
  explicit WorkPool(unsigned workers);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The process's pool: one worker per processor but the caller's, started
  // on first use and ended when the process exits.
  static WorkPool& shared();

  unsigned workers() const { return workers_; }

  // Hands out `fn(0)` … `fn(count - 1)` to at most `width - 1` workers
  // besides the caller, and returns at once; `wait` completes the job.
  Handle start(std::size_t count, unsigned width, std::function<void(std::size_t)> fn);
  // As `start`, for work its caller will wait for soon and does something
  // else meanwhile: it goes before the jobs merely started, as a job of
  // `run` does.
  Handle start_first(std::size_t count, unsigned width, std::function<void(std::size_t)> fn);
  // Works on the job's remaining items on the calling thread, then waits
  // for those taken by workers. A job must be waited for before whatever
  // its function refers to goes away. Without `help` the caller only waits
  // and the items run on workers alone (on the caller still when the pool
  // has no worker); such a job must not be started from a job's item.
  void wait(const Handle& job, bool help = true);
  // start + wait, the job taken up by workers before any job merely
  // started.
  void run(std::size_t count, unsigned width, std::function<void(std::size_t)> fn);

 private:
  // `waited`: its caller waits for it (`run`), so it goes first.
  Handle enqueue(std::size_t count, unsigned width, std::function<void(std::size_t)> fn,
                 bool waited);
  void serve();
  void retire(const Handle& job);  // takes the job off the queue

  // The queue, its lock and the threads (kept out of this header).
  struct State;
  std::unique_ptr<State> state_;
  unsigned workers_ = 0;  // threads started
};

}  // namespace kestrin::base
