// The SFTP store: its texts (pins, keys, folders) and, against a real
// OpenSSH sshd on 127.0.0.1 with a password user chrooted into internal
// SFTP, its operations, host-key pinning and lost connections.

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "remote/store/lazy.h"
#include "remote/store/open.h"
#include "remote/store/tests/await.h"
#include "remote/store/tests/store_conformance.h"
#include "remote/targets/sftp/sftp.h"
#include "remote/targets/sftp/tests/sftp_server.h"
#include "remote/targets/testing/server.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::sftp {
namespace {

namespace fs = std::filesystem;
using store::StoreError;
using store::testing::await;
using store::testing::bytes_of;
using K = StoreError::Kind;

TEST(SftpPin, ReadsOnlyTheExactFingerprintText) {
  Pin digest{};
  // The bytes run 1, 8, 15 and so on up to 218 for the last of 32, so no two are alike and a
  // swapped or dropped one shows.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string text = fingerprint_text(digest);
  ASSERT_EQ(text.size(), 50u);
  // The result has two layers: the outer says whether the text could be read, the inner whether it
  // names a pin. Empty text can be read and names none, so it is no error.
  const auto read = parse_pin(text);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, digest);
  const auto none = parse_pin("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  std::string trailing = text;
  trailing.back() = trailing.back() == 'A' ? 'B' : 'A';  // sets bits that encode nothing
  // The texts break the form in different ways: padding, a prefix in lower case, one character too
  // few or too many, no digest at all, and digits that are not base64.
  for (const std::string& bad :
       {text + "=", "sha256:" + text.substr(7), text.substr(0, 49), std::string("SHA256"),
        text + "A", "SHA256:" + std::string(43, '*'), trailing}) {
    const auto r = parse_pin(bad);
    // 43 digits carry 258 bits for the 256 of a digest, so the last digit has two spare bits, zero
    // in a proper text. A changed text that reads back the same is the pin of another digest, and
    // is let pass.
    if (bad == trailing && r.has_value() && r->has_value() && fingerprint_text(**r) == bad) {
      continue;  // the changed digit happened to leave the trailing bits at zero
    }
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().word(), "config_invalid") << bad;
  }
}

TEST(SftpPin, TheHandlerAcceptsOnlyThePinnedKeyAndRecordsWhatItRefuses) {
  Pin key{};
  key[0] = 1;
  Pin other{};
  other[0] = 2;
  auto seen = std::make_shared<Seen>();
  // The accepted key has to come first: both handlers share one Seen, and only a refusal fills it,
  // so the empty check would fail after the second question.
  EXPECT_TRUE((Handler{seen, key}.check_server_key(key)));
  EXPECT_EQ(seen->get(), std::nullopt);
  EXPECT_FALSE((Handler{seen, key}.check_server_key(other)));
  EXPECT_EQ(seen->get(), fingerprint_text(other));
  auto unpinned = std::make_shared<Seen>();
  // With no pin set no key is accepted, yet the fingerprint is still recorded, so that the user
  // can be told what to pin.
  EXPECT_FALSE((Handler{unpinned, std::nullopt}.check_server_key(key)));
  EXPECT_EQ(unpinned->get(), fingerprint_text(key));
}

TEST(SftpKeys, KeyAndFolderRules) {
  // No kind means the key is allowed. What is barred is a segment ending in ".part", the ending of
  // unfinished uploads, so "part", "a.parts" and "x.partial" pass while "x.part/y" does not. The
  // bytes C2 85 are U+0085, a control character in UTF-8. The literals are split because a "b"
  // right after \x01 or \x85 would be read as one more hex digit.
  const std::vector<std::pair<std::string, std::optional<K>>> keys{
      {"a/b.json", std::nullopt},
      {"a.parts/x.partial", std::nullopt},
      {"part", std::nullopt},
      {".part", K::other},
      {"x.part", K::other},
      {"x.part/y", K::other},
      {"a//b", K::other},
      {"a/./b", K::other},
      {"a/", K::other},
      {"/a", K::other},
      {"", K::other},
      {"a\\b", K::other},
      {"a\x01"
       "b",
       K::other},
      {"a\xC2\x85"
       "b",
       K::other},
      {std::string(4097, 'k'), K::too_large},
  };
  for (const auto& [key, want] : keys) {
    const auto r = key_ok(key);
    if (!want) {
      EXPECT_TRUE(r.has_value()) << key;
    } else {
      ASSERT_FALSE(r.has_value()) << key;
      EXPECT_EQ(r.error().kind(), *want) << key;
      if (*want == K::other) {
        // K::other is a kind shared by several failures, so the word has to be checked as well.
        EXPECT_EQ(r.error().word(), "bad_key") << key;
      }
    }
  }
  std::string deep64, deep65;
  // 64 segments of one letter come to 127 characters, far below the length refused above, so it is
  // the depth that makes the 65th fail.
  for (int i = 0; i < 64; ++i) deep64 += (i ? "/s" : "s");
  deep65 = deep64 + "/s";
  EXPECT_TRUE(key_ok(deep64).has_value());
  EXPECT_EQ(key_ok(deep65).error(), K::too_large);
  // A folder path is held to looser rules than a key: it must start with a slash, and doubled or
  // trailing slashes are fine.
  for (const char* ok : {"/", "/Kestrin", "//a//", "/a/b/"}) {
    EXPECT_TRUE(path_ok(ok).has_value()) << ok;
  }
  for (const char* bad : {"", "Kestrin", "/a/../b", "/a/.", "/a\\b", "/a\nb"}) {
    const auto r = path_ok(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().word(), "bad_key") << bad;
  }
}

const Sshd& server() {
  // Started at the first call and shared by the tests of this process, so each test keeps to a
  // folder of its own below /data. The const reference bars stop_listening, crash and restart;
  // drop_sessions and the pauses are const and would hit the sessions of every store still open.
  static Sshd sshd;
  return sshd;
}

struct MakeSftp {
  static store::StorePtr make() {
    // Each store gets a folder not used before, c0, c1 and so on, so no conformance test meets the
    // objects of another.
    static std::atomic<int> n{0};
    return server().store(server().profile("/data/c" + std::to_string(n++)));
  }
  static constexpr std::size_t kMaxObject = 8 << 20;
  static constexpr bool kCheckAboveMax = false;
  static constexpr bool kFolderBacked = true;
  // Linux takes paths of at most 4095 bytes, the store's folder included.
  static constexpr std::size_t kLongestKey = 4000;
};

}  // namespace
}  // namespace kestrin_remote::sftp

namespace kestrin_remote::store::testing {
// gtest wants a typed suite instantiated in the namespace that registered it, which is why the
// sftp namespace is closed here and opened again below. The leading :: is needed, as plain
// `testing` would find the store's own namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(Sftp, StoreConformance, ::testing::Types<sftp::MakeSftp>);
}  // namespace kestrin_remote::store::testing

namespace kestrin_remote::sftp {
namespace {

TEST(SftpServer, WithoutAPinTheFirstConnectionNamesTheHostKeyToPin) {
  const auto& sshd = server();
  auto unpinned = sshd.store(sshd.profile("/data/np", false));
  const auto r = await(unpinned->put("k", bytes_of("v")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::no_pin);
  EXPECT_EQ(unpinned->seen_fingerprint(), sshd.fingerprint());
  // The key is refused before the client signs in, so nothing may have been made on the server.
  EXPECT_FALSE(fs::exists(sshd.data() / "np"));
  auto p = sshd.profile("/data/np", false);
  // Taken from the store's own report and not from sshd.fingerprint(), so the test goes the way a
  // user would: fail once, pin what was shown, try again.
  p.fields["ssh_pin"] = *unpinned->seen_fingerprint();
  auto pinned = sshd.store(p);
  const auto ok = await(pinned->put("k", bytes_of("v")));
  // The message is built only when the check fails, so error() is not asked of a result that holds
  // a value.
  EXPECT_TRUE(ok.has_value()) << ok.error().word() << sshd.log();
  EXPECT_EQ(pinned->seen_fingerprint(), std::nullopt);
  EXPECT_EQ(read_file(sshd.data() / "np/k"), "v");
}

TEST(SftpServer, AnotherKeyThanThePinnedOneIsAChangedHostKey) {
  const auto& sshd = server();
  auto p = sshd.profile("/data/wp");
  Pin zero{};
  // A well-formed pin of another digest: it passes the settings check, and the refusal comes from
  // comparing it with the key the server shows.
  p.fields["ssh_pin"] = fingerprint_text(zero);
  auto store = sshd.store(p);
  const auto r = await(store->list(""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::host_key_changed);
  EXPECT_EQ(store->seen_fingerprint(), sshd.fingerprint());
}

// Both fail with denied; the store says which of them the server refused.
TEST(SftpServer, AWrongPasswordAndAFolderTheUserMayNotMakeAreDeniedInTheirOwnWords) {
  const auto& sshd = server();
  struct Case {
    std::string path;
    const char* password;
    std::string refusal;
  };
  // Folders are made from the top down, so the second refusal names /forbidden, the first one
  // missing, and not the backup folder below it.
  const std::vector<Case> cases{
      {"/data/pw", "not-the-password", "the server refused the user name or password"},
      // The top of the user's chroot belongs to root.
      {"/forbidden/backup", kPassword,
       "the server refused to make the folder /forbidden: permission denied"},
  };
  for (const Case& c : cases) {
    auto store = sshd.store(sshd.profile(c.path), c.password);
    const auto r = await(store->put("k", bytes_of("v")));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), K::denied) << c.path;
    EXPECT_EQ(store->refusal(), c.refusal);
  }
}

// An SSH server that goes through the key exchange and drops the
// connection as the client goes on to sign in, as a server that dies or
// loses its network at that moment does. It serves one connection.
class DropsAtSignIn {
 public:
  DropsAtSignIn() {
    ssh_key key = nullptr;
    // Any failure from here on returns before the thread starts, so a test has to ask ready()
    // before it connects.
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return;
    const bool written =
        ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, key_.c_str()) == SSH_OK;
    unsigned char* hash = nullptr;
    std::size_t len = 0;
    // The length is compared before the copy, which would otherwise run past the end of the
    // fixed-size digest.
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0 &&
        len == Pin{}.size()) {
      Pin digest{};
      std::copy(hash, hash + len, digest.begin());
      fingerprint_ = fingerprint_text(digest);
    }
    if (hash != nullptr) ssh_clean_pubkey_hash(&hash);
    ssh_key_free(key);
    if (!written) return;
    listener_ = kestrin::testing::listen_loopback(1);
    if (listener_.fd < 0) return;
    // Started last, as serve() reads the key file and the listener without a lock.
    serving_ = std::thread([this] { serve(); });
  }
  ~DropsAtSignIn() {
    // Wakes the thread if it still waits for a client. The descriptor is closed only after the
    // join, so the thread never waits on a number that was given out again.
    if (listener_.fd >= 0) ::shutdown(listener_.fd, SHUT_RDWR);
    if (serving_.joinable()) serving_.join();
    if (listener_.fd >= 0) ::close(listener_.fd);
  }
  DropsAtSignIn(const DropsAtSignIn&) = delete;
  DropsAtSignIn& operator=(const DropsAtSignIn&) = delete;

  profile::Profile profile() const {
    return profile_at(listener_.port, "/data/backup", fingerprint_);
  }
  bool ready() const { return listener_.port != 0 && !fingerprint_.empty(); }
  // Whether the client got as far as asking to sign in.
  bool asked() const { return asked_; }

 private:
  void serve() {
    // The wait ends after 60 seconds, so the thread finishes even when no client comes.
    const int fd = kestrin::testing::accept_within(listener_.fd, 60'000);
    if (fd < 0) return;
    ssh_bind bind = ssh_bind_new();
    ssh_session session = ssh_new();
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, key_.c_str());
    if (ssh_bind_accept_fd(bind, session, fd) == SSH_OK &&
        ssh_handle_key_exchange(session) == SSH_OK) {
      // The client's first request after the key exchange is for the
      // sign-in service: it gets no answer, the connection just ends.
      if (ssh_message m = ssh_message_get(session); m != nullptr) {
        // Set before the connection is shut down, so a client that has seen the connection end can
        // rely on asked() being up to date. It is atomic because the test reads it from another
        // thread.
        asked_ = ssh_message_type(m) == SSH_REQUEST_SERVICE;
        ssh_message_free(m);
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    // The session took over fd when it was accepted and closes it here, so there is no close of
    // its own.
    ssh_free(session);
    ssh_bind_free(bind);
  }

  kestrin::testing::TempDir dir_{"drops-at-sign-in"};
  // Built from dir_, so it must stay declared after it.
  std::string key_ = dir_.str("host_ed25519");
  std::string fingerprint_;
  kestrin::testing::Listener listener_;
  std::atomic<bool> asked_{false};
  std::thread serving_;
};

// A connection lost while signing in is a connection that failed, not a
// password the server refused.
TEST(SftpServer, AConnectionLostWhileSigningInIsNoRefusedPassword) {
  DropsAtSignIn server;
  ASSERT_TRUE(server.ready());
  auto made = store::open(server.profile(), Sshd::secrets());
  ASSERT_TRUE(made.has_value());
  const auto& s = *made;
  const auto r = await(s->put("k", bytes_of("v")));
  ASSERT_FALSE(r.has_value());
  // Without this check the test would also pass for a connection that broke earlier, say in the
  // key exchange, and prove nothing about signing in.
  EXPECT_TRUE(server.asked());
  EXPECT_EQ(r.error(), K::connect) << r.error().word();
  EXPECT_EQ(s->refusal(), std::nullopt);
}

// What the store makes on the server is the user's alone: every folder
// 0700 and every file 0600, a replaced one included.
TEST(SftpServer, FoldersAndFilesItMakesAreTheUsersAlone) {
  const auto& sshd = server();
  auto store = sshd.store(sshd.profile("/data/modes/inner"));
  ASSERT_TRUE(await(store->put("a/b/obj", bytes_of("v"))).has_value());
  // The same key again, so that the object checked below is one that replaced another.
  ASSERT_TRUE(await(store->put("a/b/obj", bytes_of("w"))).has_value());
  ASSERT_TRUE(await(store->put("top", bytes_of("t"))).has_value());
  const fs::path root = sshd.data() / "modes";
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    // 07777 keeps the permission bits with setuid, setgid and sticky, so a stray one of those
    // fails too. A path that is missing gives 0, which matches neither mode wanted below.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const fs::path& folder : {root, root / "inner", root / "inner/a", root / "inner/a/b"}) {
    EXPECT_EQ(mode(folder), 0700u) << folder;
  }
  for (const fs::path& file : {root / "inner/a/b/obj", root / "inner/top"}) {
    EXPECT_EQ(mode(file), 0600u) << file;
  }
}

TEST(SftpServer, AConnectionKilledMidRunIsReplaced) {
  const auto& sshd = server();
  auto store = sshd.store(sshd.profile("/data/drop"));
  ASSERT_TRUE(await(store->put("a", bytes_of("1"))).has_value());
  // The put before it left its connection open. The count proves that there was a session to kill;
  // with none the test would only show a first connection.
  ASSERT_GT(sshd.drop_sessions(), 0);
  // "b" is the request that meets the dead connection; "c" shows that the one made in its place
  // goes on working.
  for (const char* key : {"b", "c"}) {
    const auto r = await(store->put(key, bytes_of(key)));
    ASSERT_TRUE(r.has_value()) << key << " " << r.error().word();
  }
  const auto listed = await(store->list(""));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SftpServer, UploadsReplaceWholeAndListingsSkipWhatIsNoObject) {
  const auto& sshd = server();
  auto store = sshd.store(sshd.profile("/data/walk"));
  // catalogue.json begins with the same seven letters as the folder catalog, so a listing of
  // "catalog/" that ignored the slash would return it too.
  for (const char* key : {"catalog/1.json", "catalogue.json", "ro/obj"}) {
    ASSERT_TRUE(await(store->put(key, bytes_of(key))).has_value()) << key;
  }
  const fs::path root = sshd.data() / "walk";
  // A leftover upload and a link are not objects.
  write_file(root / "catalog/2.json.part", "half");
  fs::create_symlink("1.json", root / "catalog/link");
  const auto catalog = await(store->list("catalog/"));
  ASSERT_TRUE(catalog.has_value()) << catalog.error().word();
  EXPECT_EQ(*catalog, std::vector<std::string>{"catalog/1.json"});
  // An upload the server refuses leaves the old object as it was.
  // (Root's folder, which the user may still read.)
  ASSERT_EQ(::chown((root / "ro").c_str(), 0, 0), 0);
  // The store made the folder 0700, which would shut the user out now that root owns it. With 0755
  // the user can enter and list it but create nothing there, so only the upload fails and the
  // listing of the whole tree below can still walk it.
  fs::permissions(root / "ro", fs::perms(0755));
  const auto refused = await(store->put("ro/obj", bytes_of("new")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), K::denied);
  EXPECT_EQ(store->refusal(), "the server refused to write /data/walk/ro/obj: permission denied");
  EXPECT_EQ(read_file(root / "ro/obj"), "ro/obj");
  // A key whose folder is a file, and a key that names a folder.
  const auto under_file = await(store->put("catalogue.json/x", bytes_of("x")));
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().word(), "bad_key");
  const auto folder = await(store->get("catalog"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().word(), "bad_key");
  // A name no key can be fails the whole listing.
  write_file(root / "catalog/bad\\name", "x");
  const auto bad = await(store->list(""));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().word(), "bad_key");
  EXPECT_EQ(await(store->list("///")).error().word(), "bad_key");
}

TEST(SftpSession, ItsKeysAreExchangedOnceHoweverManyRequestsGoOut) {
  // A server of its own: the counts below cover the whole log, and the shared server's log holds
  // the sign-ins of other tests and, at its level, no key exchanges.
  Sshd sshd(Sshd::Options{.log_level = "DEBUG1"});
  auto store = sshd.store(sshd.profile("/data/kex"));
  for (int i = 0; i < 20; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(await(store->put(key, bytes_of(std::string(100000, 'a' + i)))).has_value());
  }
  const auto listed = await(store->list(""));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 20u);
  const auto got = await(store->get("k7"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  // One request after another: one connection, one key exchange.
  EXPECT_EQ(sshd.sign_ins(), 1);
  // The client sends this message once per key exchange, so a renewal during the 2 MB of uploads
  // would make it two.
  EXPECT_EQ(sshd.log_count("SSH2_MSG_KEXINIT received"), 1) << sshd.log();
}

TEST(SftpProfile, BadSettingsFailBeforeConnecting) {
  const auto& sshd = server();
  // 65536 is one past the largest port, and " 22" has a space that a lenient number parser would
  // skip.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ssh_pin", "SHA256:short"}, {"path", "relative"}, {"path", "/a/../b"}, {"port", "0"},
      {"port", "65536"},           {"port", " 22"},
  };
  for (const auto& [field, value] : cases) {
    auto p = sshd.profile("/data/x");
    p.fields[field] = value;
    // Opening succeeds even with these settings; the error comes with the first operation.
    auto store = sshd.store(p);
    const auto r = await(store->get("k"));
    ASSERT_FALSE(r.has_value()) << field << "=" << value;
    const std::string want = field == "ssh_pin" ? "config_invalid"
                             : field == "path"  ? "bad_key"
                                                : "out_of_range";
    EXPECT_EQ(r.error().word(), want) << field << "=" << value;
  }
}

}  // namespace
}  // namespace kestrin_remote::sftp
