#include "base/pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/time.h"

namespace kestrin::base {

namespace {
// The rank of the job whose item this thread runs; 0 outside any item.
thread_local std::uint64_t running_rank = 0;
}  // namespace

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

WorkPool::WorkPool(unsigned workers) {
  threads_.reserve(workers);
  for (unsigned k = 0; k < workers; ++k) {
    try {
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "kestrin-pool");
        serve();
      });
    } catch (const std::system_error&) {
      break;  // fewer workers; every job still finishes on its caller
    }
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkPool& WorkPool::shared() {
  static WorkPool pool(std::clamp(hardware_threads(), 2u, 33u) - 1);
  return pool;
}

void WorkPool::put(const Handle& job, bool again) {
  job->queued_ = true;
  if (job->waited_) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    queue_.push_front(job);
  } else {
    // After the jobs a caller waits for, by rank; a new one after those of
    // its rank, one left for a job a caller waits for ahead of them.
    const std::uint64_t rank = job->rank_;
    auto at = std::find_if(queue_.begin(), queue_.end(), [&](const Handle& j) {
      return !j->waited_ && (again ? j->rank_ >= rank : j->rank_ > rank);
    });
    queue_.insert(at, job);
  }
}

void WorkPool::take_off(std::deque<Handle>::iterator at) {
  (*at)->queued_ = false;
  if ((*at)->waited_) waiting_.fetch_sub(1, std::memory_order_relaxed);
  queue_.erase(at);
}

void WorkPool::serve() {
  for (;;) {
    Handle job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = queue_.front();
      // A job takes at most width - 1 helpers, and none once every item
      // is claimed.
      if (++job->helpers_ + 1 >= job->width_ ||
          job->next_.load(std::memory_order_relaxed) >= job->count_) {
        take_off(queue_.begin());
      }
    }
    // A job merely started is left between two items for one its caller
    // waits for, and taken up again after it.
    if (!job->work(job->waited_ ? nullptr : &waiting_)) continue;
    std::lock_guard<std::mutex> guard(lock_);
    --job->helpers_;
    if (!job->queued_ && job->next_.load(std::memory_order_relaxed) < job->count_) put(job, true);
  }
}

void WorkPool::retire(const Handle& job) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find(queue_.begin(), queue_.end(), job);
  if (it != queue_.end()) take_off(it);
}

WorkPool::Handle WorkPool::start(std::size_t count, unsigned width,
                                 std::function<void(std::size_t)> fn) {
  return enqueue(count, width, std::move(fn), false);
}

WorkPool::Handle WorkPool::enqueue(std::size_t count, unsigned width,
                                   std::function<void(std::size_t)> fn, bool waited) {
  auto job = std::make_shared<Job>(count, width, std::move(fn));
  job->waited_ = waited;
  job->rank_ =
      running_rank != 0 ? running_rank : ranks_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::size_t helpers = std::min<std::size_t>(
      {static_cast<std::size_t>(width > 0 ? width - 1 : 0), count, threads_.size()});
  if (helpers > 0) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      put(job, false);
    }
    if (helpers == 1)
      wake_.notify_one();
    else
      wake_.notify_all();
  }
  return job;
}

void WorkPool::wait(const Handle& job, bool help) {
  if (help || threads_.empty()) {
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
