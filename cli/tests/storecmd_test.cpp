// The store commands run: the service's answers turned into the user's
// errors, and prepare-protection over local folders.

#include "cli/storecmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/json.h"
#include "cli/tests/cli_process.h"
#include "host/protection.h"
#include "testing/scoped_env.h"

namespace kestrin_cli::storecmd {
namespace {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;
namespace protection = kestrin_host::protection;
using protection::CallResult;
using protection::ClientError;
using testing::read_all;
using testing::TempDir;

// Stands in for the service: every call gets the same prepared answer, and the names of the
// requested operations are kept in order, so a test can check both what was asked and how often.
class AnsweringClient final : public protection::WorkerClient {
 public:
  explicit AnsweringClient(CallResult answer) : answer_(std::move(answer)) {}
  CallResult call(const protocol::Request& r) override {
    sent.emplace_back(r.op());
    return answer_;
  }
  // This and the next two overrides report no retry time, no open vault and no freeze, which
  // leaves the prepared answer as the one thing that differs between clients.
  std::optional<protection::Clock::duration> service_retry_after() const override {
    return std::nullopt;
  }
  std::vector<std::string> open_vaults() const override { return {}; }
  bool remembered_freeze(std::string_view) const override { return false; }
  std::vector<std::string> sent;

 private:
  CallResult answer_;
};

TEST(StoreCommands, ServiceAnswersBecomeTheUsersErrors) {
  const Command list{Command::List{"docs", "/tmp/listing.json"}};
  const Command back{Command::MoveBack{"/home/v"}};
  // Each of these two replies is right for one command and wrong for the other, so the table below
  // can pair both commands with a reply of the wrong kind.
  const protocol::Reply listing{protocol::Reply::StoreListing{}};
  const protocol::Reply done{protocol::Reply::Done{}};
  struct Case {
    Command command;
    CallResult answer;
    std::string text;  // empty: success
  };
  // A vault error reaches the user by its code ("vault_busy"), not by its message ("held"). A
  // pause, a protocol error and an exited worker all become "service_down".
  const Case cases[] = {
      {list, std::unexpected(ClientError::vault("vault_busy", "held")), "vault_busy"},
      {list, std::unexpected(protection::paused_error()), "service_down"},
      {list, std::unexpected(ClientError::protocol("bad")), "service_down"},
      {list, std::unexpected(ClientError::from_worker(capped_worker::WorkerError::exited(1))),
       "service_down"},
      {list, done, "unexpected service reply"},
      // The listing is handed to the service to write, which this build cannot do.
      {list, listing, "store view unavailable"},
      {back, done, ""},
      {back, listing, "unexpected service reply"},
      {back, std::unexpected(ClientError::vault("no_vault", "nothing to move")), "no_vault"},
  };
  for (const Case& c : cases) {
    AnsweringClient client(c.answer);
    auto r = execute(c.command, client);
    // Exactly one request, also when the answer is an error: nothing is retried. It has to be an
    // ASSERT because the next check reads sent[0].
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0],
              std::holds_alternative<Command::List>(c.command.value) ? "store_list" : "move_back");
    if (c.text.empty()) {
      EXPECT_EQ(r, 0);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // The pointer is null for an error of another kind; stopping here prints that error's
      // message instead of dereferencing null below.
      ASSERT_NE(r.error().io_error(), nullptr) << r.error().message();
      EXPECT_EQ(r.error().io_error()->text, c.text);
    }
  }
}

// prepare-protection over a vault in a folder of its own (a manifest is
// all it looks for).
class Prepare : public ::testing::Test {
 protected:
  Prepare() {
    put(vault / "kestrin.json", "{}");
    fs::create_directories(data);
  }
  kestrin::error::Result<int> prepare(const TreeMove& move = move_tree) {
    // Prepare should not need the service. If it did ask, it would get the paused error and not a
    // success that hides the call.
    AnsweringClient unused(std::unexpected(protection::paused_error()));
    return execute(Command{Command::Prepare{vault.string(), data.string()}}, unused, move);
  }
  // ASSERT_TRUE needs a function returning void, so the constructor cannot use it directly and
  // goes through here. A failure is recorded, but the caller carries on.
  void put(const fs::path& p, std::string_view text) { ASSERT_TRUE(testing::put_file(p, text)); }

  // Members are built in this order and destroyed in reverse: the paths below are made from dir,
  // so it must stay first.
  TempDir dir;
  testing::ScopedEnv data_home{"XDG_DATA_HOME", (dir / "xdg").string()};
  const fs::path vault = dir / "home" / "v";
  const fs::path data = dir / "data";
};

TEST_F(Prepare, MovesTheSyncDataAndTheAccessRecordsOnce) {
  put(dir / "home" / "sync" / "sync.json", "{}");
  put(dir / "home" / "access.json", "records");
  const fs::path marker = data / "location.json";
  // Compared byte for byte, so the key order of a new marker, vault before sync, is part of what
  // is checked.
  const std::string expected =
      R"({"vault":")" + vault.string() + R"(","sync":")" + (data / "sync").string() + "\"}";

  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(read_all(marker), expected);
  EXPECT_EQ(read_all(data / "sync" / "sync.json"), "{}");
  // The old folder must be gone: the data was moved, not copied.
  EXPECT_FALSE(fs::exists(dir / "home" / "sync"));
  EXPECT_EQ(read_all(data / "access.json"), "records");

  // Again: nothing left to move, the marker stays as it is.
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(read_all(marker), expected);
  // The three entries are sync, access.json and location.json, so neither run left a temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 3);
}

TEST_F(Prepare, KeepsAnExistingMarkerAndAccessRecords) {
  put(dir / "home" / "sync" / "sync.json", "{}");
  put(dir / "home" / "access.json", "the vault's");
  put(data / "access.json", "the data folder's");
  // Only the value of "sync" may change. The foreign vault path, the extra key and the order of
  // the keys must come through as they are.
  put(data / "location.json", R"({"sync":"/old","vault":"/elsewhere","service":false})");
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(read_all(data / "location.json"), R"({"sync":")" + (data / "sync").string() +
                                                  R"(","vault":"/elsewhere","service":false})");
  EXPECT_EQ(read_all(data / "access.json"), "the data folder's");

  // With no "sync" key to replace, one is added at the end and no vault is filled in. The data was
  // already moved by the run above, yet the marker is still brought up to date.
  put(data / "location.json", R"({"other":1})");
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(read_all(data / "location.json"),
            R"({"other":1,"sync":")" + (data / "sync").string() + "\"}");
}

// What it writes says which folders are protected and where: the data
// folder is private from its creation and the marker and the access records
// from their first byte, whatever the file-creation mask; a data folder the
// user made keeps its mode.
TEST_F(Prepare, ItsFolderAndFilesArePrivate) {
  struct OpenUmask {
    // Under 022 a file asked for with 0666 becomes 0644 and a folder asked for with 0777 becomes
    // 0755, so the private modes below cannot come from the mask. The destructor restores the old
    // mask even when an ASSERT leaves the test early.
    mode_t old = ::umask(022);
    ~OpenUmask() { ::umask(old); }
  } open_umask;
  const auto mode_of = [](const fs::path& p) -> mode_t {
    struct stat st {};
    // 07777 drops the file type and keeps the permission, set-id and sticky bits. A failed stat
    // gives 0, which matches none of the expected modes.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // The fixture has already made this folder; it must go so that prepare creates it and chooses
  // its mode.
  fs::remove_all(data);
  put(dir / "home" / "sync" / "sync.json", "{}");
  put(dir / "home" / "access.json", "records");
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "location.json"), 0600u);
  EXPECT_EQ(mode_of(data / "access.json"), 0600u);
  EXPECT_EQ(read_all(data / "access.json"), "records");

  // Nothing to move: the marker alone, in a folder the user made.
  fs::remove_all(data);
  fs::create_directory(data);
  ::chmod(data.c_str(), 0755);
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(mode_of(data), 0755u);
  EXPECT_EQ(mode_of(data / "location.json"), 0600u);
}

TEST_F(Prepare, Refusals) {
  struct Case {
    std::string marker;
    std::string text;
  };
  // The first marker is valid JSON but not an object, the second is 64 * 1024 blanks, and the
  // third breaks off in the middle. For the third the parser itself supplies the expected text, so
  // its wording is not repeated here.
  const Case cases[] = {
      {"[1]", "location marker invalid"},
      {std::string(65'536, ' '), "location marker unavailable"},
      {"{\"sync\":", kestrin::json::parse("{\"sync\":", 64).error().message()},
  };
  for (const Case& c : cases) {
    put(data / "location.json", c.marker);
    auto r = prepare();
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().io_error(), nullptr) << r.error().message();
    EXPECT_EQ(r.error().io_error()->text, c.text);
    EXPECT_EQ(read_all(data / "location.json"), c.marker) << "left as it was";
  }

  // A failed move of the sync data is reported as such and leaves both in place.
  fs::remove(data / "location.json");
  put(dir / "home" / "sync" / "sync.json", "{}");
  auto r = prepare([](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected("not enough free space there");
  });
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().io_error(), nullptr) << r.error().message();
  // The user sees this fixed text; the reason given by the failing move is not what `text` holds.
  EXPECT_EQ(r.error().io_error()->text, "sharing state move failed");
  EXPECT_TRUE(fs::exists(dir / "home" / "sync" / "sync.json"));
  // The marker may only appear once the move has succeeded, or it would name a place the data
  // never reached.
  EXPECT_FALSE(fs::exists(data / "location.json"));
}

}  // namespace
}  // namespace kestrin_cli::storecmd
