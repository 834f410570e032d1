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

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrin::base {

class WorkPool {
 public:
  class Job;
  using Handle = std::shared_ptr<Job>;

  // A pool of `workers` threads, started at once.
  explicit WorkPool(unsigned workers);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The process's pool: one worker per processor but the caller's, started
  // on first use and ended when the process exits.
  static WorkPool& shared();

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Hands out `fn(0)` … `fn(count - 1)` to at most `width - 1` workers
  // besides the caller, and returns at once; `wait` completes the job.
  Handle start(std::size_t count, unsigned width, std::function<void(std::size_t)> fn);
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
  // Queue changes, under the lock.
  void put(const Handle& job, bool again);
  void take_off(std::deque<Handle>::iterator at);

  std::mutex lock_;
  std::condition_variable wake_;
  // Jobs with items left and room for a helper: those a caller waits for
  // first, newest first, then those merely started, oldest first.
  std::deque<Handle> queue_;
  std::atomic<unsigned> waiting_{0};     // jobs a caller waits for in the queue
  std::atomic<std::uint64_t> ranks_{0};  // the last rank given to a job started outside any item
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class WorkPool::Job {
 public:
  Job(std::size_t count, unsigned width, std::function<void(std::size_t)> fn)
      : fn_(std::move(fn)), count_(count), width_(width) {}

 private:
  friend class WorkPool;
  // Calls the function for every item still unclaimed; with `waited_for`,
  // stops between two items once that count is above 0 and answers true.
  bool work(const std::atomic<unsigned>* waited_for);

  std::function<void(std::size_t)> fn_;
  std::uint64_t rank_ = 0;  // set before it is queued: lower goes first
  const std::size_t count_;
  const unsigned width_;
  bool waited_ = false;   // set before it is queued
  unsigned helpers_ = 0;  // guarded by the pool's lock
  bool queued_ = false;   // guarded by the pool's lock
  std::atomic<std::size_t> next_{0};
  std::mutex done_lock_;
  std::condition_variable done_;
  std::size_t finished_ = 0;  // guarded by done_lock_
};

}  // namespace kestrin::base
