#include "remote/targets/blocking.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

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

Lane::Lane(std::string name, bool join_on_drop)
    : state_(std::make_shared<State>()), join_(join_on_drop) {
  thread_ = std::thread([state = state_, name = std::move(name)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    loop(state);
  });
}

Lane::~Lane() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (join_) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void Lane::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

void Lane::loop(const std::shared_ptr<State>& state) {
  while (true) {
    std::function<void()> job;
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
