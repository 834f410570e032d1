#include "remote/targets/blocking.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kestrin_remote::targets {

SpareSocket::~SpareSocket() { release(); }

bool SpareSocket::keep(int fd) {
  const int spare = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = spare;
  return spare >= 0;
}

void SpareSocket::release() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SpareSocket::sever() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool SpareSocket::same(int fd) {
  std::lock_guard lock(mutex_);
  struct stat kept {};
  struct stat other {};
  return fd_ >= 0 && fd >= 0 && ::fstat(fd_, &kept) == 0 && ::fstat(fd, &other) == 0 &&
         kept.st_dev == other.st_dev && kept.st_ino == other.st_ino;
}

Lane::Lane(std::string name, bool join_on_drop)
    : state_(std::make_shared<State>()), join_(join_on_drop) {
  try {
    thread_ = std::thread([state = state_, name = std::move(name)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      loop(state);
      // What OpenSSL kept for the thread's jobs goes with the last of them,
      // before the thread ends, also for a lane nobody waits for.
      OPENSSL_thread_stop();
    });
  } catch (const std::system_error&) {
    // A lane without a thread: see `running`.
  }
}

Lane::~Lane() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (!thread_.joinable()) return;
  if (join_) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void Lane::post(Job job) {
  if (!running()) {
    job();
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

void Lane::trip(const asio::any_io_executor& ex, Job work, Job back) {
  struct Trip {
    Job work;
    Job back;
    asio::executor_work_guard<asio::any_io_executor> guard;
  };
  auto t =
      std::make_unique<Trip>(Trip{std::move(work), std::move(back), asio::make_work_guard(ex)});
  if (!running()) {
    // Nothing runs the work: the trip goes back at once.
    asio::post(ex, [t = std::move(t)]() mutable {
      t->back();
      t.reset();
    });
    return;
  }
  post([t = std::move(t)]() mutable {
    try {
      t->work();
    } catch (...) {
    }
    // The trip goes back whole, its own count of work with it; a second
    // count held here keeps the run time from ending until this thread is
    // done with it, and letting go of it is the last thing done here.
    const auto hold = t->guard;
    asio::post(hold.get_executor(), [t = std::move(t)]() mutable {
      t->back();
      t.reset();
    });
  });
}

void Lane::loop(const std::shared_ptr<State>& state) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      if (state->jobs.empty()) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    job();
  }
}

}  // namespace kestrin_remote::targets
