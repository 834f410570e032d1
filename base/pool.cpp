#include "base/pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "base/time.h"

namespace kestrin::base {

void WorkPool::Job::work() {
  std::size_t mine = 0;
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) break;
    try {
      fn_(i);
    } catch (...) {
      // The item's result is left as it was; the job still finishes.
    }
    ++mine;
  }
  if (mine == 0) return;
  std::lock_guard<std::mutex> guard(done_lock_);
  finished_ += mine;
  if (finished_ == count_) done_.notify_all();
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
        queue_.pop_front();
      }
    }
    job->work();
  }
}

void WorkPool::retire(const Handle& job) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find(queue_.begin(), queue_.end(), job);
  if (it != queue_.end()) queue_.erase(it);
}

WorkPool::Handle WorkPool::start(std::size_t count, unsigned width,
                                 std::function<void(std::size_t)> fn) {
  auto job = std::make_shared<Job>(count, width, std::move(fn));
  const std::size_t helpers = std::min<std::size_t>(
      {static_cast<std::size_t>(width > 0 ? width - 1 : 0), count, threads_.size()});
  if (helpers > 0) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.push_back(job);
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
    job->work();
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
  const unsigned useful = count < width ? static_cast<unsigned>(count) : width;
  wait(start(count, useful, std::move(fn)));
}

}  // namespace kestrin::base
