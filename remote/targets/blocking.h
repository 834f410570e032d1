#pragma once
// A named thread that runs the calls of a blocking client library one after
// another, for the stores whose client cannot suspend. An operation hands its
// whole body to the lane and awaits the result on its own executor, so the
// run time stays free and the operation's deadline can still pass. A body
// still waiting in the queue when its operation is abandoned never runs; one
// already running is interrupted when the caller gave a way to (its
// connection's socket is shut, so that every call blocked on it returns at
// once), else it goes on to its end (the client library's own socket
// time-outs bound it); either way its result is dropped, on the caller's
// run time, which does not end before.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "remote/store/store.h"
#include "remote/store/threads.h"

namespace kestrin_remote::targets {

// A second descriptor of a blocking client's socket, through which another
// thread can end the connection under a call blocked on it. The client may
// close its own descriptor at any time (when the connection fails); this one
// stays open until it is released, so the number never names another socket
// meanwhile.
class SpareSocket {
 public:
  SpareSocket() = default;
  ~SpareSocket();
  SpareSocket(const SpareSocket&) = delete;
  SpareSocket& operator=(const SpareSocket&) = delete;

  // Keeps a second descriptor of `fd` (releasing any earlier one); false
  // when none can be made.
  bool keep(int fd);
  // Closes it; the connection itself is left as it is.
  void release();
  // Shuts the connection down for reading and writing, when one is kept:
  // every call blocked on it returns at once.
  void sever();
  // Whether `fd` names the socket kept here (not some other file that
  // took its number after it was closed).
  bool same(int fd);

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

// A thread that runs jobs one after another. A job handed to it for a caller
// on a run time goes there and back as a trip (`trip`, `run`): whatever the
// job holds is handed back to the caller's run time and dropped there, never
// on the lane, since it may belong to that run time (its timers, the last
// reference to a connection or a store), and the run time does not end
// while the job is away. A run time that runs until it has no work left
// therefore outlives every trip made from it; one that is dropped before
// that (stopped, or left after a failure) must not have made any.
class Lane {
 public:
  using Job = std::move_only_function<void()>;

  // Starts the thread, named `name` (at most 15 characters are kept). A
  // lane whose jobs hold nothing of their owner may be dropped without
  // waiting for them (`join_on_drop` false): its thread then ends by itself
  // once the queue is empty.
  //
  // When the system will not start the thread the lane runs nothing: `run`
  // ends at once with other "thread_start_failed", a trip comes back
  // without its work, and a job posted runs at once on the caller's thread
  // (there is no other to share what it touches with).
  explicit Lane(std::string name, bool join_on_drop = true);
  // Runs what is still queued, then joins the thread (or lets it go).
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Whether the lane has its thread.
  bool running() const { return thread_.joinable(); }

  // Queues a job; jobs run in the order they were queued. A job posted
  // here is dropped on the lane: it must hold nothing of a run time.
  void post(Job job);

  // Queues `work`; once it ran (or threw), `back` runs on `ex`. Both, with
  // all they hold, are dropped on `ex` after `back` ran. `ex`'s run time
  // counts the trip as work from this call until then; the last the lane
  // does with it is to let go of that count, after the trip left.
  void trip(const asio::any_io_executor& ex, Job work, Job back);

  // Runs `body` on the lane and gives its result; timeout when the awaiting
  // operation is cancelled first. `interrupt`, when given, is called (on
  // the caller's thread) if the operation is abandoned while `body` runs:
  // it must make `body` return soon, whatever the server does. `body` is
  // dropped on the caller's run time once it came back from the lane, even
  // when the operation was abandoned long before.
  template <class T>
  asio::awaitable<store::Result<T>> run(std::function<store::Result<T>()> body,
                                        std::function<void()> interrupt = {});

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
  };
  static void loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  bool join_;
  std::thread thread_;
};

template <class T>
asio::awaitable<store::Result<T>> Lane::run(std::function<store::Result<T>()> body,
                                            std::function<void()> interrupt) {
  if (!running()) co_return std::unexpected(store::StoreError::other(store::kThreadStartFailed));
  auto ex = co_await asio::this_coro::executor;
  // Held by the caller and by both halves of the trip; so dropped on the
  // run time, whichever lets go last. The lane touches only the flags and
  // the result.
  struct Shared {
    explicit Shared(const asio::any_io_executor& e)
        : timer(e, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::mutex mutex;
    std::optional<store::Result<T>> result;
    // Set when the operation gave up waiting; a body that has not started
    // by then never runs.
    std::atomic<bool> abandoned{false};
    // Set once the body started: an abandoned one is interrupted.
    std::atomic<bool> started{false};
  };
  auto shared = std::make_shared<Shared>(ex);
  trip(
      ex,
      [shared, body = std::move(body)] {
        shared->started = true;
        if (shared->abandoned.load()) return;
        store::Result<T> r = std::unexpected(store::StoreError::other("failed"));
        try {
          r = body();
        } catch (...) {
          // A fault of a client library reports no text of its own.
        }
        std::lock_guard lock(shared->mutex);
        shared->result.emplace(std::move(r));
      },
      [shared] { shared->timer.expires_at(asio::steady_timer::time_point::min()); });
  std::error_code ec;
  co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(shared->mutex);
    if (shared->result) co_return std::move(*shared->result);
    shared->abandoned = true;
  }
  if (interrupt && shared->started.load()) interrupt();
  co_return std::unexpected(store::StoreError::Kind::timeout);
}

}  // namespace kestrin_remote::targets
