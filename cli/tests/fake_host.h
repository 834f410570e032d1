#pragma once
// A stand-in for the running vault host: listens on a control socket and
// answers each host request with what the test decides, noting the requests.
// It can also leave a request unanswered, or take connections and read
// nothing from them, as a host that hangs would.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "ipc/ipc.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/response.h"
#include "worker/protocol/status.h"

namespace kestrin_cli::testing {

class FakeHost {
 public:
  // The answer to a request; none keeps the connection open, unanswered,
  // until the fake host is dropped.
  using Answer =
      std::function<std::optional<std::string>(const kestrin_worker::protocol::HostRequest&)>;

  // Takes every connection and reads nothing from it.
  struct Deaf {};

  FakeHost(std::string path, Answer answer) : path_(std::move(path)), answer_(std::move(answer)) {
    start();
  }
  FakeHost(std::string path, Deaf) : path_(std::move(path)), deaf_(true) { start(); }
  ~FakeHost() {
    stop_ = true;
    if (thread_.joinable()) {
      kestrin_ipc::Server::wake(path_);
      thread_.join();
    }
  }

  const std::string& error() const { return error_; }
  // The "op" of every request served so far.
  std::vector<std::string> ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }

  // Answers in the host's envelope.
  static std::string ok(kestrin_worker::protocol::Reply reply) {
    std::string out;
    kestrin_worker::protocol::Response::ok(std::move(reply)).to_json(out);
    return out;
  }
  static std::string error(const std::string& kind, const std::string& message) {
    std::string out;
    kestrin_worker::protocol::Response::error(kind, message).to_json(out);
    return out;
  }
  static std::string status_of(const std::string& vault_dir) {
    kestrin_worker::protocol::StatusInfo info;
    info.vault_dir = vault_dir;
    return ok(kestrin_worker::protocol::Reply{info});
  }

 private:
  void start() {
    auto server = kestrin_ipc::Server::bind(path_);
    if (!server) {
      error_ = server.error().text;
      return;
    }
    thread_ = std::thread([this, s = std::move(*server)]() mutable { serve(s); });
  }

  void serve(kestrin_ipc::Server& server) {
    // Connections left unanswered stay open until the serving ends.
    std::vector<kestrin_ipc::Connection> held;
    while (!stop_) {
      auto conn = server.accept();
      if (stop_) break;
      if (!conn) continue;
      if (deaf_) {
        held.push_back(std::move(*conn));
        continue;
      }
      auto req = conn->read_request();
      if (!req) continue;
      auto parsed = kestrin_worker::protocol::HostRequest::from_json(kestrin::base::as_text(*req));
      std::optional<std::string> reply = "not json";
      if (parsed) {
        {
          std::lock_guard lock(mu_);
          ops_.emplace_back(parsed->op());
        }
        reply = answer_(*parsed);
      }
      if (!reply) {
        held.push_back(std::move(*conn));
        continue;
      }
      (void)conn->write_answer(kestrin::base::as_bytes(*reply));
    }
  }

  std::string path_;
  Answer answer_;
  bool deaf_ = false;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::thread thread_;
};

}  // namespace kestrin_cli::testing
