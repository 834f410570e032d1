#include "remote/store/threads.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrin_remote::store {

struct CallThreads::State {
  std::string name;
  unsigned most = 1;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Call> calls;
  std::vector<std::thread> threads;
  unsigned idle = 0;  // threads waiting for a call
  bool stopping = false;

  void loop() {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(mutex);
    while (true) {
      ++idle;
      wake.wait(lock, [&] { return stopping || !calls.empty(); });
      --idle;
      if (calls.empty()) break;
      Call call = std::move(calls.front());
      calls.pop_front();
      lock.unlock();
      call();
      call = nullptr;
      lock.lock();
    }
    lock.unlock();
    // What OpenSSL kept for this thread's calls (curl signs, hashes and
    // speaks TLS with it) goes before the thread ends.
    OPENSSL_thread_stop();
  }
};

CallThreads::CallThreads(std::string name, unsigned most) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->most = most == 0 ? 1 : most;
}

CallThreads::~CallThreads() { stop(); }

void CallThreads::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads = std::move(state_->threads);
  }
  state_->wake.notify_all();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool CallThreads::submit(Call& call) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopping) return false;
  if (s.idle <= s.calls.size() && s.threads.size() < s.most) {
    try {
      s.threads.emplace_back([state = state_] { state->loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the call waits for one that runs, if any.
      if (s.threads.empty()) return false;
    }
  }
  s.calls.push_back(std::move(call));
  s.wake.notify_one();
  return true;
}

unsigned CallThreads::running() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<unsigned>(state_->threads.size());
}

namespace {

// The store threads as a service of the run time: made by the first store
// operation that needs one, joined when the run time shuts its services
// down (before its scheduler, which was there first).
class StoreThreads : public asio::execution_context::service {
 public:
  using key_type = StoreThreads;
  static asio::execution_context::id id;

  explicit StoreThreads(asio::execution_context& context)
      : asio::execution_context::service(context), threads_("kestrin-store", kStoreThreads) {}

  CallThreads& threads() { return threads_; }

 private:
  void shutdown() override { threads_.stop(); }

  CallThreads threads_;
};

asio::execution_context::id StoreThreads::id;

}  // namespace

CallThreads& store_threads(asio::execution_context& context) {
  return asio::use_service<StoreThreads>(context).threads();
}

}  // namespace kestrin_remote::store
