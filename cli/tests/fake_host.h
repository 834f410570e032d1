#pragma once
// A stand-in for the running vault host: listens on a control socket and
// answers each host request with what the test decides, noting the requests.

#include <atomic>
#include <functional>
#include <mutex>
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
  using Answer = std::function<std::string(const kestrin_worker::protocol::HostRequest&)>;

  FakeHost(std::string path, Answer answer) : path_(std::move(path)), answer_(std::move(answer)) {
    auto server = kestrin_ipc::Server::bind(path_);
    if (!server) {
      error_ = server.error().text;
      return;
    }
    thread_ = std::thread([this, s = std::move(*server)]() mutable { serve(s); });
  }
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
  void serve(kestrin_ipc::Server& server) {
    while (!stop_) {
      auto conn = server.accept();
      if (stop_) break;
      if (!conn) continue;
      auto req = conn->read_request();
      if (!req) continue;
      auto parsed = kestrin_worker::protocol::HostRequest::from_json(kestrin::base::as_text(*req));
      std::string reply = "not json";
      if (parsed) {
        {
          std::lock_guard lock(mu_);
          ops_.emplace_back(parsed->op());
        }
        reply = answer_(*parsed);
      }
      (void)conn->write_answer(kestrin::base::as_bytes(reply));
    }
  }

  std::string path_;
  Answer answer_;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::thread thread_;
};

}  // namespace kestrin_cli::testing
