// The built kestrin-worker running whole backup jobs (backup_run) with the
// target's secrets in the request, and stopping one (backup_cancel), as the
// watcher's host does it in service mode. The setup is in
// worker_process_fixture.h.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "base/json.h"
#include "engine/index/sqlite.h"
#include "worker/backup.h"
#include "worker/tests/worker_process_fixture.h"

namespace kestrin_worker::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "00000000000000b1";

Request run_request(const std::string& vault, std::string profile, std::string action,
                    std::string_view secret) {
  Request::BackupRun r;
  r.vault = vault;
  r.profile = std::move(profile);
  r.action = std::move(action);
  r.secret = kestrin::base::SecretString(secret);
  return Request{std::move(r)};
}

// The backup job of the status once it has ended; none when it has not
// within the bound.
std::optional<protocol::BackupJobInfo> ended_job(VaultWorker& w, const std::string& name) {
  for (int i = 0; i < 1500; ++i) {
    auto s = w.call(Request{Request::Status{name}});
    const auto* info = s ? s->get_if<protocol::StatusInfo>() : nullptr;
    if (info == nullptr) return std::nullopt;
    if (info->backup && info->backup->done_secs_ago) return info->backup;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class WorkerBackup : public WorkerProcess {
 protected:
  std::string share_profile() const {
    return R"({"id":")" + std::string(kTarget) +
           R"(","name":"share","kind":"share","fields":{"path":")" + (tmp_ / "share").string() +
           R"("},"encrypt":true})";
  }
};

// A certificate pin on a kind that checks certificates only against the
// system's trusted roots is refused with one line, and nothing is written;
// where the kind uses its pin, or the field is blank, the list is kept. A
// list stored before still reads.
TEST_F(WorkerBackup, APinOnAKindThatDoesNotUseItIsRefused) {
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  const fs::path stored = vault() / "backup" / "remotes.json";
  const auto list = [](std::string_view kind, std::string_view pin) {
    return R"([{"id":")" + std::string(kTarget) + R"(","name":"t","kind":")" + std::string(kind) +
           R"(","fields":{"url":"https://127.0.0.1:1","host":"127.0.0.1","user":"u","tls_pin":")" +
           std::string(pin) + R"("}}])";
  };
  const std::string pin(64, 'a');
  struct Case {
    std::string_view kind;
    std::string pin;
    std::string refused;  // empty: kept
  };
  const Case cases[] = {
      {"webdav", pin,
       "backup target " + std::string(kTarget) +
           " has a tls_pin, which a webdav target does not use: it takes only a certificate the "
           "system trusts; leave the field out"},
      {"s3", pin,
       "backup target " + std::string(kTarget) +
           " has a tls_pin, which a s3 target does not use: it takes only a certificate the "
           "system trusts; leave the field out"},
      {"webdav", " ", ""},
      {"ftp", pin, ""},
      {"mssql", pin, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " '" + c.pin + "'");
    std::error_code ec;
    fs::remove(stored, ec);
    auto answer = w.call(Request{Request::SetRemotes{name, list(c.kind, c.pin)}});
    if (c.refused.empty()) {
      EXPECT_EQ(kind_of(answer), "ok remotes");
      EXPECT_TRUE(fs::exists(stored));
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(kind_of(answer), "error bad_request");
      EXPECT_EQ(answer.error().message, c.refused);
      EXPECT_FALSE(fs::exists(stored));
    }
  }

  // Written before pins there were refused: still read, and shown as it is.
  write(stored, list("webdav", pin));
  auto listed = w.call(Request{Request::Remotes{name}});
  ASSERT_EQ(kind_of(listed), "ok remotes");
  EXPECT_NE(listed->get<Reply::Remotes>().list.find(pin), std::string::npos);
}

// A list that does not read, or holds a target that could never run, is
// refused with a message that starts as it always did and then names the
// target and the key at fault and why; nothing is written. A list of every
// kind with only the fields it cannot do without is kept.
TEST_F(WorkerBackup, AListThatDoesNotReadOrCannotRunNamesTheTargetAndTheKey) {
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  const fs::path stored = vault() / "backup" / "remotes.json";
  const std::string good = R"({"id":"0123456789abcdef","name":"usb disk","kind":"share")";
  const std::string start = "invalid backup target list: ";
  struct Case {
    std::string list;
    std::string message;
  };
  const Case cases[] = {
      {"[" + good + R"(,"schedule":{"every":"daily","wake":"yes"}}])",
       start + R"(target 1 (0123456789abcdef), key schedule.wake: invalid type: string "yes", )"
               "expected a boolean"},
      {R"([{"id":"0123456789ABCDEF","name":"usb disk","kind":"share"}])",
       start + R"(target 1 (0123456789ABCDEF), key id: invalid value: string "0123456789ABCDEF", )"
               "expected a target id of 16 lower-case hexadecimal digits"},
      {"[" + good + R"(},{"id":"1111111111111111","name":"nas","kind":"sftp","encrypt":"true"}])",
       start + R"(target 2 (1111111111111111), key encrypt: invalid type: string "true", )"
               "expected a boolean"},
      {"[" + good + R"(,"retention":{"keep_days":-1}}])",
       start + "target 1 (0123456789abcdef), key retention.keep_days: invalid value: integer "
               "`-1`, expected u32"},
      {"[" + good + R"(,"fields":{"path":"/mnt/b","port":22}}])",
       start + "target 1 (0123456789abcdef), key fields.port: invalid type: integer `22`, "
               "expected a string"},
      {"[" + good + R"(,"name":"again"}])",
       start + "target 1 (0123456789abcdef), key name: duplicate field `name`"},
      {R"([{"id":"0123456789abcdef","kind":"share"}])",
       start + "target 1 (0123456789abcdef): missing field `name`"},
      {R"(["share"])",
       start + R"(target 1: invalid type: string "share", expected struct Profile)"},
      {R"({"id":"0123456789abcdef"})", start + "invalid type: map, expected a sequence"},
      // Lists that read, with a target that could never run.
      {R"([{"id":"0123456789abcdef","name":"nas","kind":"nfs","fields":{"path":"/mnt/b"}}])",
       start + R"(target 1 (0123456789abcdef), key kind: "nfs" is not a kind of target this )"
               "build backs up to: share, s3, webdav, ftp, sftp, mysql or mssql"},
      {"[" + good + R"(}])",
       start + "target 1 (0123456789abcdef), key fields.path: missing: a target of kind share "
               "cannot run without it"},
      {"[" + good + R"(,"fields":{"path":" "}}])",
       start + "target 1 (0123456789abcdef), key fields.path: missing: a target of kind share "
               "cannot run without it"},
      {"[" + good + R"(,"fields":{"path":"media/backup"}}])",
       start + R"(target 1 (0123456789abcdef), key fields.path: "media/backup" is not an )"
               R"(absolute folder: it must begin with "/")"},
      {"[" + good + R"(,"fields":{"path":"/mnt/b"},"schedule":{"every":"monthly"}}])",
       start + R"(target 1 (0123456789abcdef), key schedule.every: "monthly" is not one of )"
               "off, hourly, daily or weekly"},
      {"[" + good + R"(,"fields":{"path":"/mnt/b"},"schedule":{"at":1440}}])",
       start + "target 1 (0123456789abcdef), key schedule.at: 1440 is not a minute of the day "
               "(0 to 1439)"},
      {"[" + good + R"(,"fields":{"path":"/mnt/b"}},)" +
           R"({"id":"0123456789abcdef","name":"nas","kind":"sftp",)" +
           R"("fields":{"host":"nas","user":"backup"}}])",
       start + "target 2 (0123456789abcdef), key id: target 1 has the same id"},
      {R"([{"id":"0123456789abcdef","name":"nas","kind":"sftp",)"
       R"("fields":{"host":"nas","user":"backup","port":"ssh"}}])",
       start + R"(target 1 (0123456789abcdef), key fields.port: "ssh" is not a port number (1 )"
               "to 65535)"},
      {R"([{"id":"0123456789abcdef","name":"nas","kind":"sftp",)"
       R"("fields":{"host":"nas","user":"backup","ssh_pin":"Z9TK"}}])",
       start + R"(target 1 (0123456789abcdef), key fields.ssh_pin: "Z9TK" is not a host key )"
               R"(fingerprint: "SHA256:" and 43 base64 digits, as seen_fingerprint shows it)"},
      {R"([{"id":"0123456789abcdef","name":"s3","kind":"s3",)"
       R"("fields":{"url":"s3.example.com","bucket":"b","access_key":"k"}}])",
       start + R"(target 1 (0123456789abcdef), key fields.url: "s3.example.com" is not a URL )"
               R"(the target takes: http:// or https://, a host, and a path without "?" or "#")"},
      {R"([{"id":"0123456789abcdef","name":"db","kind":"mssql",)"
       R"("fields":{"host":"db","user":"kestrin","tls":"maybe"}}])",
       start + R"(target 1 (0123456789abcdef), key fields.tls: "maybe" is not one of required )"
               "or off"},
      {R"([{"id":"0123456789abcdef","name":"db","kind":"mysql",)"
       R"("fields":{"host":"db","user":"kestrin","database":"my-db"}}])",
       start + R"(target 1 (0123456789abcdef), key fields.database: "my-db" is not a name the )"
               R"(store takes: 1 to 63 ASCII letters, digits and "_", not beginning with a digit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto answer = w.call(Request{Request::SetRemotes{name, c.list}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(kind_of(answer), "error bad_request");
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_FALSE(fs::exists(stored));
  }

  // Each field a kind cannot run without, left out in turn.
  struct Kind {
    std::string_view kind;
    std::vector<std::pair<std::string_view, std::string_view>> needs;
  };
  const Kind kinds[] = {
      {"share", {{"path", "/mnt/backup"}}},
      {"s3", {{"url", "https://s3.example.com"}, {"bucket", "kestrin"}, {"access_key", "AK"}}},
      {"webdav", {{"url", "https://nas.example.com:5006"}, {"user", "backup"}}},
      {"ftp", {{"host", "nas.example.com"}, {"user", "backup"}}},
      {"sftp", {{"host", "nas.example.com"}, {"user", "backup"}}},
      {"mysql", {{"host", "db.example.com"}, {"user", "kestrin"}}},
      {"mssql", {{"host", "sql.example.com"}, {"user", "kestrin"}}},
  };
  const auto target = [](std::string_view id, std::string_view kind, std::string_view fields) {
    return R"({"id":")" + std::string(id) + R"(","name":"t","kind":")" + std::string(kind) +
           R"(","fields":{)" + std::string(fields) + "}}";
  };
  std::string every_kind = "[";
  int n = 0;
  for (const Kind& k : kinds) {
    const auto fields_without = [&](std::string_view left_out) {
      std::string out;
      for (const auto& [field, value] : k.needs) {
        if (field == left_out) continue;
        if (!out.empty()) out += ",";
        out += "\"" + std::string(field) + "\":\"" + std::string(value) + "\"";
      }
      return out;
    };
    for (const auto& [field, value] : k.needs) {
      SCOPED_TRACE(std::string(k.kind) + " without " + std::string(field));
      auto answer = w.call(Request{Request::SetRemotes{
          name, "[" + target("0123456789abcdef", k.kind, fields_without(field)) + "]"}});
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message, start + "target 1 (0123456789abcdef), key fields." +
                                            std::string(field) + ": missing: a target of kind " +
                                            std::string(k.kind) + " cannot run without it");
      EXPECT_FALSE(fs::exists(stored));
    }
    if (n > 0) every_kind += ",";
    every_kind += target("000000000000000" + std::to_string(++n), k.kind, fields_without(""));
  }
  every_kind += "]";
  EXPECT_EQ(kind_of(w.call(Request{Request::SetRemotes{name, every_kind}})), "ok remotes");
  EXPECT_TRUE(fs::exists(stored));
}

TEST_F(WorkerBackup, AWholeJobRunsInTheWorkerAndShowsInItsStatus) {
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  write(docs() / "a.txt", "alpha");
  ASSERT_EQ(kind_of(w.call(Request{Request::Reconcile{name, docs().string(), now_}})),
            "ok reconciled");
  tick_until_idle(w, name);
  fs::create_directories(tmp_ / "share");

  ASSERT_EQ(kind_of(w.call(run_request(name, share_profile(), "run", R"({"__job_only":""})"))),
            "ok done");
  auto job = ended_job(w, name);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->target, kTarget);
  EXPECT_EQ(job->phase, "done") << job->error.value_or("");
  EXPECT_EQ(job->generation, 1u);
  EXPECT_GT(job->uploaded, 0u);
  EXPECT_TRUE(fs::exists(tmp_ / "share" / kVaultId / "catalog/00000000000000000001.json"));
  // The job's snapshot is gone with the job.
  for (const auto& e : fs::directory_iterator(vault() / "backup")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("index-")) << e.path();
  }

  // A verify of what it wrote, then a secret text that does not read: the
  // job ends with bad_request and the history keeps all three.
  ASSERT_EQ(kind_of(w.call(run_request(name, share_profile(), "verify", "{}"))), "ok done");
  job = ended_job(w, name);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->action, "verify");
  EXPECT_EQ(job->phase, "done") << job->error.value_or("");
  for (const char* secret : {"[\"x\"]", R"({"password":1})", R"({"a":"b")"}) {
    ASSERT_EQ(kind_of(w.call(run_request(name, share_profile(), "run", secret))), "ok done");
    job = ended_job(w, name);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->error, std::optional<std::string>("bad_request")) << secret;
  }
  auto s = w.call(Request{Request::Status{name}});
  ASSERT_EQ(kind_of(s), "ok status");
  const auto& backups = s->get<protocol::StatusInfo>().backups;
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].generation, 1u);
  EXPECT_EQ(backups[0].last_error, std::optional<std::string>("bad_request"));

  // Refused before anything starts: an action of another case, a profile
  // that does not read.
  EXPECT_EQ(kind_of(w.call(run_request(name, share_profile(), "Run", "{}"))), "error bad_request");
  EXPECT_EQ(kind_of(w.call(run_request(name, "{}", "run", "{}"))), "error bad_request");
}

// A target's exclude list: the files it names, by their own name or by a
// folder they lie in, leave the generation; nothing stored for them goes to
// the target, while the generation of the other files verifies.
TEST_F(WorkerBackup, ExcludedFilesAreLeftOutOfTheGeneration) {
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  const std::string skipped = prose(3u << 20, 7);
  write(docs() / "keep.txt", "kept words");
  write(docs() / "notes" / "plan.md", "kept plan");
  write(docs() / "film.BIN", skipped);
  write(docs() / "renders" / "day" / "x.txt", prose(2u << 20, 9));
  ASSERT_EQ(kind_of(w.call(Request{Request::Reconcile{name, docs().string(), now_}})),
            "ok reconciled");
  tick_until_idle(w, name);
  fs::create_directories(tmp_ / "share");

  const std::string profile = R"({"id":")" + std::string(kTarget) +
                              R"(","name":"share","kind":"share","fields":{"path":")" +
                              (tmp_ / "share").string() +
                              R"("},"encrypt":false,"exclude":["*.bin","Renders"]})";
  ASSERT_EQ(kind_of(w.call(run_request(name, profile, "run", "{}"))), "ok done");
  auto job = ended_job(w, name);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, "done") << job->error.value_or("");

  // What the vault stored for each file, found by its size in the index.
  fs::path index;
  for (const auto& e : fs::recursive_directory_iterator(vault())) {
    if (e.path().filename() == "live.sqlite") index = e.path();
  }
  ASSERT_FALSE(index.empty());
  auto conn = kestrin::sqlite::Connection::open(index, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(conn);
  const auto stored_as = [&](std::size_t size) {
    auto ids = kestrin::sqlite::query_all<std::string>(
        *conn,
        "SELECT lower(hex(object_id)) FROM revisions WHERE size = ?1 AND id NOT IN "
        "(SELECT rev_id FROM packed)",
        kestrin::sqlite::first_text, static_cast<std::int64_t>(size));
    EXPECT_TRUE(ids);
    EXPECT_EQ(ids->size(), 1u) << "one loose object of " << size << " bytes";
    return ids->empty() ? std::string() : ids->front();
  };
  // Uploaded objects keep their vault key, a versioned name at most added.
  const fs::path objects = tmp_ / "share" / kVaultId / "objects";
  const auto uploaded = [&](const std::string& id) {
    const fs::path folder = objects / id.substr(0, 2);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().filename().string().starts_with(id.substr(2))) return true;
    }
    return false;
  };
  EXPECT_FALSE(uploaded(stored_as(skipped.size())));
  EXPECT_FALSE(uploaded(stored_as(2u << 20)));
  ASSERT_EQ(kind_of(w.call(run_request(name, profile, "verify", "{}"))), "ok done");
  job = ended_job(w, name);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->action, "verify");
  EXPECT_EQ(job->phase, "done") << job->error.value_or("");
}

// A thread that cannot be started (EAGAIN, as under a process or task
// limit), at each thread start of a job in turn: the job ends, with
// thread_start_failed where it needed that thread, and leaves its history
// line and no index snapshot behind; the same worker serves the next job.
TEST_F(WorkerBackup, AThreadThatCannotStartEndsTheJobAndTheWorkerGoesOn) {
  const fs::path control = tmp_ / "thread-fault";
  ASSERT_TRUE(kestrin::testing::put_file(control, "nobody none 0\n"));
  const char* preload = std::getenv("LD_PRELOAD");
  const kestrin::testing::ScopedEnv shim(
      "LD_PRELOAD",
      std::string(preload != nullptr ? preload : "") + " " + KESTRIN_THREAD_FAULT_SHIM);
  const kestrin::testing::ScopedEnv file("KESTRIN_THREAD_FAULT", control.string());
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  for (unsigned i = 0; i < 6; ++i) {
    write(docs() / ("f" + std::to_string(i) + ".txt"), prose(30000 + i, i));
  }
  ASSERT_EQ(kind_of(w.call(Request{Request::Reconcile{name, docs().string(), now_}})),
            "ok reconciled");
  tick_until_idle(w, name);
  fs::create_directories(tmp_ / "share");
  const std::optional<pid_t> pid = w.child_pid();
  ASSERT_TRUE(pid);

  int arm = 0;
  // One job with the worker's `nth` thread start from its request on
  // failing (0: none): the answer to the request, and the job once ended.
  // Each job has a new file to carry, so that it reads and uploads.
  const auto job_with = [&](long nth) {
    write(docs() / ("new" + std::to_string(arm) + ".txt"), prose(20000, 100 + arm));
    EXPECT_EQ(kind_of(w.call(Request{Request::Reconcile{name, docs().string(), now_}})),
              "ok reconciled");
    tick_until_idle(w, name);
    const std::string line =
        "kestrin-worker a" + std::to_string(++arm) + " " + std::to_string(nth) + "\n";
    EXPECT_TRUE(kestrin::testing::put_file(control, line));
    const std::string answer =
        kind_of(w.call(run_request(name, share_profile(), "run", R"({"__job_only":""})")));
    return std::pair{answer, ended_job(w, name)};
  };

  // The starts of a job where none fails.
  const auto [answer, job] = job_with(0);
  ASSERT_EQ(answer, "ok done");
  ASSERT_TRUE(job);
  ASSERT_EQ(job->phase, "done") << job->error.value_or("");
  const long starts = std::atol(read_all(fs::path(control.string() + ".seen")).c_str());
  ASSERT_GE(starts, 2) << "the job's own thread and a thread of its store at least";

  unsigned failed = 0;
  for (long nth = 1; nth <= starts; ++nth) {
    SCOPED_TRACE("thread start " + std::to_string(nth) + " of " + std::to_string(starts));
    const auto [answer, job] = job_with(nth);
    EXPECT_TRUE(answer == "ok done" || answer == "error io") << answer;
    EXPECT_EQ(w.child_pid(), pid) << "the worker did not live on";
    EXPECT_TRUE(job) << "the job did not end";
    if (!job) continue;
    if (job->error) {
      EXPECT_EQ(*job->error, "thread_start_failed");
      ++failed;
    }
  }
  // The job's own thread, at least, cannot be done without.
  EXPECT_GE(failed, 1u);

  const auto history = kestrin_worker::backup::read_history(vault() / "backup");
  EXPECT_EQ(history.size(), static_cast<std::size_t>(starts) + 1);
  for (const auto& e : fs::directory_iterator(vault() / "backup")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("index-")) << e.path();
  }
  // Threads start again: the next job of the same worker ends well.
  const auto [last_answer, last] = job_with(0);
  EXPECT_EQ(last_answer, "ok done");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->phase, "done") << last->error.value_or("");
  EXPECT_EQ(w.child_pid(), pid);
}

// An SFTP server on 127.0.0.1 that takes the connection and never says a
// word, and the profile of a target there with the time-out `timeout`.
class MuteServer {
 public:
  MuteServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~MuteServer() { close(); }
  void close() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  std::string profile(int timeout) const {
    return R"({"id":")" + std::string(kTarget) +
           R"(","name":"mute","kind":"sftp","fields":{"host":"127.0.0.1","port":")" +
           std::to_string(port_) + R"(","user":"u","timeout":")" + std::to_string(timeout) +
           R"("}})";
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(WorkerBackup, ACancelStopsAJobThatWaitsOnItsTarget) {
  // The job waits for the SSH greeting, and tries again after its time-out
  // of 2 s.
  MuteServer mute;
  const std::string profile = mute.profile(2);

  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  ASSERT_EQ(
      kind_of(w.call(run_request(name, profile, "run", R"({"__job_only":"","password":"p"})"))),
      "ok done");
  // One job at a time.
  EXPECT_EQ(kind_of(w.call(run_request(name, profile, "run", "{}"))), "error bad_request");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(kind_of(w.call(Request{Request::BackupCancel{name}})), "ok done");
  auto job = ended_job(w, name);
  mute.close();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->error, std::optional<std::string>("cancelled"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The names in the backup state folder of what jobs hold there: marks and
// index snapshots (with their keep lists).
std::vector<std::string> job_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("running-") || name.starts_with("index-")) out.push_back(name);
  }
  return out;
}

// The worker is killed under a job that waits on its target: the client
// names the signal, and the next worker records the job as interrupted and
// removes what it left. What a process that died left while a worker holds
// the vault is cleared by the next job.
TEST_F(WorkerBackup, AJobCutShortByItsWorkersDeathIsRecordedAndWhatItLeftRemoved) {
  MuteServer mute;
  const std::string profile = mute.profile(60);

  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  const fs::path dir = vault() / "backup";
  ASSERT_EQ(
      kind_of(w.call(run_request(name, profile, "run", R"({"__job_only":"","password":"p"})"))),
      "ok done");
  EXPECT_EQ(job_files(dir).size(), 2u);
  ::kill(w.child_pid().value(), SIGKILL);
  const auto died = w.call(Request{Request::Status{name}});
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().text(), "vault worker failed: worker exited unexpectedly (SIGKILL)");

  const auto status = w.call(Request{Request::Status{name}});
  ASSERT_EQ(kind_of(status), "ok status");
  const auto& info = status->get<protocol::StatusInfo>();
  EXPECT_FALSE(info.backup.has_value());
  ASSERT_EQ(info.backups.size(), 1u);
  EXPECT_EQ(info.backups[0].target, kTarget);
  EXPECT_EQ(info.backups[0].name, "mute");
  EXPECT_EQ(info.backups[0].last_action, "run");
  EXPECT_EQ(info.backups[0].last_error, std::optional<std::string>("interrupted"));
  EXPECT_EQ(info.backups[0].failures, 1u);
  auto lines = backup::read_history(dir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, std::optional<std::string>(backup::kInterruptedText));
  EXPECT_EQ(job_files(dir), std::vector<std::string>{});
  mute.close();

  // Left by a process that died while this worker held the vault.
  backup::Record mark;
  mark.target = std::string(kTarget);
  mark.name = "mute";
  mark.action = "full";
  mark.started = 1'700'000'000;
  write(dir / ("running-" + std::string(kTarget) + "-1.json"), kestrin::json::to_json(mark));
  write(dir / ("index-" + std::string(kTarget) + "-1.sqlite"), "snapshot");
  write(dir / ("index-" + std::string(kTarget) + "-1.keep.json"), "[]");
  fs::create_directories(tmp_ / "share");
  ASSERT_EQ(kind_of(w.call(run_request(name, share_profile(), "run", R"({"__job_only":""})"))),
            "ok done");
  auto job = ended_job(w, name);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, "done") << job->error.value_or("");
  lines = backup::read_history(dir);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].action, "full");
  EXPECT_EQ(lines[1].error, std::optional<std::string>("interrupted"));
  EXPECT_EQ(lines[2].error, std::nullopt);
  EXPECT_EQ(job_files(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrin_worker::testing
