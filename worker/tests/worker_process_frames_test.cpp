// The built kestrin-worker driven as the watcher drives it: bytes that are
// no request, bad frames and closed pipes. The setup is in
// worker_process_fixture.h.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "capped_worker/output.h"
#include "capped_worker/parent.h"
#include "worker/tests/worker_process_fixture.h"

namespace kestrin_worker::testing {
namespace {

TEST_F(WorkerProcess, BytesThatAreNoRequestAreAnsweredAndTheWorkerServesOn) {
  // The runner takes raw bytes, where VaultWorker::call takes only a Request. The limit of 1ull <<
  // 40 bytes is 1 TiB; a plain int could not hold that shift.
  auto runner = capped_worker::parent::Worker::with_args(
      KESTRIN_WORKER_PROGRAM, {}, capped_worker::Limits{1ull << 40, std::chrono::seconds(60)});
  ASSERT_TRUE(runner.has_value());
  // The bodies fail in different ways: empty, not JSON, an op in the wrong case, an array cut
  // short, an op without its fields, and 1000 unclosed brackets that try the nesting depth.
  const std::vector<std::string> garbage = {"",     "not json",           "{\"op\":\"Open\"}",
                                            "[1,2", "{\"op\":\"close\"}", std::string(1000, '[')};
  for (const std::string& g : garbage) {
    auto answer = runner->run(kestrin::base::as_bytes(g));
    ASSERT_TRUE(answer.has_value()) << g;
    auto response = protocol::Response::from_json(kestrin::base::as_text(*answer));
    ASSERT_TRUE(response.has_value()) << g;
    // The refusal has to arrive as a normal response holding an Error, not as a failure of the
    // runner.
    const auto* e = std::get_if<protocol::Response::Error>(&response->value);
    ASSERT_NE(e, nullptr) << g;
    EXPECT_EQ(e->kind, "bad_request") << g;
    EXPECT_FALSE(e->message.empty()) << g;
  }
  // Taken after the last bad body, so the check below shows that the ping was served by the
  // process alive at this point.
  const auto pid = runner->child_pid();
  auto pong = runner->run(kestrin::base::as_bytes(std::string_view(R"({"op":"ping"})")));
  ASSERT_TRUE(pong.has_value());
  // The whole text is compared, so a new version number or a change in field order has to be made
  // here too.
  EXPECT_EQ(kestrin::base::as_text(*pong),
            R"({"status":"ok","result":{"kind":"pong","version":"0.11.4"}})");
  EXPECT_EQ(runner->child_pid(), pid);
}

// A raw child on pipes: a frame the worker cannot take, or input that
// closes, ends it with its vaults closed and their locks released.
TEST_F(WorkerProcess, ABadFrameOrAClosedPipeEndsTheWorkerAndReleasesTheVault) {
  struct Case {
    const char* what;
    std::string tail;  // written after one successful create
    int code;
  };
  // A header is eight bytes of magic and a little-endian length of eight bytes. Setting byte 5 to
  // 1 announces 1 << 40 bytes, and no body follows.
  std::string oversize = "CWREQ001";
  for (int i = 0; i < 8; ++i) oversize.push_back(i == 5 ? '\x01' : '\0');
  // "GARBAGE!" is as long as the real magic and is followed by eight zero bytes, so the worker
  // gets a full header and only the magic is wrong.
  const Case cases[] = {
      {"input closed", "", 0},
      {"request over the frame limit", oversize, 3},
      {"no request magic", "GARBAGE!" + std::string(8, '\0'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case creates the vault at the same path, so what the case before left there has to go
    // first.
    fs::remove_all(vault());
    fs::remove_all(keys());
    fs::create_directories(keys());
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the child kept the write end of its own input, it would never see end of file when the
    // parent closes in[1].
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = KESTRIN_WORKER_PROGRAM;
    std::string flag = "--capped-worker";
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    // The parent gives up the child's ends as well; with out[1] still open here, the read below
    // could not see end of file if the child died early.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);

    const kestrin::base::SecretString body = create_request(vault()).to_json();
    std::string frame = "CWREQ001";
    std::uint8_t len[8];
    // A body of 300 bytes, 0x12C, is announced as 2C 01 and six zero bytes.
    kestrin::base::store_le64(len, body.size());
    frame.append(reinterpret_cast<const char*>(len), 8);
    frame.append(body.view());
    ASSERT_TRUE(kestrin::base::write_all(in[1], kestrin::base::as_bytes(frame)).has_value());
    // Waiting for the answer makes sure the vault is open before the worker is brought to its end.
    auto answer = capped_worker::output::receive(out[0]);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(std::holds_alternative<capped_worker::output::Output>(*answer));
    auto bytes = std::move(std::get<capped_worker::output::Output>(*answer)).into_bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NE(kestrin::base::as_text(*bytes).find("\"kind\":\"opened\""), std::string::npos);

    // With a tail, in[1] stays open until the child has been reaped, so the exit comes from the
    // bad frame and not from closed input.
    if (!c.tail.empty())
      ASSERT_TRUE(kestrin::base::write_all(in[1], kestrin::base::as_bytes(c.tail)).has_value());
    else
      ::close(in[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by a signal fails here; the worker must exit by itself for its code to count.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    if (!c.tail.empty()) ::close(in[1]);
    ::close(out[0]);

    // A second worker opens the same vault, which needs the first one's lock to be gone.
    VaultWorker next = client();
    EXPECT_EQ(kind_of(next.call(open_request())), "ok opened") << "the lock was released";
  }
}

}  // namespace
}  // namespace kestrin_worker::testing
