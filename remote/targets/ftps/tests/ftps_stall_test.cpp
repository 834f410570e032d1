// The FTP store against a vsftpd that stops answering (every process of it
// stopped with SIGSTOP, connections left open) at each step of an operation:
// the operation ends with timeout by the target's time-out, and once the
// server goes on again the same store works at once. A scripted server
// stops at the one step a real one cannot be stopped at on cue.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "remote/store/tests/await.h"
#include "remote/targets/ftps/store.h"
#include "remote/targets/ftps/tests/vsftpd_server.h"
#include "testing/loopback.h"

namespace kestrin_remote::ftps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::Bytes;
using store::Result;
using store::StoreError;
using store::testing::await;
using store::testing::bytes_of;
using Clock = std::chrono::steady_clock;
using K = StoreError::Kind;

// The target's time-out, in seconds; the store gives an operation as a whole
// at least a minute, so an operation that ends well within that ended by the
// time-out of the step it waited in.
constexpr int kTimeout = 5;
// Much longer than any step's time-out and the waits around it, even on a
// loaded machine; much shorter than the minute an operation is given.
constexpr auto kEndsWithin = 40s;
// The server sends and takes at most this many bytes a second, so that a
// transfer of kLarge bytes is still under way when the server is stopped.
constexpr int kRate = 2000000;
constexpr std::size_t kLarge = 8 << 20;

template <class T>
asio::awaitable<void> into(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

// One store operation on the test thread's run time, run in slices so that
// the test can act between them; it is run to its end when dropped.
template <class T>
class Running {
 public:
  explicit Running(asio::awaitable<T> op) {
    auto& io = store::testing::test_context();
    io.restart();
    asio::co_spawn(io, into(std::move(op), out_), asio::detached);
  }
  ~Running() { (void)run_for(std::chrono::hours(1)); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Runs it for at most `limit`, calling `between` after each slice; its
  // result once it has ended.
  const std::optional<T>& run_for(Clock::duration limit,
                                  const std::function<void()>& between = {}) {
    auto& io = store::testing::test_context();
    const auto end = Clock::now() + limit;
    while (!*out_ && Clock::now() < end) {
      io.restart();
      io.run_for(2ms);
      if (between) between();
    }
    return *out_;
  }

 private:
  std::shared_ptr<std::optional<T>> out_ = std::make_shared<std::optional<T>>();
};

// The files of a folder that uploads write before they are renamed, and
// that have bytes already.
std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    std::error_code size_ec;
    if (name.ends_with(kPartSuffix) && fs::file_size(e.path(), size_ec) > 0 && !size_ec) {
      out.push_back(name);
    }
  }
  return out;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(random());
  return b;
}

// Where the server stops.
enum class Step {
  upload,    // while an upload's bytes go to the server
  download,  // while an object's bytes come from it
  command,   // before it answers a command on an open connection
  greeting,  // before it greets a new connection
};

struct Case {
  const char* name;
  Step step;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class StoppedVsftpd : public ::testing::TestWithParam<Case> {};

TEST_P(StoppedVsftpd, TheOperationEndsByTheTimeOutAndTheStoreWorksOnceItGoesOn) {
  const Step step = GetParam().step;
  Vsftpd server(true, "anon_max_rate=" + std::to_string(kRate) + "\n");
  auto p = server.profile("/data/stall");
  p.fields["timeout"] = std::to_string(kTimeout);
  auto store = server.store(p);
  ASSERT_TRUE(store);
  const Bytes old = step == Step::download ? random_bytes(kLarge, 1) : bytes_of("old value");
  if (step != Step::greeting) {
    const auto put = await(store->put("obj", old));
    ASSERT_TRUE(put.has_value()) << put.error().word() << server.log();
  }

  bool paused = false;
  auto pause = [&] {
    if (!paused) server.pause(true);
    paused = true;
  };
  // The server goes on again when the test ends, however it ends.
  struct GoOn {
    const Vsftpd& server;
    bool& paused;
    ~GoOn() {
      if (paused) server.pause(false);
    }
  } go_on{server, paused};

  std::optional<StoreError> failed;
  if (step == Step::upload) {
    Running<Result<void>> op(store->put("obj", random_bytes(kLarge, 2)));
    const auto& r = op.run_for(kEndsWithin, [&] {
      if (!temporary_files(server.data() / "stall").empty()) pause();
    });
    ASSERT_TRUE(paused) << "the upload ended before the server was stopped";
    ASSERT_TRUE(r) << "the upload still waits on the stopped server";
    ASSERT_FALSE(r->has_value());
    failed = r->error();
  } else if (step == Step::download) {
    Running<Result<std::optional<Bytes>>> op(store->get("obj"));
    std::optional<Clock::time_point> asked;
    const auto& r = op.run_for(kEndsWithin, [&] {
      if (!asked && server.log().find("\"RETR obj\"") != std::string::npos) asked = Clock::now();
      if (asked && Clock::now() - *asked > 300ms) pause();
    });
    ASSERT_TRUE(paused) << "the download ended before the server was stopped";
    ASSERT_TRUE(r) << "the download still waits on the stopped server";
    ASSERT_FALSE(r->has_value());
    failed = r->error();
  } else {
    pause();
    Running<Result<std::optional<Bytes>>> op(store->get("obj"));
    const auto& r = op.run_for(kEndsWithin);
    ASSERT_TRUE(r) << "the operation still waits on the stopped server";
    ASSERT_FALSE(r->has_value());
    failed = r->error();
  }
  EXPECT_EQ(*failed, K::timeout) << failed->word();

  server.pause(false);
  paused = false;
  // Nothing of the stopped operation stands in the way of the next ones,
  // and an upload that was cut off left the object it replaces whole.
  if (step != Step::greeting) {
    EXPECT_EQ(read_file(server.data() / "stall/obj"), std::string(old.begin(), old.end()));
  }
  const Bytes next = random_bytes(1 << 20, 3);
  Running<Result<void>> put(store->put("obj", next));
  const auto& stored = put.run_for(kEndsWithin);
  ASSERT_TRUE(stored) << "the next upload still waits";
  ASSERT_TRUE(stored->has_value()) << stored->error().word() << server.log();
  const auto got = await(store->get("obj"));
  ASSERT_TRUE(got.has_value()) << got.error().word();
  EXPECT_EQ(*got, std::optional<Bytes>(next));
  // What the cut-off upload wrote is gone by now.
  EXPECT_EQ(temporary_files(server.data() / "stall"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StoppedVsftpd,
    ::testing::Values(Case{"upload", Step::upload}, Case{"download", Step::download},
                      Case{"command", Step::command}, Case{"greeting", Step::greeting}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A plain FTP server on 127.0.0.1 that knows no folder but "/", refuses to
// make one (as a server does when another connection made it a moment
// before), and then leaves the next command unanswered, as a server that
// stopped right after that refusal would.
class SilentAfterMkd {
 public:
  SilentAfterMkd() {
    const auto listener = kestrin::testing::listen_loopback(4);
    if (listener.fd < 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~SilentAfterMkd() {
    thread_ = {};  // stops and joins
    if (listener_ >= 0) ::close(listener_);
  }
  SilentAfterMkd(const SilentAfterMkd&) = delete;
  SilentAfterMkd& operator=(const SilentAfterMkd&) = delete;

  std::uint16_t port() const { return port_; }
  // Commands it left unanswered.
  int unanswered() const { return unanswered_.load(); }

 private:
  // Waits at most a moment for `fd` to be readable.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }
  static void say(int fd, const std::string& line) {
    const std::string out = line + "\r\n";
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int c = kestrin::testing::accept_within(listener_, 20);
      if (c < 0) continue;
      talk(c, stop);
      ::close(c);
    }
  }

  void talk(int c, const std::stop_token& stop) {
    say(c, "220 ready");
    std::string in;
    bool refused_mkd = false;
    while (!stop.stop_requested()) {
      if (!readable(c)) continue;
      char buf[512];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      for (auto nl = in.find("\r\n"); nl != std::string::npos; nl = in.find("\r\n")) {
        const std::string line = in.substr(0, nl);
        in.erase(0, nl + 2);
        const std::string verb = line.substr(0, line.find(' '));
        if (verb == "USER") {
          say(c, "230 signed in");
        } else if (verb == "TYPE") {
          say(c, "200 binary");
        } else if (verb == "FEAT") {
          say(c, "502 no features");
        } else if (line == "CWD /") {
          say(c, "250 at the top");
        } else if (verb == "CWD" && refused_mkd) {
          ++unanswered_;
        } else if (verb == "CWD") {
          say(c, "550 Failed to change directory.");
        } else if (verb == "MKD") {
          refused_mkd = true;
          say(c, "550 Create directory operation failed.");
        } else {
          say(c, "502 not here");
        }
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> unanswered_{0};
  std::jthread thread_;
};

// A folder that another connection made a moment before is refused to this
// one and then entered. When the server stops answering between the two,
// the upload ends by the time-out, which a later try may get past, and not
// as a refusal, which ends the whole job.
TEST(FtpFolders, AFolderRefusedAndThenNotEnteredInTimeIsATimeOut) {
  SilentAfterMkd server;
  ASSERT_NE(server.port(), 0);
  auto p = ftp_profile(server.port(), "/data/new", false);
  p.fields["timeout"] = "1";
  auto store = anonymous_store(p);
  ASSERT_TRUE(store);
  const auto put = await(store->put("obj", bytes_of("bytes")));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), K::timeout) << put.error().word();
  EXPECT_EQ(server.unanswered(), 1);
}

}  // namespace
}  // namespace kestrin_remote::ftps
