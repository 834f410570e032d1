#include "base/pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/time.h"

namespace kestrin::base {

namespace {
// The rank of the job whose item this thread runs; 0 outside any item.
thread_local std::uint64_t running_rank = 0;
// The stack of each worker. Items are computations of bounded depth
// (hashing, compressing, sealing, preparing a file), and the pool grows
// with the processors, so its reservation of address space stays small
// against a capped process's limit whatever their number.
constexpr std::size_t kWorkerStack = std::size_t{2} << 20;
}  // namespace

class WorkPool::Job {
 public:
  Job(std::size_t count, unsigned width, std::function<void(std::size_t)> fn)
      : fn_(std::move(fn)), count_(count), width_(width) {}

 private:
  friend class WorkPool;
  friend struct WorkPool::State;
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

struct WorkPool::State {
  // Queue changes, under the lock.
  void put(const Handle& job, bool again);
  void take_off(std::deque<Handle>::iterator at);

  std::mutex lock;
  std::condition_variable wake;
  // Jobs with items left and room for a helper: those a caller waits for
  // first, newest first, then those merely started, oldest first.
  std::deque<Handle> queue;
  std::atomic<unsigned> waiting{0};     // jobs a caller waits for in the queue
  std::atomic<std::uint64_t> ranks{0};  // the last rank given to a job started outside any item
  bool stopping = false;
  std::vector<pthread_t> threads;
};

bool WorkPool::Job::work(const std::atomic<unsigned>* waited_for) {
  std::size_t mine = 0;
  bool left = false;
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) break;
    const std::uint64_t outer = std::exchange(running_rank, rank_);
    try {
      fn_(i);
    } catch (...) {
      // The item's result is left as it was; the job still finishes.
    }
    running_rank = outer;
    ++mine;
    if (waited_for != nullptr && waited_for->load(std::memory_order_relaxed) > 0 &&
        next_.load(std::memory_order_relaxed) < count_) {
      left = true;
      break;
    }
  }
  if (mine > 0) {
    std::lock_guard<std::mutex> guard(done_lock_);
    finished_ += mine;
    if (finished_ == count_) done_.notify_all();
  }
  return left;
}

WorkPool::WorkPool(unsigned workers) : state_(std::make_unique<State>()) {
  std::vector<pthread_t>& threads = state_->threads;
  threads.reserve(workers);
  pthread_attr_t attr;
  const bool sized = ::pthread_attr_init(&attr) == 0;
  if (sized) (void)::pthread_attr_setstacksize(&attr, kWorkerStack);
  const auto entry = [](void* pool) -> void* {
    ::pthread_setname_np(::pthread_self(), "kestrin-pool");
    static_cast<WorkPool*>(pool)->serve();
    return nullptr;
  };
  for (unsigned k = 0; k < workers; ++k) {
    pthread_t t;
    // A worker that cannot be started leaves fewer; every job still
    // finishes on its caller.
    if (::pthread_create(&t, sized ? &attr : nullptr, entry, this) != 0) break;
    threads.push_back(t);
  }
  if (sized) ::pthread_attr_destroy(&attr);
  workers_ = static_cast<unsigned>(threads.size());
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (pthread_t t : state_->threads) ::pthread_join(t, nullptr);
}

WorkPool& WorkPool::shared() {
  static WorkPool pool(std::clamp(hardware_threads(), 2u, 33u) - 1);
  return pool;
}

void WorkPool::State::put(const Handle& job, bool again) {
  job->queued_ = true;
  if (job->waited_) {
    waiting.fetch_add(1, std::memory_order_relaxed);
    queue.push_front(job);
  } else {
    // After the jobs a caller waits for, by rank; a new one after those of
    // its rank, one left for a job a caller waits for ahead of them.
    const std::uint64_t rank = job->rank_;
    auto at = std::find_if(queue.begin(), queue.end(), [&](const Handle& j) {
      return !j->waited_ && (again ? j->rank_ >= rank : j->rank_ > rank);
    });
    queue.insert(at, job);
  }
}

void WorkPool::State::take_off(std::deque<Handle>::iterator at) {
  (*at)->queued_ = false;
  if ((*at)->waited_) waiting.fetch_sub(1, std::memory_order_relaxed);
  queue.erase(at);
}

void WorkPool::serve() {
  State& s = *state_;
  for (;;) {
    Handle job;
    {
      std::unique_lock<std::mutex> guard(s.lock);
      s.wake.wait(guard, [&] { return s.stopping || !s.queue.empty(); });
      if (s.stopping) return;
      job = s.queue.front();
      // A job takes at most width - 1 helpers, and none once every item
      // is claimed.
      if (++job->helpers_ + 1 >= job->width_ ||
          job->next_.load(std::memory_order_relaxed) >= job->count_) {
        s.take_off(s.queue.begin());
      }
    }
    // A job merely started is left between two items for one its caller
    // waits for, and taken up again after it.
    if (!job->work(job->waited_ ? nullptr : &s.waiting)) continue;
    std::lock_guard<std::mutex> guard(s.lock);
    --job->helpers_;
    if (!job->queued_ && job->next_.load(std::memory_order_relaxed) < job->count_) s.put(job, true);
  }
}

void WorkPool::retire(const Handle& job) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = std::find(s.queue.begin(), s.queue.end(), job);
  if (it != s.queue.end()) s.take_off(it);
}

WorkPool::Handle WorkPool::start(std::size_t count, unsigned width,
                                 std::function<void(std::size_t)> fn) {
  return enqueue(count, width, std::move(fn), false);
}

WorkPool::Handle WorkPool::start_first(std::size_t count, unsigned width,
                                       std::function<void(std::size_t)> fn) {
  return enqueue(count, width, std::move(fn), true);
}

WorkPool::Handle WorkPool::enqueue(std::size_t count, unsigned width,
                                   std::function<void(std::size_t)> fn, bool waited) {
  auto job = std::make_shared<Job>(count, width, std::move(fn));
  job->waited_ = waited;
  job->rank_ =
      running_rank != 0 ? running_rank : state_->ranks.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::size_t helpers = std::min<std::size_t>(
      {static_cast<std::size_t>(width > 0 ? width - 1 : 0), count, std::size_t{workers_}});
  if (helpers > 0) {
    {
      std::lock_guard<std::mutex> guard(state_->lock);
      state_->put(job, false);
    }
    // As many workers as may help are woken, not all of them: each woken
    // worker that finds nothing to take costs a switch for nothing.
    for (std::size_t k = 0; k < helpers; ++k) state_->wake.notify_one();
  }
  return job;
}

void WorkPool::wait(const Handle& job, bool help) {
  if (help || workers_ == 0) {
    job->work(nullptr);
    retire(job);
  }
  std::unique_lock<std::mutex> guard(job->done_lock_);
  job->done_.wait(guard, [&] { return job->finished_ == job->count_; });
}

void WorkPool::run(std::size_t count, unsigned width, std::function<void(std::size_t)> fn) {
  // The caller works on the job too, so more than count - 1 helpers never
  // find an item; a job of one item is done here without waking anyone.
  if (count <= 1) {
    if (count == 1) {
      try {
        fn(0);
      } catch (...) {
        // As on a worker: the item's result is left as it was.
      }
    }
    return;
  }
  // Its caller waits for it: it goes before the jobs started to be finished
  // later.
  const unsigned useful = count < width ? static_cast<unsigned>(count) : width;
  wait(enqueue(count, useful, std::move(fn), true));
}

}  // namespace kestrin::base
