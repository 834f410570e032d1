// The vault host's control thread: requests read from its socket, answered
// at once where the loop is not needed and handed to the loop otherwise.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "host/host.h"
#include "ipc/ipc.h"
#include "testing/temp_dir.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/response.h"

namespace kestrin_host {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::TempDir;

class Control : public ::testing::Test {
 protected:
  Control() { start(); }
  ~Control() override { end(); }
  // (Re)starts the control thread on a fresh socket.
  void start(kestrin_ipc::ServerOptions options = {}) {
    auto server = kestrin_ipc::Server::bind(socket_, std::move(options));
    ASSERT_TRUE(server.has_value());
    auto [tx, rx] = MsgChannel::make();
    rx_.emplace(std::move(rx));
    stop_->store(false);
    thread_ = start_control(tx, std::move(*server), stop_, cache_, backups_);
  }
  void end() {
    if (!thread_.joinable()) return;
    stop_->store(true);
    kestrin_ipc::Server::wake(socket_);
    thread_.join();
  }
  std::expected<std::string, kestrin::base::IoError> call(std::string_view request) {
    auto answer = kestrin_ipc::call(socket_, kestrin::base::as_bytes(request), 2000ms);
    if (!answer) return std::unexpected(answer.error());
    return std::string(kestrin::base::as_text(*answer));
  }

  TempDir tmp_;
  std::string socket_ = (tmp_ / "host.sock").string();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  SharedStatus cache_ = std::make_shared<StatusCache>();
  kestrin_worker::backup::Backups backups_;
  std::optional<MsgChannel::Receiver> rx_;
  std::thread thread_;
};

TEST_F(Control, VersionIsAnsweredWithoutTheLoop) {
  auto answer = call(R"({"op":"version"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"status":"ok","result":{"kind":"pong","version":"0.11.4"}})");
  EXPECT_FALSE(rx_->try_recv().has_value());
}

TEST_F(Control, OtherRequestsGoToTheLoopAsReceived) {
  std::expected<std::string, kestrin::base::IoError> answer;
  std::thread client([&] { answer = call(R"({"op":"pause" })"); });
  auto msg = rx_->recv_for(5s);
  ASSERT_TRUE(msg.has_value());
  auto* request = std::get_if<ControlRequest>(&msg->value);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(kestrin::base::as_text(request->bytes), R"({"op":"pause" })");
  const std::string reply = R"({"status":"ok","result":{"kind":"done"}})";
  const auto b = kestrin::base::as_bytes(reply);
  request->answer.send(kestrin::base::Bytes(b.begin(), b.end()));
  client.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, reply);
}

TEST_F(Control, ABusyLoopLeavesStatusToTheCache) {
  // Nothing cached yet: the connection closes without an answer.
  EXPECT_FALSE(call(R"({"op":"status"})").has_value());
  {
    std::lock_guard lock(cache_->mu);
    cache_->status.emplace();
    cache_->status->vault = "v";
  }
  // A backup job that runs meanwhile shows as it stands now.
  std::atomic<bool> release{false};
  backups_ = kestrin_worker::backup::Backups([&](const kestrin_worker::backup::JobRun&) {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return kestrin_worker::backup::Outcome{};
  });
  end();
  start();
  kestrin_worker::backup::Profile target;
  target.id = "0123456789abcdef";
  ASSERT_TRUE(backups_.start("run", target, {}).has_value());

  const auto asked = Clock::now();
  auto answer = call(R"({"op":"status"})");
  EXPECT_GE(Clock::now() - asked, 1200ms);
  release = true;
  ASSERT_TRUE(answer.has_value());
  auto response = protocol::Response::from_json(*answer);
  ASSERT_TRUE(response.has_value());
  const auto* status = response->reply()->get_if<protocol::StatusInfo>();
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->busy);
  EXPECT_EQ(status->vault, "v");
  ASSERT_TRUE(status->backup.has_value());
  EXPECT_EQ(status->backup->target, "0123456789abcdef");
  // The loop never came to it: when it does, it is not carried out.
  auto msg = rx_->try_recv();
  ASSERT_TRUE(msg.has_value());
  EXPECT_FALSE(std::get<ControlRequest>(msg->value).ticket->take());
  for (int i = 0; i < 500 && backups_.busy(); ++i) std::this_thread::sleep_for(10ms);
}

TEST_F(Control, SilentClientsHoldNobodyUp) {
  // Ten programs connect and say nothing (or half a frame).
  std::vector<kestrin::base::UniqueFd> silent;
  for (int i = 0; i < 10; ++i) {
    auto conn = kestrin_ipc::connect(socket_, 1000ms);
    ASSERT_TRUE(conn.has_value());
    if (i % 2 == 1) {
      const std::uint8_t half[2] = {0x10, 0x00};
      ASSERT_EQ(::write(conn->get(), half, sizeof half), 2);
    }
    silent.push_back(std::move(*conn));
  }
  // Another is answered at once, not after their time-outs.
  const auto asked = Clock::now();
  auto answer = call(R"({"op":"version"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_LT(Clock::now() - asked, 2s);
  // The silent ones are hung up on in their turn.
  char byte = 0;
  for (auto& conn : silent) EXPECT_EQ(::read(conn.get(), &byte, 1), 0);
  EXPECT_LT(Clock::now() - asked, 8s);
}

TEST_F(Control, HundredsOfIdleClientsHoldUpNoRequest) {
  // Room for 500 connections at both ends in this one process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < 2048) GTEST_SKIP() << "the open-file limit is below 2048";
  // A limit to send the request that no idle client reaches during the test,
  // however loaded the machine.
  end();
  kestrin_ipc::ServerOptions options;
  options.io_timeout = 120s;
  start(std::move(options));

  // 500 programs connect and say nothing, or stop inside their frame.
  std::vector<kestrin::base::UniqueFd> idle;
  for (int i = 0; i < 500; ++i) {
    auto conn = kestrin_ipc::connect(socket_, 10'000ms);
    ASSERT_TRUE(conn.has_value()) << i << ": " << conn.error().text;
    if (i % 3 == 1) {
      const std::uint8_t head[2] = {0x10, 0x00};
      ASSERT_EQ(::write(conn->get(), head, sizeof head), 2);
    } else if (i % 3 == 2) {
      const std::uint8_t part[6] = {0x10, 0x00, 0x00, 0x00, '{', '"'};
      ASSERT_EQ(::write(conn->get(), part, sizeof part), 6);
    }
    idle.push_back(std::move(*conn));
  }
  // Another one is answered; with a slot held per idle client it would wait
  // for their time-outs and run into its own 60 s limit here.
  auto conn = kestrin_ipc::connect(socket_, 10'000ms);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(
      kestrin_ipc::write_frame(conn->get(), kestrin::base::as_bytes(R"({"op":"version"})")));
  auto answer = kestrin_ipc::read_frame(conn->get(), Clock::now() + 60s);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(kestrin::base::as_text(*answer),
            R"({"status":"ok","result":{"kind":"pong","version":"0.11.4"}})");
  // ... while every idle client is still connected, unanswered.
  int hung_up = 0;
  for (auto& c : idle) {
    char byte = 0;
    const ssize_t n = ::recv(c.get(), &byte, 1, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++hung_up;
  }
  EXPECT_EQ(hung_up, 0);
}

TEST_F(Control, AnOversizedFrameIsHungUpOnUnread) {
  auto conn = kestrin_ipc::connect(socket_, 1000ms);
  ASSERT_TRUE(conn.has_value());
  const std::uint8_t head[4] = {0x01, 0x00, 0x10, 0x00};  // 1,048,577
  ASSERT_EQ(::write(conn->get(), head, sizeof head), 4);
  char byte = 0;
  EXPECT_LE(::read(conn->get(), &byte, 1), 0);
  EXPECT_FALSE(rx_->recv_for(100ms).has_value());
  // The next client is served as ever.
  EXPECT_TRUE(call(R"({"op":"version"})").has_value());
}

TEST_F(Control, AnotherUsersProgramIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a client under another user";
  // Opened wide on purpose: only the peer check stands in the way.
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod(socket_.c_str(), 0666);
  const std::string request = R"({"op":"shutdown"})";
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(request.size());
  frame += request;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Nothing but system calls from here on.
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(2);
    }
    // The host may hang up before the request is even written.
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char byte = 0;
    ::_exit(::read(fd, &byte, 1) > 0 ? 0 : 1);
  }
  // Were it let through, the request would reach the loop, which answers.
  int status = 0;
  bool reached_loop = false;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    if (auto msg = rx_->recv_for(10ms)) {
      reached_loop = true;
      const auto b = kestrin::base::as_bytes(R"({"status":"ok","result":{"kind":"done"}})");
      std::get<ControlRequest>(msg->value).answer.send(kestrin::base::Bytes(b.begin(), b.end()));
    }
  }
  EXPECT_FALSE(reached_loop);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: answered, 2: could not connect";
  // The owner is served.
  EXPECT_TRUE(call(R"({"op":"version"})").has_value());
}

TEST_F(Control, StoppingRemovesTheSocket) {
  end();
  EXPECT_FALSE(fs::exists(socket_));
}

}  // namespace
}  // namespace kestrin_host
