// The control thread: serves the vault host's control socket.

#include <thread>

#include "base/bytes.h"
#include "cli/watch.h"

namespace kestrin_cli::watch {

// ---- the control thread ---------------------------------------------------------------------

namespace {

// A status request has a cached answer to fall back on, so it waits briefly; the others have none
// and wait up to ten minutes.
constexpr auto kStatusWait = std::chrono::milliseconds(1200);
constexpr auto kRequestWait = std::chrono::seconds(600);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string compact(const protocol::Response& response) {
  std::string out;
  out.reserve(128);
  response.to_json(out);
  return out;
}

}  // namespace

// The thread owns the server and takes connections one after another: a request still waiting for
// its answer holds up the next caller. It ends when stop is set or the loop's channel takes no
// more messages.
std::thread start_control(MsgChannel::Sender sender, kestrin_ipc::Server server,
                          std::shared_ptr<std::atomic<bool>> stop, SharedStatus status) {
  return std::thread([sender = std::move(sender), server = std::move(server),
                      stop = std::move(stop), status = std::move(status)]() mutable {
    while (!stop->load()) {
      auto conn = server.accept();
      // A lasting accept error would otherwise make this loop spin.
      if (!conn) {
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      if (stop->load()) break;  // the wake connection of the shutdown
      auto bytes = conn->read_request();
      if (!bytes) continue;  // nothing to answer
      auto request = protocol::HostRequest::from_json(kestrin::base::as_text(*bytes));
      std::optional<std::string> answer;
      // Answered on this thread, so the version can be had while the main loop is busy.
      if (request && std::holds_alternative<protocol::HostRequest::Version>(request->value)) {
        answer = compact(protocol::Response::ok(
            protocol::Reply{protocol::Reply::Pong{std::string(protocol::kVersion)}}));
      } else {
        const bool is_status =
            request && std::holds_alternative<protocol::HostRequest::Status>(request->value);
        auto [answer_tx, answer_rx] = AnswerChannel::make();
        if (!sender.send(Msg{ControlRequest{std::move(*bytes), std::move(answer_tx)}})) break;
        auto got = answer_rx.recv_for(is_status ? Clock::duration(kStatusWait)
                                                : Clock::duration(kRequestWait));
        if (got) {
          answer = std::string(kestrin::base::as_text(*got));
        } else if (is_status) {
          // The loop is busy: the last full status, marked as such.
          std::optional<protocol::StatusInfo> cached;
          {
            // The lock covers the copy alone; turning it into JSON happens outside, so the main
            // loop is not held up.
            std::lock_guard lock(status->mu);
            cached = status->status;
          }
          // Before a first status is stored there is nothing to send, and the caller gets no
          // answer.
          if (cached) {
            cached->busy = true;
            answer = compact(protocol::Response::ok(protocol::Reply{std::move(*cached)}));
          }
        }
      }
      if (answer) (void)conn->write_answer(kestrin::base::as_bytes(*answer));
    }
  });
}

}  // namespace kestrin_cli::watch
