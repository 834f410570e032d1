// The control thread: serves the vault host's control socket.

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "host/host.h"
#include "ipc/ipc.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/response.h"

namespace kestrin_host {

// ---- the control thread ---------------------------------------------------------------------

namespace {

constexpr auto kStatusWait = std::chrono::milliseconds(1200);
constexpr auto kRequestWait = std::chrono::seconds(600);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The answer to a request when no thread can be started to answer it.
constexpr std::string_view kNoRequestThread =
    "thread_start_failed: the system would not start a thread for the request";

kestrin::base::Bytes compact(const protocol::Response& response) {
  std::string out;
  out.reserve(128);
  response.to_json(out);
  const auto b = kestrin::base::as_bytes(out);
  return kestrin::base::Bytes(b.begin(), b.end());
}

// The last full status, marked busy, with the backup job as it stands now.
std::optional<kestrin::base::Bytes> cached_status(const SharedStatus& status,
                                                  const kestrin_worker::backup::Backups& backups) {
  std::optional<protocol::StatusInfo> cached;
  {
    std::lock_guard lock(status->mu);
    cached = status->status;
  }
  if (!cached) return std::nullopt;
  cached->busy = true;
  if (auto job = backups.info()) cached->backup = std::move(*job);
  return compact(protocol::Response::ok(protocol::Reply{std::move(*cached)}));
}

// Requests answered side by side (each waits for the loop on a thread of
// its own); requests are read before they take one.
constexpr int kClientSlots = 16;

struct Slots {
  std::mutex mu;
  std::condition_variable freed;
  int busy = 0;
};

struct Client {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Answers one request: "version" here, the rest through the loop.
void answer_one(kestrin_ipc::Request& request, const MsgChannel::Sender& sender,
                const SharedStatus& status, const kestrin_worker::backup::Backups& backups) {
  auto& bytes = request.bytes;
  bool is_version = false;
  bool is_status = false;
  {
    // Only the two requests without members are told apart here.
    auto parsed = protocol::HostRequest::from_json(kestrin::base::as_text(bytes));
    is_version = parsed && parsed->holds<protocol::HostRequest::Version>();
    is_status = parsed && parsed->holds<protocol::HostRequest::Status>();
  }
  std::optional<kestrin::base::Bytes> answer;
  if (is_version) {
    answer = compact(protocol::Response::ok(
        protocol::Reply{protocol::Reply::Pong{std::string(protocol::kVersion)}}));
  } else {
    auto [answer_tx, answer_rx] = AnswerChannel::make();
    auto ticket = std::make_shared<RequestTicket>();
    if (!sender.send(Msg{ControlRequest{std::move(bytes), std::move(answer_tx), ticket}})) {
      return;
    }
    answer = answer_rx.recv_for(is_status ? Clock::duration(kStatusWait)
                                          : Clock::duration(kRequestWait));
    // Too late: the loop does not carry it out when its turn comes (one
    // it has taken up already is carried out, and its answer dropped).
    if (!answer) (void)ticket->give_up();
    if (!answer && is_status) answer = cached_status(status, backups);
  }
  if (answer) {
    (void)request.connection.write_answer(*answer);
    // An answer may carry a key file.
    kestrin::base::wipe(answer->data(), answer->size());
  }
}

}  // namespace

std::thread start_control(MsgChannel::Sender sender, kestrin_ipc::Server server,
                          std::shared_ptr<std::atomic<bool>> stop, SharedStatus status,
                          kestrin_worker::backup::Backups backups) {
  return std::thread([sender = std::move(sender), server = std::move(server),
                      stop = std::move(stop), status = std::move(status),
                      backups = std::move(backups)]() mutable {
    ::pthread_setname_np(::pthread_self(), "kestrin-control");
    // Requests are read side by side on this thread, so that a client that
    // is slow to send one, or sends nothing, holds no slot; each request
    // read whole is answered on a thread of its own.
    auto slots = std::make_shared<Slots>();
    std::vector<Client> clients;
    const auto reap = [&clients]() {
      std::erase_if(clients, [](Client& c) {
        if (!c.done->load()) return false;
        c.thread.join();
        return true;
      });
    };
    while (!stop->load()) {
      // Only the owner's programs are read; a client has the server's
      // time-out to send its request and to take the answer.
      auto request = server.next_request(*stop);
      if (!request) {
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      if (!*request) break;  // stopping
      reap();
      {
        std::unique_lock lock(slots->mu);
        slots->freed.wait(lock, [&] { return slots->busy < kClientSlots; });
        ++slots->busy;
      }
      reap();
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto held = std::make_shared<kestrin_ipc::Request>(std::move(**request));
      const auto free_slot = [slots] {
        {
          std::lock_guard lock(slots->mu);
          --slots->busy;
        }
        slots->freed.notify_all();
      };
      try {
        std::thread thread([held, &sender, &status, &backups, free_slot, done]() mutable {
          ::pthread_setname_np(::pthread_self(), kRequestThreadName);
          answer_one(*held, sender, status, backups);
          held.reset();
          done->store(true);
          free_slot();
        });
        clients.push_back(Client{std::move(thread), std::move(done)});
      } catch (const std::system_error&) {
        // No thread to answer on: the request is refused at once, and the
        // next one is read as usual.
        (void)held->connection.write_answer(compact(
            protocol::Response::error(protocol::ErrorKind::Io, std::string(kNoRequestThread))));
        held.reset();
        free_slot();
      }
    }
    for (Client& c : clients) c.thread.join();
  });
}
}  // namespace kestrin_host
