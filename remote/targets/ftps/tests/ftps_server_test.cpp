// The FTP store against a real vsftpd on 127.0.0.1: explicit TLS with a
// self-signed certificate and TLS session reuse required on data
// connections, and plain FTP.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "remote/store/open.h"
#include "remote/store/tests/await.h"
#include "remote/store/tests/store_conformance.h"
#include "remote/targets/ftps/listing.h"
#include "remote/targets/ftps/store.h"
#include "remote/targets/ftps/tests/vsftpd_server.h"
#include "remote/targets/testing/server.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::ftps {
namespace {

namespace fs = std::filesystem;
using store::StoreError;
using store::testing::await;
using store::testing::bytes_of;
using K = StoreError::Kind;

secrets::JobSecrets job_only() {
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  return s;
}

const Vsftpd& tls_server() {
  static Vsftpd server(true);
  return server;
}

// A fresh, empty folder on the one server of this test process.
struct MakeFtps {
  static store::StorePtr make() {
    static std::atomic<int> n{0};
    const auto& server = tls_server();
    return server.store(server.profile("/data/c" + std::to_string(n++)));
  }
  static constexpr std::size_t kMaxObject = ftps::kMaxObject;
  static constexpr bool kCheckAboveMax = true;
  static constexpr bool kFolderBacked = true;
};

}  // namespace
}  // namespace kestrin_remote::ftps

namespace kestrin_remote::store::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Ftps, StoreConformance, ::testing::Types<ftps::MakeFtps>);
}  // namespace kestrin_remote::store::testing

namespace kestrin_remote::ftps {
namespace {

TEST(FtpsServer, WithoutAPinTheFirstConnectionNamesTheCertificateToPin) {
  const auto& server = tls_server();
  auto unpinned = server.store(server.profile("/data/np", false));
  const auto r = await(unpinned->put("k", bytes_of("v")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::no_pin);
  EXPECT_EQ(unpinned->seen_fingerprint(), server.fingerprint());
  EXPECT_FALSE(fs::exists(server.data() / "np"));
  // Pinning what it showed connects.
  auto p = server.profile("/data/np", false);
  p.fields["tls_pin"] = *unpinned->seen_fingerprint();
  auto pinned = server.store(p);
  EXPECT_TRUE(await(pinned->put("k", bytes_of("v"))).has_value());
  EXPECT_EQ(pinned->seen_fingerprint(), std::nullopt);
}

TEST(FtpsServer, AWrongPinIsUntrusted) {
  const auto& server = tls_server();
  auto p = server.profile("/data/wp");
  p.fields["tls_pin"] = std::string(64, '0');
  auto store = server.store(p);
  for (int i = 0; i < 2; ++i) {
    const auto r = await(store->list(""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().word(), "tls_untrusted");
  }
  EXPECT_EQ(store->seen_fingerprint(), server.fingerprint());
}

TEST(FtpsServer, RefusalsAreErrorsWhileMissingThingsStayMissing) {
  const auto& server = tls_server();
  auto store = server.store(server.profile("/data/deny"));
  ASSERT_TRUE(await(store->put("open/x", bytes_of("x"))).has_value());
  const fs::path root = server.data() / "deny";
  // A file the server may not read, a file in a folder it may not change,
  // and a folder it may not enter; all three exist.
  write_file(root / "open/secret", "s");
  fs::permissions(root / "open/secret", fs::perms(0600));
  fs::create_directories(root / "fixed");
  write_file(root / "fixed/kept", "k");
  fs::create_directories(root / "closed");
  write_file(root / "closed/inner", "i");
  fs::permissions(root / "closed", fs::perms(0700));

  const auto secret = await(store->get("open/secret"));
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error(), K::denied);
  const auto kept = await(store->remove("fixed/kept"));
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error(), K::denied);
  EXPECT_TRUE(fs::exists(root / "fixed/kept"));
  const auto inner = await(store->get("closed/inner"));
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error(), K::denied);
  const auto listed = await(store->list(""));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), K::denied);

  // What is really missing reads as missing, in a folder that exists or not.
  for (const char* key : {"open/none", "nofolder/none", "fixed/none"}) {
    const auto g = await(store->get(key));
    ASSERT_TRUE(g.has_value()) << key << " " << g.error().word();
    EXPECT_FALSE(g->has_value()) << key;
    EXPECT_TRUE(await(store->remove(key)).has_value()) << key;
  }
  // A listing that never reaches the refused folder is fine.
  const auto open = await(store->list("open/"));
  ASSERT_TRUE(open.has_value()) << open.error().word();
  EXPECT_EQ(*open, (std::vector<std::string>{"open/secret", "open/x"}));
}

TEST(FtpsServer, AFailedUploadLeavesTheObjectItReplacesWhole) {
  const auto& server = tls_server();
  auto store = server.store(server.profile("/data/keep"));
  ASSERT_TRUE(await(store->put("ro/obj", bytes_of("good old value"))).has_value());
  const fs::path folder = server.data() / "keep/ro";
  // The server can still write the file but no longer make new names there:
  // writing in place would succeed and destroy the old value.
  fs::permissions(folder / "obj", fs::perms(0666));
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  const auto r = await(store->put("ro/obj", bytes_of("new")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::denied);
  EXPECT_EQ(read_file(folder / "obj"), "good old value");
  // A temporary file left behind by an interrupted upload is never listed,
  // and the next upload of the key goes through.
  give_to_ftp(folder);
  write_file(folder / "obj#part", "half");
  give_to_ftp(folder / "obj#part");
  ASSERT_TRUE(await(store->put("ro/obj", bytes_of("new"))).has_value());
  EXPECT_EQ(read_file(folder / "obj"), "new");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"obj", "obj#part"}));
  write_file(folder / "other#part", "half");
  const auto listed = await(store->list(""));
  ASSERT_TRUE(listed.has_value()) << listed.error().word();
  EXPECT_EQ(*listed, std::vector<std::string>{"ro/obj"});
}

TEST(FtpsServer, ListingDescendsOnlyTowardsThePrefix) {
  const auto& server = tls_server();
  auto store = server.store(server.profile("/data/walk/"));
  for (const char* key : {"catalog/1.json", "catalogue.json", "cats/a", "dogs/b"}) {
    ASSERT_TRUE(await(store->put(key, bytes_of(key))).has_value()) << key;
  }
  // A folder the listing never enters may hold anything.
  fs::create_directories(server.data() / "walk/dogs/bad#name");
  const auto cat = await(store->list("cat"));
  ASSERT_TRUE(cat.has_value()) << cat.error().word() << server.log();
  EXPECT_EQ(*cat, (std::vector<std::string>{"catalog/1.json", "catalogue.json", "cats/a"}));
  const auto catalog = await(store->list("catalog/"));
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(*catalog, std::vector<std::string>{"catalog/1.json"});
  const auto all = await(store->list(""));
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().word(), "invalid_key");
  // A folder that does not exist lists as empty.
  auto fresh = server.store(server.profile("/data/never/made"));
  const auto none = await(fresh->list(""));
  ASSERT_TRUE(none.has_value()) << none.error().word();
  EXPECT_TRUE(none->empty());
}

TEST(FtpsServer, ADroppedConnectionIsReplacedByTheNextOperation) {
  const auto& server = tls_server();
  auto store = server.store(server.profile("/data/drop"));
  ASSERT_TRUE(await(store->put("a", bytes_of("1"))).has_value());
  ASSERT_GT(server.drop_sessions(), 0);
  const auto first = await(store->get("a"));
  if (!first.has_value()) {
    EXPECT_EQ(first.error(), K::connect);
  }
  const auto again = await(store->get("a"));
  ASSERT_TRUE(again.has_value()) << again.error().word();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(**again, bytes_of("1"));
}

TEST(FtpsServer, OnlySecurityFtpExactlyMeansPlainText) {
  const auto& server = tls_server();
  // The server insists on TLS: a plain login is refused.
  auto plain = server.profile("/data/sec", false);
  plain.fields["security"] = "ftp";
  auto made = store::open(plain, job_only());
  ASSERT_TRUE(made.has_value());
  const auto refused = await((*made)->get("k"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), K::denied);
  for (const char* security : {" ftp", "FTP", "ftps", ""}) {
    auto p = server.profile("/data/sec", false);
    p.fields["security"] = security;
    auto tls = store::open(p, job_only());
    ASSERT_TRUE(tls.has_value()) << security;
    const auto r = await((*tls)->get("k"));
    ASSERT_FALSE(r.has_value()) << security;
    EXPECT_EQ(r.error(), K::no_pin) << security;
  }
}

TEST(FtpsProfile, NothingFromTheProfileCanAddALineToACommand) {
  const auto& server = tls_server();
  for (const char* field : {"host", "user", "folder"}) {
    auto p = server.profile("/data/x");
    p.fields[field] = std::string("/data\r\nDELE /data/x");
    const auto made = BackupStore::make(p, job_only());
    ASSERT_FALSE(made.has_value()) << field;
    EXPECT_EQ(made.error().word(), "config_invalid") << field;
  }
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  s.emplace("password", secrets::Secret("pw\nSITE x"));
  EXPECT_FALSE(BackupStore::make(server.profile("/data/x"), s).has_value());
  for (const char* folder : {"relative", "/a/../b"}) {
    EXPECT_FALSE(BackupStore::make(server.profile(folder), job_only()).has_value()) << folder;
  }
  for (const char* port : {" 21", "65536", "-1", "2a"}) {
    auto p = server.profile("/data/x");
    p.fields["port"] = port;
    EXPECT_FALSE(BackupStore::make(p, job_only()).has_value()) << port;
  }
  auto plus = server.profile("/data/x");
  plus.fields["port"] = "+21";
  EXPECT_TRUE(BackupStore::make(plus, job_only()).has_value());
  auto badpin = server.profile("/data/x");
  badpin.fields["tls_pin"] = "12:34";
  const auto made = BackupStore::make(badpin, job_only());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().word(), "config_invalid");
}

TEST(FtpServer, PlainFtpTargetsUseTheSameClientWithoutTls) {
  Vsftpd plain(false);
  auto p = plain.profile("/data/plain");
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  auto made = store::open(p, s);
  ASSERT_TRUE(made.has_value()) << made.error().word();
  auto& st = **made;
  ASSERT_TRUE(await(st.put("a/b", bytes_of("plain"))).has_value());
  const auto got = await(st.get("a/b"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, bytes_of("plain"));
  const auto listed = await(st.list(""));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<std::string>{"a/b"});
  EXPECT_TRUE(await(st.remove("a/b")).has_value());
  // The same target asking for TLS from a server without it fails.
  p.fields["security"] = "ftps";
  p.fields["tls_pin"] = std::string(64, '0');
  auto tls = store::open(p, s);
  ASSERT_TRUE(tls.has_value());
  const auto refused = await((*tls)->get("a/b"));
  ASSERT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace kestrin_remote::ftps

namespace kestrin_remote::ftps {
namespace {

// A server that gives up on a session it has secured already writes its
// refusal ("500 OOPS: ...") in the clear, outside TLS: vsftpd does so after
// sign-in when the root it serves can be written. That is the server's
// refusal, not a failure of the secure channel.
TEST(FtpsServer, ARefusalWrittenInTheClearIsTheServersError) {
  Vsftpd server(true);
  fs::permissions(server.data().parent_path(), fs::perms::all);
  auto s = server.store(server.profile("/data/oops"));
  ASSERT_TRUE(s);
  auto put = await(s->put("k", bytes_of("v")));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().word(), "server_error") << server.log();
}

}  // namespace
}  // namespace kestrin_remote::ftps

namespace kestrin_remote::ftps {
namespace {

// The account the SFTP tests sign in with (made by scripts/setup.sh), here
// a virtual user of vsftpd checked through the sshd's PAM service, writing
// as the "ftp" user with the rights of a signed-in user: SITE CHMOD among
// them, with a umask that leaves what it writes readable by everyone.
constexpr const char* kAccount = "kestrin-sftp";
constexpr const char* kAccountPassword = "kestrin-sftp-test";

TEST(FtpsServer, WhatTheStoreMakesIsKeptToItsAccountWhereTheServerLetsIt) {
  ASSERT_NE(::getpwnam(kAccount), nullptr) << "the account of the SFTP tests is missing";
  Vsftpd server(true,
                "local_enable=YES\nguest_enable=YES\nguest_username=ftp\n"
                "virtual_use_local_privs=YES\npam_service_name=sshd\nlocal_umask=022\n");
  const fs::path root = server.data() / "modes";
  auto p = server.profile(root.string());
  p.fields["user"] = kAccount;
  secrets::JobSecrets s = job_only();
  s.emplace("password", secrets::Secret(kAccountPassword));
  auto made = BackupStore::make(p, s);
  ASSERT_TRUE(made.has_value()) << made.error().word();
  auto& store = **made;
  // Folders made on the way down from a folder that exists, one made below
  // a folder the store made, and files in them.
  for (const char* key : {"a/b/obj", "a/d/obj", "top"}) {
    const auto put = await(store.put(key, bytes_of(key)));
    ASSERT_TRUE(put.has_value()) << key << " " << put.error().word() << server.log();
  }
  const auto mode = [](const fs::path& path) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o",
                  static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all));
    return std::string(text);
  };
  for (const char* folder : {"", "a", "a/b", "a/d"}) {
    EXPECT_EQ(mode(root / folder), "0700") << folder;
  }
  for (const char* file : {"a/b/obj", "a/d/obj", "top"}) {
    EXPECT_EQ(mode(root / file), "0600") << file;
  }
  const auto got = await(store.get("a/d/obj"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, bytes_of("a/d/obj"));
}

}  // namespace
}  // namespace kestrin_remote::ftps
