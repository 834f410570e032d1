/*
 * Drives backup jobs at two levels. The fixture tests call run_job directly against an in-memory
 * store and check the returned Outcome, the progress phase and the objects left on the target. The
 * slot tests hand a job function to Backups, start it with a Profile and a Prepared, poll busy()
 * until it ends, and then compare what the slot passes on: the status from info(), the notes from
 * take_notes() and the lines from read_history(). Each slot test waits for the end before it reads
 * the history, as a job's line belongs to its end.
 */
#include "worker/backup_job.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "remote/backup/catalog.h"
#include "remote/backup/keys.h"
#include "remote/store/memory_store.h"
#include "remote/store/runtime.h"
#include "testing/temp_dir.h"

namespace kestrin_worker::backup {
namespace {

namespace remote = kestrin_remote::backup;
namespace store = kestrin_remote::store;
using kestrin::testing::TempDir;
using namespace std::chrono_literals;

// The same id serves as profile id, target id, input to the key derivation and name of the state
// file, so the fixture's options and profile describe one target.
constexpr std::string_view kId = "0123456789abcdef";
constexpr std::string_view kVault = "3b241101-e2bb-4255-8caf-4136c566a962";

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before the caller goes on. An existing file is replaced, not appended to.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Runs one coroutine to its end from plain test code. The optional lets T lack a default
// constructor, and the lambda may capture by reference because run_blocking returns only once the
// result has been emplaced.
template <class T>
T await(asio::awaitable<T> op) {
  std::optional<T> out;
  store::run_blocking([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); });
  return std::move(*out);
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    // An optional because the keys come out of derive() and not from a default constructor. It
    // must be filled before options() is called, which dereferences it.
    keys_.emplace(remote::BackupKeys::derive(seed, kId));
    // This file, the object and the snapshot are the three files that the first test expects a run
    // to count and upload.
    write(vault() / "kestrin.json", "{}");
    write(vault() / "objects/ab/cd", "object");
    write(snapshot(), "snapshot");
    profile.id = std::string(kId);
    profile.name = "share";
    profile.kind = "share";
  }
  fs::path vault() const { return dir.path() / "vault"; }
  fs::path snapshot() const { return vault() / "backup/index-x-1.sqlite"; }
  // Every call gives fresh options with their own copy of the keys, but the paths are the same, so
  // two jobs of one test share the state file on disk. Without a snapshot the path is empty, as
  // the verify job uses it.
  remote::BackupOptions options(bool with_snapshot = true) {
    return remote::BackupOptions{.keep_list = {},
                                 .vault_folder = vault(),
                                 .index_snapshot = with_snapshot ? snapshot() : fs::path(),
                                 .state_file = vault() / "backup" / (std::string(kId) + ".json"),
                                 .folder = {},
                                 .vault_id = std::string(kVault),
                                 .target_id = std::string(kId),
                                 .keys = *keys_};
  }
  // Runs a job on a store that stays in `target`.
  Outcome job(store::MemoryStore& target, std::string action, remote::BackupOptions& o) {
    // run_job takes an owning store pointer. Handing it this forwarding wrapper means that only
    // the wrapper goes away with the job, while the objects stay in the caller's store for a later
    // verify or for inspection.
    struct Borrowed : store::RemoteStore {
      explicit Borrowed(store::RemoteStore& i) : inner(i) {}
      asio::awaitable<store::Result<void>> put(std::string k, store::Bytes b) override {
        co_return co_await inner.put(std::move(k), std::move(b));
      }
      asio::awaitable<store::Result<std::optional<store::Bytes>>> get(std::string k) override {
        co_return co_await inner.get(std::move(k));
      }
      asio::awaitable<store::Result<std::vector<std::string>>> list(std::string p) override {
        co_return co_await inner.list(std::move(p));
      }
      asio::awaitable<store::Result<void>> remove(std::string k) override {
        co_return co_await inner.remove(std::move(k));
      }
      store::RemoteStore& inner;
    };
    store::StorePtr held = std::make_unique<Borrowed>(target);
    const kestrin_remote::secrets::JobSecrets none;
    // The job works on references to the profile, options and progress. They stay valid because
    // await blocks here until the job has finished.
    return await(run_job(profile, none, o, std::move(action), progress, held));
  }

  TempDir dir;
  std::optional<remote::BackupKeys> keys_;
  Profile profile;
  remote::Progress progress;
};

TEST_F(JobTest, BackupThenVerifyGiveTheirFigures) {
  store::MemoryStore target;
  auto o = options();
  const Outcome run = job(target, "run", o);
  ASSERT_FALSE(run.error.has_value()) << *run.error;
  EXPECT_EQ(run.generation, 1u);
  EXPECT_EQ(run.files, 3u);
  EXPECT_EQ(run.uploaded, 3u);
  EXPECT_GT(run.bytes_sent, 0u);
  // write_only (the default): no retention, the space figures still filled.
  EXPECT_EQ(run.kept, 1u);
  EXPECT_EQ(progress.snapshot().phase, "done");

  // The verify runs on the target the first job filled. It must arrive at the same 3 files and
  // generation 1 without being given a snapshot, while the figures for uploading, sending and
  // keeping stay at zero.
  auto v = options(false);
  const Outcome verify = job(target, "verify", v);
  ASSERT_FALSE(verify.error.has_value()) << *verify.error;
  EXPECT_EQ(verify.files, 3u);
  EXPECT_EQ(verify.generation, 1u);
  EXPECT_EQ(verify.uploaded, 0u);
  EXPECT_EQ(verify.bytes_sent, 0u);
  EXPECT_EQ(verify.kept, 0u);
}

TEST_F(JobTest, LayoutPrefixFollowsWhatTheTargetHolds) {
  // The slashes around the name are not part of the prefix: the second case below expects plain
  // "nightly" from this value.
  profile.fields["folder"] = "/nightly/";
  store::MemoryStore target;
  // Nothing under the folder yet: the root is the vault id alone.
  auto o = options();
  ASSERT_FALSE(job(target, "run", o).error.has_value());
  EXPECT_EQ(o.folder, "");
  EXPECT_TRUE(target.objects().contains(remote::catalog_name(kVault, 1)));

  // A target with a catalog under the folder, and no state: the folder.
  store::MemoryStore other;
  // The key is folder, vault id, "catalog" and the zero-padded generation. Its body is a single
  // byte, so the presence of the key has to be enough to settle on the folder.
  other.set("nightly/" + std::string(kVault) + "/catalog/00000000000000000001.json", {1});
  auto p = options();
  // These options name the same state file as the first job's, so anything that job left there is
  // removed. The null pointer passed below stands for having no state.
  fs::remove(p.state_file);
  const remote::State* none = nullptr;
  ASSERT_TRUE(await(layout_prefix(other, profile, none, p)).has_value());
  EXPECT_EQ(p.folder, "nightly");

  // Only slashes: no folder, no listing.
  profile.fields["folder"] = "///";
  auto q = options();
  // The store still holds the catalog under "nightly", so an empty result shows that it had no
  // influence on the choice.
  ASSERT_TRUE(await(layout_prefix(other, profile, none, q)).has_value());
  EXPECT_EQ(q.folder, "");
  // A state with a generation decides without the target.
  profile.fields["folder"] = "nightly";
  remote::State s;
  s.last_generation = 5;
  // With generation 5 recorded, the keys in uploaded tell the layout: one that begins with
  // "nightly/" and the vault id means the folder is in use.
  s.uploaded["nightly/" + std::string(kVault) + "/kestrin.json"] = {};
  auto r = options();
  ASSERT_TRUE(await(layout_prefix(other, profile, &s, r)).has_value());
  EXPECT_EQ(r.folder, "nightly");
  // The generation is still 5 but no uploaded key lies under the folder now, so the answer is the
  // root, although the store has a catalog under "nightly". As r.folder held "nightly" from the
  // call before, the function must also reset it.
  s.uploaded.clear();
  ASSERT_TRUE(await(layout_prefix(other, profile, &s, r)).has_value());
  EXPECT_EQ(r.folder, "");
}

TEST_F(JobTest, FailuresBecomeTheErrorWordWithNoFigures) {
  // A store that cannot be opened: the kind is not supported here.
  profile.kind = "no such kind";
  // With an empty pointer run_job has to open the store from the profile itself, which is where
  // the unknown kind makes it fail.
  store::StorePtr none;
  auto o = options();
  const kestrin_remote::secrets::JobSecrets secrets;
  const Outcome unopened = await(run_job(profile, secrets, o, "run", progress, none));
  EXPECT_EQ(unopened.error, std::optional<std::string>("unsupported"));
  EXPECT_EQ(unopened.files, 0u);

  // A snapshot that vanished before the run: local_io, phase failed.
  store::MemoryStore target;
  // The profile still has the unknown kind, but job() hands a store in, so nothing is opened from
  // it and the missing snapshot is what ends the run.
  fs::remove(snapshot());
  auto p = options();
  const Outcome missing = job(target, "run", p);
  EXPECT_EQ(missing.error, std::optional<std::string>("local_io"));
  EXPECT_EQ(progress.snapshot().phase, "failed");
  EXPECT_EQ(missing.generation, 0u);
}

TEST_F(JobTest, AJobThatSendsCredentialsInClearSaysSo) {
  // The job gets its store handed in: only the profile tells how it is
  // reached.
  profile.kind = "webdav";
  profile.fields["user"] = "backup";
  for (const char* url : {"http://127.0.0.1:8080/dav", "https://127.0.0.1:8443/dav"}) {
    profile.fields["url"] = url;
    store::MemoryStore target;
    auto o = options();
    // Each turn has a new, empty target but the same state file path. Without this the second run
    // would start with the state of the first. On the first turn there is nothing to remove, which
    // is no error.
    fs::remove(o.state_file);
    const Outcome run = job(target, "run", o);
    ASSERT_FALSE(run.error.has_value()) << *run.error;
    // The colon matters: "https:" also begins with "http" but not with "http:". So the first URL
    // expects the warning and the second none.
    EXPECT_EQ(run.warning, std::string(url).starts_with("http:")
                               ? std::optional<std::string>(kCredentialsInClear)
                               : std::nullopt)
        << url;
  }
}

TEST_F(JobTest, ACancelledJobEndsAtOnce) {
  store::MemoryStore target;
  auto o = options();
  // The flag is set before the job starts, so the job has to notice it before its first put, or
  // the target would not be empty.
  o.cancel->store(true);
  const Outcome c = job(target, "run", o);
  EXPECT_EQ(c.error, std::optional<std::string>("cancelled"));
  EXPECT_TRUE(target.objects().empty());
}

TEST(JobSlotHistory, EveryJobLeavesOneLine) {
  TempDir dir;
  const fs::path vault = dir.path() / "vault";
  fs::create_directories(vault);
  // This function takes the place of a real backup, so the test decides the exact Outcome the slot
  // has to record: a success for "verify", a failure for anything else.
  Backups slot([](const JobRun& job) {
    Outcome o;
    if (job.action == "verify") {
      o.files = 4;
      o.generation = 2;
    } else {
      o.error = "target_full";
      o.files = 3;        // figures of a failed job are not recorded...
      o.bytes_sent = 10;  // ...but for the bytes it sent
    }
    return o;
  });
  Profile target;
  target.id = std::string(kId);
  target.name = "share";
  for (const char* action : {"run", "verify"}) {
    ASSERT_TRUE(slot.start(action, target, Prepared{vault.string(), std::string(kVault), {}, {}}));
    // Waits about a second at most (500 times 2 ms). The first job has to be over before the
    // second starts, which also fixes the order of the two history lines.
    for (int i = 0; i < 500 && slot.busy(); ++i) std::this_thread::sleep_for(2ms);
  }
  const auto records = read_history(state_dir(vault));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].error, std::optional<std::string>("target_full"));
  // The job returned 3 files and 10 bytes along with its error; the line keeps the 10 and drops
  // the 3.
  EXPECT_EQ(records[0].files, 0u);
  EXPECT_EQ(records[0].bytes_sent, 10u);
  EXPECT_EQ(records[1].action, "verify");
  EXPECT_EQ(records[1].files, 4u);
  EXPECT_FALSE(records[1].error.has_value());
}

// Each job leaves a note of its start and one of its end for the watcher's
// output, with its kind, target, result, bytes and seconds; a cancelled job
// says so. The bytes are those the job sent, whether it went well or not,
// and its history line and the status give the same figure; a job run in
// the worker process tells them through its reports.
TEST(JobSlotNotes, EachJobsStartAndEndAreNoted) {
  TempDir dir;
  const fs::path vault = dir.path() / "vault";
  fs::create_directories(vault);
  // The error is what the job returns, cancel makes the test cancel it, reported chooses the way
  // the byte count is told, and end is the expected closing note.
  struct Case {
    std::optional<std::string> error;
    bool cancel;
    bool reported;
    std::string end;
  };
  // No error reads as "done", the error "cancelled" as "cancelled" and other errors as "failed"
  // followed by their word. The notes say seconds=0 because these jobs return well within their
  // first second.
  const std::vector<Case> cases{
      {std::nullopt, false, false,
       "backup done: kind=sftp target=" + std::string(kId) +
           " action=run result=done bytes=42 seconds=0"},
      {"timeout", false, false,
       "backup failed: kind=sftp target=" + std::string(kId) +
           " action=run result=timeout bytes=42 seconds=0"},
      {"target_full", false, true,
       "backup failed: kind=sftp target=" + std::string(kId) +
           " action=run result=target_full bytes=42 seconds=0"},
      {"cancelled", true, false,
       "backup cancelled: kind=sftp target=" + std::string(kId) +
           " action=run result=cancelled bytes=42 seconds=0"},
      {"cancelled", true, true,
       "backup cancelled: kind=sftp target=" + std::string(kId) +
           " action=run result=cancelled bytes=42 seconds=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    // The cases share one vault, so the previous case's line has to go for the check on exactly
    // one record to hold.
    fs::remove(state_dir(vault) / "history.jsonl");
    Backups slot([&c](const JobRun& job) {
      if (c.reported) {
        // Of these numbers 42 is the one the note, the history and the status must show. The
        // neighbouring 10 and 40 differ from it, so a mix-up of fields would be noticed.
        job.report(Progress{"uploading", 1, 4, 10, 40, 42, std::nullopt});
      } else {
        job.live.counters().bytes_sent.store(42);
      }
      // Only the cancel cases wait here, for the slot's flag to be set and about 5 seconds at
      // most. The others skip the loop at once.
      for (int i = 0; c.cancel && i < 5000 && !job.cancel.load(); ++i) {
        std::this_thread::sleep_for(1ms);
      }
      // bytes_sent is left unset on purpose of the check: the 42 has to come from the report or
      // the live counter, not from the returned Outcome.
      Outcome o;
      o.error = c.error;
      return o;
    });
    Profile target;
    target.id = std::string(kId);
    target.name = "nas";
    target.kind = "sftp";
    ASSERT_TRUE(slot.start("run", target, Prepared{vault.string(), std::string(kVault), {}, {}}));
    if (c.cancel) slot.cancel();
    for (int i = 0; i < 1000 && slot.busy(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(slot.busy());
    std::vector<std::string> lines;
    for (const JobNote& n : slot.take_notes()) lines.push_back(note_line(n));
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "backup started: kind=sftp target=" + std::string(kId) + " action=run", c.end}));
    // Taken once.
    EXPECT_TRUE(slot.take_notes().empty());
    const auto records = read_history(state_dir(vault));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].error, c.error);
    EXPECT_EQ(records[0].bytes_sent, 42u);
    const auto info = slot.info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bytes_sent, 42u);
  }
}

// Real jobs that end after they sent part of the vault, on a target that
// fills up or when they are cancelled: the history line, the watcher's note
// and the status all give the bytes that reached the target.
TEST(JobSlotHistory, AJobThatEndsEarlyRecordsTheBytesItSent) {
  // The first put goes through; then the target is full, or the job is
  // cancelled while the second one is stored.
  class EndsEarly : public store::MemoryStore {
   public:
    EndsEarly(bool full, std::shared_ptr<std::atomic<bool>> cancel)
        : full_(full), cancel_(std::move(cancel)) {}
    asio::awaitable<store::Result<void>> put(std::string key, store::Bytes bytes) override {
      // Counts from 0. On a full target put 0 is stored and put 1 and later ones fail. Otherwise
      // put 1 raises the cancel flag and is still stored, so its bytes reach the target after the
      // cancel was asked for.
      const int n = puts_++;
      if (n > 0 && full_) co_return std::unexpected(store::StoreError::other("target_full"));
      if (n == 1) cancel_->store(true);
      co_return co_await MemoryStore::put(std::move(key), std::move(bytes));
    }

   private:
    bool full_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    int puts_ = 0;
  };
  for (const std::string error : {"target_full", "cancelled"}) {
    SCOPED_TRACE(error);
    TempDir dir;
    const fs::path vault = dir.path() / "vault";
    write(vault / "kestrin.json", "{}");
    // The files differ in both letter and length, from 20000 times 'a' to 20007 times 'h', so no
    // two have the same content. With kestrin.json and the snapshot the job has ten files, far
    // from done at its second put.
    for (int i = 0; i < 8; ++i) {
      write(vault / ("objects/ab/" + std::to_string(i)), std::string(20'000 + i, 'a' + i));
    }
    const fs::path snapshot = vault / "backup/index-x-1.sqlite";
    write(snapshot, "snapshot");
    Backups slot([full = error == "target_full"](const JobRun& job) {
      // The store shares the job's own cancel handle, so raising the flag inside put reaches the
      // running job just as a cancel from outside would.
      return remote_job(job, std::make_unique<EndsEarly>(full, job.cancel_handle));
    });
    Profile target;
    target.id = std::string(kId);
    target.name = "share";
    target.kind = "share";
    kestrin::base::SecretArray<32> seed;
    seed[0] = 1;
    // Here Prepared carries a snapshot and a seed, unlike in the tests with a made-up job
    // function, because remote_job does a real run with them.
    ASSERT_TRUE(
        slot.start("run", target, Prepared{vault.string(), std::string(kVault), snapshot, seed}));
    for (int i = 0; i < 5000 && slot.busy(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(slot.busy());

    const auto records = read_history(state_dir(vault));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].error, std::optional<std::string>(error));
    EXPECT_GT(records[0].bytes_sent, 0u);
    const auto notes = slot.take_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].result, std::optional<std::string>(error));
    // The test sets no exact byte count. It takes the history line's figure, known to be above
    // zero, and requires the note and the status to agree with it.
    EXPECT_EQ(notes[1].bytes, records[0].bytes_sent);
    const auto info = slot.info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bytes_sent, records[0].bytes_sent);
  }
}

TEST(JobSlotHistory, TheSeenFingerprintAndTheWarningReachStatusAndHistory) {
  TempDir dir;
  const fs::path vault = dir.path() / "vault";
  fs::create_directories(vault);
  constexpr std::string_view kSeen = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  // Holds each job inside its function until the test lets it go, so that the status can be read
  // while the job is certainly still running.
  std::atomic<bool> release{false};
  Backups slot([&](const JobRun& job) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    Outcome o;
    if (job.profile.kind == "sftp") {
      o.error = "no_pin";
      o.seen_fingerprint = std::string(kSeen);
    } else {
      o.warning = std::string(kCredentialsInClear);
    }
    return o;
  });
  // The flag may drop back only after the slot is idle, or the job could miss it between two polls
  // and never end. It has to drop so that the next job is held again. A failed ASSERT leaves only
  // this lambda, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
  const auto finish = [&] {
    release = true;
    for (int i = 0; i < 1000 && slot.busy(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(slot.busy());
    release = false;
  };
  const Prepared prepared{vault.string(), std::string(kVault), {}, {}};

  Profile sftp;
  sftp.id = std::string(kId);
  sftp.name = "nas";
  sftp.kind = "sftp";
  ASSERT_TRUE(slot.start("run", sftp, prepared));
  ASSERT_NO_FATAL_FAILURE(finish());
  auto info = slot.info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->error, std::optional<std::string>("no_pin"));
  EXPECT_EQ(info->seen_fingerprint, std::optional<std::string>(kSeen));
  EXPECT_EQ(info->warning, std::nullopt);

  // Told while the job runs already, not only once it ended.
  Profile webdav = sftp;
  webdav.kind = "webdav";
  webdav.fields = {{"url", "http://nas/dav"}, {"user", "backup"}};
  ASSERT_TRUE(slot.start("run", webdav, prepared));
  info = slot.info();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->done_secs_ago.has_value());
  // The job function is still waiting and has returned no Outcome, so this warning can only stem
  // from the profile: a user name together with an http URL.
  EXPECT_EQ(info->warning, std::optional<std::string>(kCredentialsInClear));
  ASSERT_NO_FATAL_FAILURE(finish());
  info = slot.info();
  EXPECT_EQ(info->warning, std::optional<std::string>(kCredentialsInClear));
  // The first job's fingerprint must not linger in the status of the next one, though both use the
  // same slot and target id.
  EXPECT_EQ(info->seen_fingerprint, std::nullopt);

  const auto records = read_history(state_dir(vault));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].seen_fingerprint, std::optional<std::string>(kSeen));
  EXPECT_EQ(records[1].warning, std::optional<std::string>(kCredentialsInClear));
  EXPECT_EQ(records[1].seen_fingerprint, std::nullopt);
}

}  // namespace
}  // namespace kestrin_worker::backup
