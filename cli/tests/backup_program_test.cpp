// A running kestrin-cli watch backs its vault up to a share folder, end to
// end: the target list set through the control socket, backup-start, a
// second backup after a change that sends only what changed, and verify
// runs that pass on the intact target and report a flipped byte. A damaged
// object is named and stored again by the next run; secrets stay out of the
// target list; the backup state is private whatever the umask.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cli/tests/backup_program_fixture.h"
#include "testing/loopback.h"
#include "testing/text_match.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::backup_program;
using testing::overwrite_file;
using testing::Ran;
using testing::wait_until;

TEST_F(BackupProgram, BackupsToAShareThroughTheRunningHost) {
  std::map<fs::path, std::string> files;
  for (int i = 0; i < 20; ++i) {
    files[docs / ("f" + std::to_string(i) + ".txt")] = "file " + std::to_string(i) + "\n";
  }
  files[docs / "big.bin"] = std::string(9 << 20, 'b') + "tail";  // two parts when stored whole
  protect(files);
  auto watcher = watch();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return captured(files); }, 60s)) << watcher.out();

  // The target list, through the control socket.
  const std::string set = set_remotes(share_list());
  ASSERT_NE(set.find(R"("status":"ok")"), std::string::npos) << set;
  EXPECT_TRUE(fs::exists(history::state_dir(vault) / "remotes.json"));

  // The first backup.
  Ran first = cli({"backup-start", std::string(kTarget)});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "backup started\n");
  auto r = records(1);
  ASSERT_EQ(r.size(), 1u) << watcher.out() << watcher.err();
  ASSERT_FALSE(r[0].error.has_value()) << *r[0].error;
  EXPECT_EQ(r[0].generation, 1u);
  EXPECT_EQ(r[0].uploaded, r[0].files);
  const auto before = stored_files();

  // One file changes; the next backup sends only the vault files that the
  // change added or rewrote, and the new index snapshot.
  files[docs / "f3.txt"] = "file 3, changed\n";
  overwrite_file(docs / "f3.txt", files[docs / "f3.txt"]);
  ASSERT_TRUE(wait_until([&] { return captured(files); }, 60s)) << watcher.out();
  std::this_thread::sleep_for(1s);  // the watcher's pass ends
  const auto after = stored_files();
  std::uint64_t changed = 0;
  for (const auto& [key, id] : after) {
    auto it = before.find(key);
    if (it == before.end() || it->second != id) ++changed;
  }
  ASSERT_GT(changed, 0u);
  Ran second = cli({"backup-start", std::string(kTarget)});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  r = records(2);
  ASSERT_EQ(r.size(), 2u) << watcher.out();
  ASSERT_FALSE(r[1].error.has_value()) << *r[1].error;
  EXPECT_EQ(r[1].generation, 2u);
  EXPECT_EQ(r[1].uploaded, changed + 1);
  EXPECT_EQ(r[1].files, after.size() + 1);

  // Verify passes on the intact target.
  std::string asked = backup("verify");
  ASSERT_NE(asked.find(R"("status":"ok")"), std::string::npos) << asked;
  r = records(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].action, "verify");
  ASSERT_FALSE(r[2].error.has_value()) << *r[2].error;
  EXPECT_EQ(r[2].files, r[1].files);
  EXPECT_EQ(r[2].generation, 2u);

  // One flipped byte in an uploaded object: verify reports it.
  const fs::path victim = largest_object();
  ASSERT_FALSE(victim.empty());
  flip_byte(victim);
  asked = backup("verify");
  ASSERT_NE(asked.find(R"("status":"ok")"), std::string::npos) << asked;
  r = records(4);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3].error, std::optional<std::string>("tampered"));

  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
}

// The watcher's output has one line when a job starts and one when it ends,
// with its kind, target, result, bytes and seconds, as it has for captures.
TEST_F(BackupProgram, TheWatchTellsWhenAJobStartsAndHowItEnded) {
  const std::map<fs::path, std::string> files{{docs / "a.txt", "a\n"}, {docs / "b.txt", "b\n"}};
  auto watcher = backed_up(files);
  ASSERT_FALSE(HasFailure());
  const std::string target(kTarget);
  const auto has = [&](const std::string& pattern) {
    return wait_until([&] { return kestrin::testing::contains_match(watcher.out(), pattern); },
                      30s);
  };
  EXPECT_TRUE(has("\\n[0-9]+ backup started: kind=share target=" + target + " action=run\\n"))
      << watcher.out();
  EXPECT_TRUE(has("\\n[0-9]+ backup done: kind=share target=" + target +
                  " action=run result=done bytes=[1-9][0-9]* seconds=[0-9]+\\n"))
      << watcher.out();

  // The share is gone, a file in its place: the next job fails and says so.
  fs::remove_all(share);
  overwrite_file(share, "no folder");
  ASSERT_NE(backup("run").find(R"("status":"ok")"), std::string::npos);
  const auto r = records(2);
  ASSERT_EQ(r.size(), 2u);
  ASSERT_TRUE(r[1].error.has_value());
  EXPECT_TRUE(has("\\n[0-9]+ backup failed: kind=share target=" + target +
                  " action=run result=" + *r[1].error + " bytes=[0-9]+ seconds=[0-9]+(: .+)?\\n"))
      << watcher.out();

  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
}

// A share target's folder that is not there, such as the folder of a disk
// that is not mounted, is never made, nor any folder above it: the job ends
// with not_found and says which folder is missing and what to do, and
// nothing is written. Once the folder is there, the job stores the vault in
// folders of its own below it.
TEST_F(BackupProgram, AShareWhoseFolderIsMissingIsNeverMade) {
  const std::map<fs::path, std::string> files{{docs / "a.txt", "a\n"}};
  protect(files);
  auto watcher = watch();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return captured(files); }, 60s)) << watcher.out();
  const fs::path media = tmp / "media";
  const fs::path disk = media / "me" / "backup";
  const std::string set = set_remotes(share_list(disk));
  ASSERT_NE(set.find(R"("status":"ok")"), std::string::npos) << set;

  Ran started = cli({"backup-start", std::string(kTarget)});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_EQ(started.out, "backup started\n");
  auto r = records(1);
  ASSERT_EQ(r.size(), 1u) << watcher.out();
  EXPECT_EQ(r[0].error, std::optional<std::string>("not_found"));
  const std::string why = "the backup folder " + disk.string() +
                          " does not exist: mount the disk that holds it, or make the folder";
  EXPECT_EQ(r[0].message, std::optional<std::string>(why));
  EXPECT_EQ(r[0].bytes_sent, 0u);
  EXPECT_TRUE(wait_until(
      [&] {
        return watcher.out().find(" backup failed: kind=share target=" + std::string(kTarget) +
                                  " action=run result=not_found bytes=0 seconds=") !=
                   std::string::npos &&
               watcher.out().find(": " + why + "\n") != std::string::npos;
      },
      30s))
      << watcher.out();
  EXPECT_FALSE(fs::exists(media));

  // The disk is there now.
  fs::create_directories(disk);
  ASSERT_NE(backup("run").find(R"("status":"ok")"), std::string::npos);
  r = records(2);
  ASSERT_EQ(r.size(), 2u) << watcher.out();
  EXPECT_EQ(r[1].error, std::nullopt) << *r[1].error;
  EXPECT_EQ(r[1].generation, 1u);
  EXPECT_FALSE(fs::is_empty(disk));

  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
}

// A job that fails with a word that leaves it open (a kind this build has
// no store for, settings its store does not take, a secret store that does
// not answer, a server that cannot be reached) says what failed after its
// word, in its watch line and its history line alike. The targets are in a
// list written before such lists were refused.
TEST_F(BackupProgram, AFailedJobsLineSaysWhatFailedBeyondItsWord) {
  auto watcher = watch();
  ASSERT_FALSE(HasFailure());
  const std::string port = std::to_string(kestrin::testing::free_port());
  struct Case {
    std::string id;
    std::string kind;
    std::string fields;
    std::string word;
    std::string message;
  };
  const Case cases[] = {
      {"00000000000000a1", "nfs", R"({"path":"/mnt/backup"})", "unsupported",
       R"("nfs" is not a kind of target this build backs up to: share, s3, webdav, ftp, sftp, )"
       "mysql or mssql"},
      {"00000000000000a2", "share", R"({"path":"backup"})", "config_invalid",
       R"(the target's settings cannot be used: key fields.path: "backup" is not an absolute )"
       R"(folder: it must begin with "/")"},
      // No Secret Service answers the watch (its session bus does not exist).
      {"00000000000000a3", "sftp", R"({"host":"127.0.0.1","port":")" + port + R"(","user":"u"})",
       "secret_store",
       R"(the secret store could not be read for the target's password (service "Kestrin )"
       R"(remote", account "00000000000000a3/password"): no Secret Service answers on this )"
       "session's bus, or it is locked"},
      {"00000000000000a4", "mssql",
       R"({"host":"127.0.0.1","port":")" + port + R"(","user":"u","tls":"off"})", "connect",
       "no connection to 127.0.0.1 port " + port +
           " could be made, or it was lost: check the target's address, and that the server "
           "runs and this computer reaches it"},
  };
  std::string list = "[";
  for (const Case& c : cases) {
    if (list.size() > 1) list += ",";
    list += R"({"id":")" + c.id + R"(","name":"t","kind":")" + c.kind + R"(","fields":)" +
            c.fields + "}";
  }
  list += "]";
  ASSERT_TRUE(testing::put_file(history::state_dir(vault) / "remotes.json", list));

  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The job before may still be ending after its history line was written.
    std::string answer;
    wait_until(
        [&] {
          answer = host(R"({"op":"backup","target":")" + c.id + R"(","action":"run"})");
          return answer.find("a backup is running") == std::string::npos;
        },
        30s);
    ASSERT_NE(answer.find(R"("status":"ok")"), std::string::npos) << answer;
    const auto r = records(++n);
    ASSERT_EQ(r.size(), n) << watcher.out();
    EXPECT_EQ(r.back().error, std::optional<std::string>(c.word));
    EXPECT_EQ(r.back().message, std::optional<std::string>(c.message));
    const std::string line = " backup failed: kind=" + c.kind + " target=" + c.id +
                             " action=run result=" + c.word + " bytes=0 seconds=";
    EXPECT_TRUE(wait_until(
        [&] {
          const std::string out = watcher.out();
          const auto at = out.find(line);
          return at != std::string::npos &&
                 out.substr(at, out.find('\n', at) - at).ends_with(": " + c.message);
        },
        30s))
        << watcher.out();
  }

  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
}

TEST_F(BackupProgram, AVerifyNamesTheDamagedObjectAndTheNextRunStoresItAgain) {
  std::map<fs::path, std::string> files;
  for (int i = 0; i < 5; ++i) {
    files[docs / ("f" + std::to_string(i) + ".txt")] = "file " + std::to_string(i) + "\n";
  }
  files[docs / "big.bin"] = std::string(200'000, 'b') + "tail";
  auto watcher = backed_up(files);
  ASSERT_FALSE(HasFailure());
  std::vector<history::Record> r;

  // Damage on the target is mended by the next run of either kind: it
  // stores the damaged file again instead of naming the broken copy once
  // more, and the verify after it passes.
  std::size_t n = 1;
  for (const std::string action : {"run", "full"}) {
    SCOPED_TRACE(action);
    const fs::path victim = largest_object();
    ASSERT_FALSE(victim.empty());
    flip_byte(victim);
    ASSERT_NE(backup("verify").find(R"("status":"ok")"), std::string::npos);
    r = records(++n);
    ASSERT_EQ(r.size(), n);
    EXPECT_EQ(r.back().error, std::optional<std::string>("tampered"));
    ASSERT_EQ(r.back().damaged, std::optional<std::string>(vault_file_of(victim)));
    EXPECT_TRUE(fs::is_regular_file(vault / *r.back().damaged)) << *r.back().damaged;
    const std::uint64_t generation = r[n - 2].generation;

    ASSERT_NE(backup(action).find(R"("status":"ok")"), std::string::npos);
    r = records(++n);
    ASSERT_EQ(r.size(), n);
    ASSERT_FALSE(r.back().error.has_value()) << *r.back().error;
    EXPECT_GE(r.back().uploaded, 1u);
    EXPECT_EQ(r.back().generation, generation + 1);

    ASSERT_NE(backup("verify").find(R"("status":"ok")"), std::string::npos);
    r = records(++n);
    ASSERT_EQ(r.size(), n);
    EXPECT_FALSE(r.back().error.has_value()) << *r.back().error;
    EXPECT_EQ(r.back().damaged, std::nullopt);
    EXPECT_EQ(r.back().generation, generation + 1);
  }

  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
}

TEST_F(BackupProgram, ASecretInTheTargetListIsRefusedNeverWrittenNorShown) {
  auto watcher = watch();
  ASSERT_FALSE(HasFailure());
  const fs::path remotes_file = history::state_dir(vault) / "remotes.json";
  const auto list_with = [](std::string_view kind, std::string_view field, std::string_view value) {
    return R"([{"id":")" + std::string(kTarget) + R"(","name":"t","kind":")" + std::string(kind) +
           R"(","fields":{"host":"backup.example","user":"backup",")" + std::string(field) +
           R"(":")" + std::string(value) + R"("}}])";
  };
  const std::string listed = R"({"op":"remotes"})";

  // Each kind's secret field, and a password given to a kind that has none.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"sftp", "password"}, {"webdav", "password"},        {"mssql", "password"},
      {"s3", "secret_key"}, {"azure_blob", "account_key"}, {"share", "password"}};
  for (const auto& [kind, field] : cases) {
    SCOPED_TRACE(std::string(kind) + " " + std::string(field));
    const std::string answer = set_remotes(list_with(kind, field, "hunter2"));
    auto parsed = kestrin::json::parse(answer, 8);
    ASSERT_TRUE(parsed.has_value()) << answer;
    const auto* status = parsed->find("status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(*status->as_string(), "error") << answer;
    const auto* message = parsed->find("message");
    ASSERT_NE(message, nullptr) << answer;
    EXPECT_NE(message->as_string()->find(R"(service "Kestrin remote", account ")" +
                                         std::string(kTarget) + "/" + std::string(field) + "\""),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("hunter2"), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(remotes_file));
    EXPECT_EQ(host(listed).find("hunter2"), std::string::npos);
  }

  // An empty secret field is what a list without the secret holds.
  const std::string accepted = set_remotes(list_with("sftp", "password", ""));
  EXPECT_NE(accepted.find(R"("status":"ok")"), std::string::npos) << accepted;

  // A list written before secrets were refused still holds one: the answer
  // of `remotes` lists the target without it.
  overwrite_file(remotes_file, list_with("sftp", "password", "hunter2"));
  const std::string shown = host(listed);
  EXPECT_NE(shown.find(kTarget), std::string::npos) << shown;
  EXPECT_NE(shown.find("backup.example"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;

  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
}

// A thread that cannot be started in the watch (EAGAIN, as under a unit's
// TasksMax or a user's process limit), at each thread start of a backup
// request in turn, from the thread that answers it to the end of its job:
// the request is answered, with an io error where it needed that thread; a
// job that started ends in the history; and the watch answers the next
// request and stops cleanly in the end.
TEST_F(BackupProgram, AThreadThatCannotStartEndsTheRequestOrTheJobAndTheWatchGoesOn) {
  const fs::path control = tmp / "thread-fault";
  ASSERT_TRUE(testing::put_file(control, "nobody none 0\n"));
  const char* preload = std::getenv("LD_PRELOAD");
  cli.set_env("LD_PRELOAD",
              std::string(preload != nullptr ? preload : "") + " " + KESTRIN_THREAD_FAULT_SHIM);
  cli.set_env("KESTRIN_THREAD_FAULT", control.string());
  auto watcher = backed_up({{docs / "a.txt", "a\n"}, {docs / "b.txt", "b\n"}});
  ASSERT_FALSE(HasFailure());

  int arm = 0;
  // Only the request's own thread starts are counted, and failed: the
  // control thread's start of the thread that answers it, the starts made
  // by that thread and by the loop's call thread that carries the request
  // out (both go by the request's name), and those of every thread these
  // start. What else the watch starts meanwhile, such as the threads of its
  // capture passes, goes on as it would.
  const auto fail_at = [&](long nth) {
    EXPECT_TRUE(testing::put_file(control, "kestrin-cli a" + std::to_string(++arm) + " " +
                                               std::to_string(nth) +
                                               " from=kestrin-control,kestrin-request\n"));
  };
  // Threads start again, and the same watch answers through its loop and
  // its worker; each case then starts where the counted one did: no job
  // still ending, and a worker that was started afresh has opened the vault
  // again (the status goes through it).
  const auto settled = [&] {
    fail_at(0);
    std::string status;
    const bool idle = wait_until(
        [&] {
          status = host(R"({"op":"status"})");
          const auto parsed = kestrin::json::parse(status, 16);
          const auto* result = parsed ? parsed->find("result") : nullptr;
          const auto* busy = result != nullptr ? result->find("busy") : nullptr;
          if (result == nullptr || (busy != nullptr && busy->as_bool() && *busy->as_bool())) {
            return false;
          }
          const auto* job = result->find("backup");
          const auto* ended = job != nullptr ? job->find("done_secs_ago") : nullptr;
          return ended != nullptr && !ended->is_null();
        },
        30s);
    EXPECT_TRUE(idle) << status << watcher.err();
  };
  std::size_t jobs = 1;
  // The starts from a request to the end of its job, where none fails.
  fail_at(0);
  std::string answer = backup("run");
  ASSERT_NE(answer.find(R"("status":"ok")"), std::string::npos) << answer;
  ASSERT_EQ(records(++jobs).size(), jobs);
  const long starts = std::atol(testing::read_all(control.string() + ".seen").c_str());
  ASSERT_GE(starts, 3) << "the request's thread, the worker's pipes and the job's at least";
  settled();
  ASSERT_FALSE(HasFailure());

  bool refused = false;
  for (long nth = 1; nth <= starts; ++nth) {
    SCOPED_TRACE("thread start " + std::to_string(nth) + " of " + std::to_string(starts));
    fail_at(nth);
    answer = backup("run");
    const bool ok = answer.find(R"("status":"ok")") != std::string::npos;
    // The watch's own thread (the request's, the job's), or one of the
    // pipes to its worker, which the worker runner then starts afresh.
    const bool no_thread = (answer.find(R"("kind":"io")") != std::string::npos &&
                            answer.find("thread_start_failed") != std::string::npos) ||
                           (answer.find(R"("kind":"worker")") != std::string::npos &&
                            answer.find("cannot start a thread") != std::string::npos);
    EXPECT_TRUE(ok || no_thread) << answer << watcher.err();
    refused = refused || no_thread;
    if (ok || answer.find("for the job") != std::string::npos) {
      const auto r = records(++jobs);
      ASSERT_EQ(r.size(), jobs) << watcher.out() << watcher.err();
      EXPECT_TRUE(!r.back().error || *r.back().error == "thread_start_failed") << *r.back().error;
    }
    settled();
    answer = host(R"({"op":"version"})");
    ASSERT_NE(answer.find(R"("status":"ok")"), std::string::npos) << answer << watcher.err();
  }
  EXPECT_TRUE(refused);

  answer = backup("run");
  ASSERT_NE(answer.find(R"("status":"ok")"), std::string::npos) << answer;
  const auto r = records(++jobs);
  ASSERT_EQ(r.size(), jobs);
  EXPECT_EQ(r.back().error, std::nullopt);
  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
}

TEST_F(BackupProgram, TheBackupStateIsPrivateWhateverTheUmask) {
  struct Umask {
    mode_t old;
    ~Umask() { ::umask(old); }
  } const restore{::umask(022)};
  // A backup folder left open to others by an earlier version.
  ASSERT_EQ(::mkdir(history::state_dir(vault).c_str(), 0755), 0);
  auto watcher = backed_up({{docs / "a.txt", "a\n"}, {docs / "b.txt", "b\n"}});
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(backup("verify").find(R"("status":"ok")"), std::string::npos);
  ASSERT_EQ(records(2).size(), 2u);
  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();

  const fs::path dir = history::state_dir(vault);
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"history.jsonl", "remotes.json", "seed.key"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
  }
}

}  // namespace
}  // namespace kestrin_cli
