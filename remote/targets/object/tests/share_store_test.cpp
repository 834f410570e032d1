/*
 * Checks the remote store at two levels. The ShareStore tests open a store over a temporary folder
 * and compare its results with what lies on disk, and the shared conformance suite runs over the
 * same fixture. The OperatorStore tests put a scripted client under the store to reach deadlines,
 * broken listings and size limits that a real folder would not easily give. One further test
 * checks, from profiles alone, which targets would send credentials unencrypted. Store calls are
 * coroutines, which await() runs to their result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "remote/store/open.h"
#include "remote/store/tests/await.h"
#include "remote/store/tests/store_conformance.h"
#include "remote/targets/object/connect.h"
#include "remote/targets/object/operator_store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::store::testing {
namespace {

using namespace std::chrono_literals;
using K = StoreError::Kind;
using object::ClientError;
using object::ClientResult;
using object::Entry;

// The path goes in unchanged, so tests can also pass blank, relative or missing folders and see
// how open() takes them.
profile::Profile share_profile(const std::string& path) {
  profile::Profile p;
  p.id = "00112233aabbccdd";
  p.name = "share";
  p.kind = "share";
  p.fields["path"] = path;
  return p;
}

// A share store over a private folder that lives as long as the store.
class ShareFixture : public RemoteStore {
 public:
  // The folder has to exist before open(), which refuses a missing one.
  ShareFixture() : dir_("share") {
    std::filesystem::create_directory(root());
    auto made = open(share_profile(dir_.str("root")), {});
    EXPECT_TRUE(made.has_value());
    store_ = std::move(*made);
  }
  asio::awaitable<Result<void>> put(std::string k, Bytes b) override {
    return store_->put(std::move(k), std::move(b));
  }
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string k) override {
    return store_->get(std::move(k));
  }
  asio::awaitable<Result<std::vector<std::string>>> list(std::string p) override {
    return store_->list(std::move(p));
  }
  asio::awaitable<Result<void>> remove(std::string k) override {
    return store_->remove(std::move(k));
  }
  std::filesystem::path root() const { return dir_ / "root"; }

 private:
  // Declared before store_, so the store is destroyed while its folder still exists.
  kestrin::testing::TempDir dir_;
  StorePtr store_;
};

// What the conformance suite needs to know about this store. Each make() has its own new folder,
// so no objects carry over from one store to the next.
struct MakeShare {
  static constexpr bool kFolderBacked = true;
  static constexpr std::size_t kMaxObject = kMaxObjectBytes;
  static constexpr bool kCheckAboveMax = true;
  static StorePtr make() { return std::make_unique<ShareFixture>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Share, StoreConformance, ::testing::Types<MakeShare>);

// Writes past the store, to place files on the share that the store didn't put there itself.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ShareStore, ListTakesTheWholePrefixAndSortsByBytes) {
  ShareFixture s;
  // Stored out of order on purpose. By bytes "B" comes before "a", and "data/ab/y" before
  // "data/abc/x" because "/" is lower than "c"; a sort that ignores case or goes folder by folder
  // could differ.
  for (const char* key : {"data/ab/y", "data/abc/x", "data/ac", "B/x", "a/x"}) {
    ASSERT_TRUE(await(s.put(key, bytes_of(key))).has_value()) << key;
  }
  // A folder without files must not show up as a key.
  std::filesystem::create_directories(s.root() / "data/ab/empty");
  auto all = await(s.list(""));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"B/x", "a/x", "data/ab/y", "data/abc/x", "data/ac"}));
  // The prefix is plain text and need not end at a folder: "data/ab" matches inside both "ab/" and
  // "abc/". With the slash added, as below, only the first remains.
  auto ab = await(s.list("data/ab"));
  ASSERT_TRUE(ab.has_value());
  EXPECT_EQ(*ab, (std::vector<std::string>{"data/ab/y", "data/abc/x"}));
  auto folder = await(s.list("data/ab/"));
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, (std::vector<std::string>{"data/ab/y"}));
  // Slashes alone are the empty prefix's trailing slashes: nothing begins
  // with "/".
  auto slash = await(s.list("/"));
  ASSERT_TRUE(slash.has_value());
  EXPECT_TRUE(slash->empty());
}

TEST(ShareStore, AForeignNameFailsTheListingOnlyWhenItMatches) {
  ShareFixture s;
  ASSERT_TRUE(await(s.put("cat/a", bytes_of("a"))).has_value());
  // Written directly, since a name with a colon is not a valid key. The listing of "cat/" must not
  // trip over it, while that of "other/" must fail rather than leave the file out silently.
  write_file(s.root() / "other/x:y", "foreign");
  auto fine = await(s.list("cat/"));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, std::vector<std::string>{"cat/a"});
  auto bad = await(s.list("other/"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().word(), "invalid_key");
}

TEST(ShareStore, AnObjectAboveTheLimitOnTheShareIsRefusedWithoutReadingIt) {
  ShareFixture s;
  std::filesystem::create_directories(s.root());
  {
    std::ofstream f(s.root() / "huge", std::ios::binary);
    // Seeking to the limit and writing one byte gives a file of kMaxObjectBytes + 1, the smallest
    // size that is too large. Where the file system supports holes, it takes hardly any disk
    // space.
    f.seekp(static_cast<std::streamoff>(kMaxObjectBytes));
    f.put('x');
  }
  auto r = await(s.get("huge"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::too_large);
}

TEST(ShareStore, ObjectsAreWrittenPrivateAndNoTemporaryStays) {
  ShareFixture s;
  ASSERT_TRUE(await(s.put("a/b/c", bytes_of("v1"))).has_value());
  // The second write replaces the first, so the checks below cover a new object as well as an
  // overwritten one.
  ASSERT_TRUE(await(s.put("a/b/c", bytes_of("v2"))).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((s.root() / "a/b/c").c_str(), &st), 0);
  // The mask leaves just the permission bits: the owner alone may read and write the object, and
  // enter the folders made for it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((s.root() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  // Reads the folder itself rather than using list(), which might leave a temporary file out.
  for (const auto& e : std::filesystem::directory_iterator(s.root() / "a/b")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"c"});
}

// The folder a share names is never made, nor any folder above it: where
// it is missing (its disk not mounted) or is no folder, the store is not
// set up, and the job says which folder and what to do.
TEST(ShareStore, AFolderThatIsNotThereIsNeverMade) {
  kestrin::testing::TempDir dir("share");
  const std::filesystem::path file = dir / "file";
  write_file(file, "not a folder");
  struct Case {
    std::filesystem::path folder;
    std::string why;
  };
  const Case cases[] = {
      {dir / "backup", "does not exist"},
      {dir / "media" / "me" / "backup", "does not exist"},
      {file, "is not a folder"},
      {file / "backup", "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const auto profile = share_profile(c.folder.string());
    auto r = open(profile, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), K::not_found);
    EXPECT_EQ(connect::share_folder_missing(profile),
              std::optional<std::string>("the backup folder " + c.folder.string() + " " + c.why +
                                         ": mount the disk that holds it, or make the folder"));
  }
  // Collects everything under the temporary folder after all cases have run. Had one of them made
  // "backup" or "media", it would appear beside "file".
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    left.push_back(e.path().lexically_relative(dir.path()).string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"file"});
  EXPECT_EQ(kestrin::testing::read_all(file), "not a folder");

  // A folder that is there has nothing to say; other kinds neither.
  EXPECT_EQ(connect::share_folder_missing(share_profile(dir.path().string())), std::nullopt);
  // The path is the missing one from the first case, so the nullopt below comes from the kind and
  // not from the folder.
  auto other = share_profile((dir / "backup").string());
  other.kind = "sftp";
  EXPECT_EQ(connect::share_folder_missing(other), std::nullopt);
}

// A folder that goes away after the store was set up (a disk unmounted while
// a job runs) is not made again by the next write.
TEST(ShareStore, AWriteAfterTheFolderWentAwayFailsAndMakesNothing) {
  kestrin::testing::TempDir dir("share");
  const std::filesystem::path root = dir / "disk";
  std::filesystem::create_directory(root);
  auto made = open(share_profile(root.string()), {});
  ASSERT_TRUE(made.has_value());
  // This write succeeds and makes folders below the root, so the failure after remove_all() is due
  // to the missing root and not to a store that never worked.
  ASSERT_TRUE(await((*made)->put("vault/data/a", bytes_of("a"))).has_value());
  std::filesystem::remove_all(root);
  auto r = await((*made)->put("vault/data/b", bytes_of("b")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::not_found);
  // The error alone isn't enough: a store that made its parent folders blindly would fill the bare
  // mount point instead of the disk.
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(ShareStore, SettingUpRefusesAFolderThatIsNotAbsolute) {
  // Empty, blank and relative paths are refused by open() itself with config_invalid, before there
  // is a store to write to. This differs from the not_found of an absolute path that is missing.
  for (const char* path : {"", "   ", "relative/folder"}) {
    auto r = open(share_profile(path), {});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().word(), "config_invalid") << path;
  }
  // Surrounding blanks are trimmed.
  kestrin::testing::TempDir dir("share");
  auto r = open(share_profile("  " + dir.path().string() + " "), {});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(await((*r)->put("k", bytes_of("v"))).has_value());
  // Looks for the object under the untrimmed-free path, which shows that the blanks did not become
  // part of the folder's name.
  EXPECT_TRUE(std::filesystem::exists(dir / "k"));
}

// Both security settings are tried, as the refusal must depend on the kind and not on whether the
// connection is encrypted.
TEST(ShareStore, FtpIsLeftToItsOwnStore) {
  for (const char* security : {"ftp", "ftps"}) {
    profile::Profile p = share_profile("/x");
    p.kind = "ftp";
    p.fields["security"] = security;
    auto r = connect::operator_(p, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason_word(), "unsupported");
  }
}

TEST(ObjectTargets, CredentialsInClearAreToldApart) {
  struct Case {
    const char* kind;
    std::map<std::string, std::string> fields;
    bool in_clear;
  };
  const Case cases[] = {
      {"webdav", {{"url", "http://nas:8080/dav"}, {"user", "backup"}}, true},
      {"webdav", {{"url", "HTTP://nas/dav"}, {"user", "backup"}}, true},
      {"webdav", {{"url", "https://nas/dav"}, {"user", "backup"}}, false},
      // No user: no basic authentication, nothing to give away.
      {"webdav", {{"url", "http://nas/dav"}, {"user", " "}}, false},
      {"s3", {{"url", "http://127.0.0.1:9000"}, {"access_key", "AKID"}}, true},
      {"s3", {{"url", "https://s3.example.com"}, {"access_key", "AKID"}}, false},
      {"s3", {{"url", "http://127.0.0.1:9000"}}, false},
      // A URL the client refuses sends nothing at all.
      {"s3", {{"url", "ftp://x"}, {"access_key", "AKID"}}, false},
      {"ftp", {{"security", "ftp"}, {"user", "backup"}}, true},
      {"ftp", {{"security", "ftps"}, {"user", "backup"}}, false},
      {"ftp", {{"user", "backup"}}, false},  // FTPS by default
      {"share", {{"path", "/srv/backup"}}, false},
      {"sftp", {{"host", "nas"}, {"user", "backup"}}, false},
  };
  for (const Case& c : cases) {
    profile::Profile p;
    p.kind = c.kind;
    for (const auto& [k, v] : c.fields) p.fields[k] = v;
    EXPECT_EQ(connect::sends_credentials_in_clear(p), c.in_clear)
        << c.kind << " " << p.value("url").value_or("") << p.value("security").value_or("");
  }
}

// A client whose answers a test scripts, to reach the frame's limits.
class ScriptedClient : public object::ObjectClient {
 public:
  // Slows stat() and write() through wait(); read() and list() answer at once.
  std::chrono::milliseconds delay{0};
  std::size_t files = 0;                   // files the listing yields
  std::optional<ClientError> list_breaks;  // after the files, mid-stream
  std::optional<ClientError> list_fails;   // before anything
  // Atomic, as the store may call the client on another thread than the one on which the test
  // reads these.
  std::atomic<int> writes{0};
  std::atomic<bool> saw_cancel{false};

  // A size of 1 agrees with the single byte that read() returns.
  ClientResult<std::uint64_t> stat(const std::string&, const object::Cancel& c) override {
    wait(c);
    return 1;
  }
  ClientResult<Bytes> read(const std::string&, std::uint64_t, const object::Cancel&) override {
    return Bytes{1};
  }
  ClientResult<void> write(const std::string&, const Bytes&, const object::Cancel& c) override {
    // Counted before the wait, so even a write that is then cancelled shows up as having reached
    // the client.
    ++writes;
    wait(c);
    return {};
  }
  bool can_create_folders() const override { return false; }
  ClientResult<void> create_folder(const std::string&, const object::Cancel&) override {
    return {};
  }
  // Plays its script in a fixed order: list_fails ends the call before any entry, then come the
  // files, then list_breaks ends it after them. With neither set the listing completes.
  object::ListResult list(const std::string&, const object::EntrySink& sink,
                          const object::Cancel&) override {
    if (list_fails) return std::unexpected(*list_fails);
    for (std::size_t i = 0; i < files; ++i) {
      // An error from the sink stops the listing at once and is passed on, which is how the
      // receiver can end a listing that grows too long.
      if (auto r = sink(Entry{"f" + std::to_string(i), Entry::Type::file}); !r) {
        return std::unexpected(r.error());
      }
    }
    if (list_breaks) return std::unexpected(*list_breaks);
    return {};
  }
  ClientResult<void> remove(const std::string&, const object::Cancel&) override { return {}; }

 private:
  // Sleeps in 5 ms steps so that a cancel is noticed quickly. It only cuts the wait short and sets
  // saw_cancel; the caller still returns its normal answer. With a delay of 0 the flag isn't
  // looked at.
  void wait(const object::Cancel& c) {
    const auto end = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < end) {
      if (c.load()) {
        saw_cancel = true;
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST(OperatorStore, ABodyPastTheDeadlineIsAbandonedWithTimeout) {
  auto client = std::make_shared<ScriptedClient>();
  // Far beyond the 200 ms deadline. The call is held in stat(), as read() doesn't wait, and
  // finishing in under 3 s proves that the cancel ended it rather than the delay running out.
  client->delay = 5s;
  OperatorStore store(client, 200ms, std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto r = await(store.get("k"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::timeout);
  // The abandoned call was told to stop, and the run time waited for it.
  EXPECT_TRUE(client->saw_cancel.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(OperatorStore, TooLargeAndBadKeysFailBeforeTheClientIsAsked) {
  auto client = std::make_shared<ScriptedClient>();
  OperatorStore store(client, 10s, std::nullopt);
  // One byte above the limit. The scripted client would accept this write and the badly named one
  // below, so both errors must come from the store, as the write count of 0 confirms.
  auto big = await(store.put("k", Bytes(kMaxObjectBytes + 1)));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), K::too_large);
  auto bad = await(store.put("a:b", Bytes{}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().word(), "invalid_key");
  EXPECT_EQ(client->writes.load(), 0);
}

TEST(OperatorStore, AListingThatBreaksOffIsAFailureNotAPartialList) {
  auto client = std::make_shared<ScriptedClient>();
  client->files = 3;
  ClientError gone = ClientError::of(ClientError::Kind::not_found);
  // The same not_found kind is used for the break and for the missing folder further down.
  // in_stream marks the difference: set, it means that entries may already have been delivered and
  // the result is incomplete.
  gone.in_stream = true;
  client->list_breaks = gone;
  OperatorStore store(client, 10s, std::nullopt);
  auto broken = await(store.list(""));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), K::not_found);
  // A folder that is missing from the start is an empty listing.
  client->list_breaks.reset();
  // in_stream is not set on this one, so it stands for a prefix under which nothing exists yet.
  client->list_fails = ClientError::of(ClientError::Kind::not_found);
  auto empty = await(store.list("nothing/"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Any other failure at the start is that failure.
  ClientError refused;
  refused.connect = true;
  client->list_fails = refused;
  auto down = await(store.list(""));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), K::connect);
}

TEST(OperatorStore, AListingStopsAtAMillionNames) {
  auto client = std::make_shared<ScriptedClient>();
  // Exactly the limit must still pass in full; the second listing has one name more and must fail
  // instead of being cut short.
  client->files = kMaxListNames;
  // A longer deadline than in the other tests, so that the number of names decides the outcome and
  // not the time taken to list them.
  OperatorStore store(client, 60s, std::nullopt);
  auto full = await(store.list(""));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), kMaxListNames);
  client->files = kMaxListNames + 1;
  auto over = await(store.list(""));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), K::too_large);
}

}  // namespace
}  // namespace kestrin_remote::store::testing
