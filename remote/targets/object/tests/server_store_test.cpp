// The object-storage store against real servers started here: S3 through
// s3rver, WebDAV through Apache mod_dav and webdav-server; and against a
// scripted server for the answers those do not give (errors, a signature
// to compare with AWS's published example).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "remote/store/open.h"
#include "remote/store/retrying.h"
#include "remote/store/tests/await.h"
#include "remote/store/tests/store_conformance.h"
#include "remote/targets/object/connect.h"
#include "remote/targets/object/operator_store.h"
#include "remote/targets/object/s3_client.h"
#include "remote/targets/object/tests/servers.h"

namespace kestrin_remote::store::testing {
namespace {

using namespace std::chrono_literals;
using K = StoreError::Kind;
using object::testing::ApacheDav;
using object::testing::NpmWebdav;
using object::testing::S3rver;
using object::testing::ScriptedHttp;

constexpr const char* kDavUser = "kestrin";
constexpr const char* kDavPassword = "dav pass: é";
// webdav-server cuts a password at its first ":".
constexpr const char* kNpmDavPassword = "dav pass é";

// A root folder no other store of this process has used.
std::string fresh_folder() {
  static std::atomic<int> n{0};
  return "t" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

secrets::JobSecrets job_secrets(std::string_view field, std::string_view value) {
  secrets::JobSecrets map;
  map.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  map.emplace(std::string(field), secrets::Secret(value));
  return map;
}

profile::Profile target(std::string kind, std::map<std::string, std::string> fields) {
  profile::Profile p;
  p.id = "0123456789abcdef";
  p.name = kind;
  p.kind = std::move(kind);
  p.fields = std::move(fields);
  p.fields["timeout"] = "60";
  return p;
}

// Each server starts once per test process, on first use.
S3rver& s3rver() {
  static S3rver server;
  return server;
}
ApacheDav& apache() {
  static ApacheDav server(kDavUser, kDavPassword);
  return server;
}
NpmWebdav& npm_webdav() {
  static NpmWebdav server(kDavUser, kNpmDavPassword);
  return server;
}

profile::Profile s3_profile(const std::string& folder) {
  return target("s3", {{"url", "http://127.0.0.1:" + std::to_string(s3rver().port())},
                       {"bucket", "kestrin"},
                       {"access_key", "S3RVER"},
                       {"folder", "/" + folder + "/"}});
}

StorePtr opened(const profile::Profile& p, const secrets::JobSecrets& s) {
  auto made = open(p, s);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().word());
  return made ? std::move(*made) : nullptr;
}

StorePtr s3_store(const std::string& folder = fresh_folder()) {
  EXPECT_TRUE(s3rver().running());
  return opened(s3_profile(folder), job_secrets("secret_key", "S3RVER"));
}

StorePtr apache_store(const std::string& password = kDavPassword) {
  EXPECT_TRUE(apache().running());
  return opened(
      target("webdav", {{"url", "http://127.0.0.1:" + std::to_string(apache().port()) + "/dav"},
                        {"user", kDavUser},
                        {"folder", "backups/" + fresh_folder()}}),
      job_secrets("password", password));
}

StorePtr npm_webdav_store() {
  EXPECT_TRUE(npm_webdav().running());
  return opened(
      target("webdav", {{"url", "http://127.0.0.1:" + std::to_string(npm_webdav().port())},
                        {"user", kDavUser},
                        {"folder", fresh_folder()}}),
      job_secrets("password", kNpmDavPassword));
}

struct MakeS3 {
  static constexpr std::size_t kLongestKey = 1024;
  static constexpr std::size_t kMaxObject = kMaxObjectBytes;
  static constexpr bool kCheckAboveMax = true;
  static StorePtr make() { return s3_store(); }
};
struct MakeApache {
  static constexpr bool kFolderBacked = true;
  static constexpr std::size_t kMaxObject = kMaxObjectBytes;
  static constexpr bool kCheckAboveMax = true;
  static StorePtr make() { return apache_store(); }
};
struct MakeNpmWebdav {
  static constexpr bool kFolderBacked = true;
  static constexpr std::size_t kMaxObject = kMaxObjectBytes;
  static constexpr bool kCheckAboveMax = true;
  static StorePtr make() { return npm_webdav_store(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(S3rver, StoreConformance, ::testing::Types<MakeS3>);
INSTANTIATE_TYPED_TEST_SUITE_P(ApacheDav, StoreConformance, ::testing::Types<MakeApache>);
INSTANTIATE_TYPED_TEST_SUITE_P(NpmWebdav, StoreConformance, ::testing::Types<MakeNpmWebdav>);

// Runs the calls side by side, a few at a time.
void in_batches(std::size_t count, const std::function<asio::awaitable<void>(std::size_t)>& one) {
  constexpr std::size_t kBatch = 16;
  for (std::size_t at = 0; at < count; at += kBatch) {
    std::vector<std::function<asio::awaitable<void>()>> calls;
    for (std::size_t i = at; i < std::min(count, at + kBatch); ++i) {
      calls.push_back([&one, i]() { return one(i); });
    }
    run_blocking(std::move(calls));
  }
}

TEST(S3Store, AListingPastOneThousandKeysFollowsEveryPage) {
  auto store = s3_store();
  ASSERT_NE(store, nullptr);
  constexpr std::size_t kKeys = 1'005;
  std::atomic<int> failed{0};
  in_batches(kKeys, [&](std::size_t i) -> asio::awaitable<void> {
    auto r = co_await store->put("many/" + std::to_string(100'000 + i), bytes_of("x"));
    if (!r) ++failed;
  });
  ASSERT_EQ(failed.load(), 0);
  ASSERT_TRUE(await(store->put("other/k", bytes_of("y"))).has_value());
  auto listed = await(store->list("many/"));
  ASSERT_TRUE(listed.has_value()) << listed.error().word();
  ASSERT_EQ(listed->size(), kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) {
    ASSERT_EQ((*listed)[i], "many/" + std::to_string(100'000 + i));
  }
}

TEST(S3Store, AFiftyMebibyteObjectIsRefusedBothWays) {
  const std::string folder = fresh_folder();
  auto store = s3_store(folder);
  ASSERT_NE(store, nullptr);
  Bytes big(50u << 20, 0x5a);
  auto put = await(store->put("big", big));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), K::too_large);
  // Placed there by another writer, it is refused on its size.
  object::S3Config c;
  c.endpoint = {"http", "127.0.0.1:" + std::to_string(s3rver().port()), ""};
  c.bucket = "kestrin";
  c.region = "us-east-1";
  c.access_key = "S3RVER";
  c.secret_key = kestrin::base::SecretString("S3RVER");
  c.root = folder;
  c.timeout = 60s;
  object::S3Client direct(std::move(c));
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(direct.write("big", big, cancel).has_value());
  auto got = await(store->get("big"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), K::too_large);
}

TEST(S3Store, BucketsAreReachedInTheHostNameWhenAsked) {
  object::S3Config c;
  c.endpoint = {"http", "s3.amazonaws.com", ""};
  c.bucket = "kestrin";
  c.region = "us-east-1";
  c.access_key = "S3RVER";
  c.secret_key = kestrin::base::SecretString("S3RVER");
  c.root = fresh_folder();
  c.virtual_host = true;
  c.connect_to = {"kestrin.s3.amazonaws.com:80:127.0.0.1:" + std::to_string(s3rver().port())};
  auto client = std::make_shared<object::S3Client>(std::move(c));
  EXPECT_TRUE(client->url("a b").starts_with("http://kestrin.s3.amazonaws.com/"));
  OperatorStore store(client, 30s, std::nullopt);
  ASSERT_TRUE(await(store.put("v/one", bytes_of("1"))).has_value());
  auto got = await(store.get("v/one"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, bytes_of("1"));
  auto listed = await(store.list("v/"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<std::string>{"v/one"});
}

TEST(S3Store, OnlyTheExactWordTrueTurnsOnHostNameAddressing) {
  for (const auto& [value, vhost] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {" true ", true}, {"True", false}, {"yes", false}, {"", false}}) {
    auto p = s3_profile("f");
    p.fields["url"] = "https://s3.example.com";
    p.fields["virtual_host"] = value;
    auto client = connect::operator_(p, job_secrets("secret_key", "s"));
    ASSERT_TRUE(client.has_value()) << value;
    const auto* s3 = dynamic_cast<const object::S3Client*>(client->get());
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(s3->url("k"),
              vhost ? "https://kestrin.s3.example.com/f/k" : "https://s3.example.com/kestrin/f/k")
        << value;
  }
}

TEST(S3Store, AnUnknownKeyIdIsASignInFailure) {
  auto p = s3_profile(fresh_folder());
  p.fields["access_key"] = "NOT-A-KEY";
  auto store = opened(p, job_secrets("secret_key", "S3RVER"));
  ASSERT_NE(store, nullptr);
  auto r = await(store->put("k", bytes_of("v")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::denied);
}

TEST(S3Store, SettingUpChecksTheProfile) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> fields;
    std::string_view word;
  };
  const Case cases[] = {
      {"no scheme", {{"url", "127.0.0.1:9000"}}, "config_invalid"},
      {"ftp scheme", {{"url", "ftp://h"}}, "config_invalid"},
      {"no bucket", {{"bucket", " "}}, "config_invalid"},
      {"folder climbing up", {{"folder", "/a/../b"}}, "config_invalid"},
      {"upper-case bucket in a host name",
       {{"bucket", "Kestrin"}, {"virtual_host", "true"}},
       "config_invalid"},
  };
  for (const auto& c : cases) {
    auto p = s3_profile("f");
    p.fields["url"] = "http://127.0.0.1:1";
    for (const auto& [k, v] : c.fields) p.fields[k] = v;
    auto r = connect::operator_(p, job_secrets("secret_key", "s"));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().reason_word(), c.word) << c.what;
  }
  // Without a stored secret key the client is built with an empty one.
  auto p = s3_profile("f");
  secrets::JobSecrets none;
  none.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  EXPECT_TRUE(connect::operator_(p, none).has_value());
}

// The client of a scripted server, path-style.
std::shared_ptr<object::S3Client> scripted_s3(const ScriptedHttp& server) {
  object::S3Config c;
  c.endpoint = {"http", "127.0.0.1:" + std::to_string(server.port()), ""};
  c.bucket = "kestrin";
  c.region = "us-east-1";
  c.access_key = "AK";
  c.secret_key = kestrin::base::SecretString("SK");
  c.timeout = 10s;
  return std::make_shared<object::S3Client>(std::move(c));
}

TEST(S3Signing, TheRequestIsSignedAsInAwsPublishedExample) {
  // AWS's example: GET /test.txt of examplebucket with the first ten bytes,
  // signed on 24 May 2013 with the documentation's key pair.
  ScriptedHttp server;
  server.answer(ScriptedHttp::reply(206, "Partial Content", "0123456789"));
  object::S3Config c;
  c.endpoint = {"http", "s3.amazonaws.com", ""};
  c.bucket = "examplebucket";
  c.region = "us-east-1";
  c.access_key = "AKIAIOSFODNN7EXAMPLE";
  c.secret_key = kestrin::base::SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  c.virtual_host = true;
  c.fixed_date = "20130524T000000Z";
  c.connect_to = {"examplebucket.s3.amazonaws.com:80:127.0.0.1:" + std::to_string(server.port())};
  object::S3Client client(std::move(c));
  std::atomic<bool> cancel{false};
  auto r = client.get_range("test.txt", 0, 10, cancel);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, bytes_of("0123456789"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_TRUE(req.starts_with("GET /test.txt HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Host: examplebucket.s3.amazonaws.com\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("Range: bytes=0-9\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("x-amz-content-sha256: "
                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\r\n"),
            std::string::npos)
      << req;
  EXPECT_NE(req.find("Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"),
            std::string::npos)
      << req;
  EXPECT_NE(req.find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date"), std::string::npos)
      << req;
  EXPECT_NE(req.find("Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
            std::string::npos)
      << req;
}

TEST(S3Retry, AServerErrorIsTriedAgainAndARefusalIsNot) {
  ScriptedHttp server;
  OperatorStore store(scripted_s3(server), 10s, std::nullopt);
  backup::Retrying retrying(store, 10ms);
  server.answer(ScriptedHttp::reply(500, "Internal Server Error",
                                    "<Error><Code>InternalError</Code></Error>"));
  server.answer(ScriptedHttp::reply(200, "OK", ""));
  auto ok = await(retrying.put("a/k", bytes_of("value")));
  ASSERT_TRUE(ok.has_value()) << ok.error().word();
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The same bytes went both times.
  for (const auto& req : sent) {
    EXPECT_TRUE(req.starts_with("PUT /kestrin/a/k HTTP/1.1")) << req;
    EXPECT_TRUE(req.ends_with("\r\n\r\nvalue")) << req;
  }
  server.answer(ScriptedHttp::reply(403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>"));
  auto denied = await(retrying.put("a/k", bytes_of("value")));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), K::denied);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(S3Listing, APageThatFailsAfterTheFirstFailsTheWholeListing) {
  ScriptedHttp server;
  OperatorStore store(scripted_s3(server), 10s, std::nullopt);
  server.answer(
      ScriptedHttp::reply(200, "OK",
                          "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>true</IsTruncated>"
                          "<NextContinuationToken>next/1</NextContinuationToken>"
                          "<Contents><Key>c/a</Key></Contents><Contents><Key>c/b</Key></Contents>"
                          "</ListBucketResult>"));
  server.answer(ScriptedHttp::reply(404, "Not Found", "<Error><Code>NoSuchBucket</Code></Error>"));
  auto r = await(store.list("c/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::not_found);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find("GET /kestrin/?continuation-token=next%2F1&list-type=2&prefix=c%2F "),
            std::string::npos)
      << sent[1];
}

TEST(S3Get, AnObjectTooLargeIsRefusedOnItsSizeAlone) {
  ScriptedHttp server;
  OperatorStore store(scripted_s3(server), 10s, std::nullopt);
  server.answer("HTTP/1.1 200 OK\r\nContent-Length: 25165825\r\nConnection: close\r\n\r\n");
  auto r = await(store.get("k"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::too_large);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("HEAD /kestrin/k ")) << sent[0];
}

TEST(WebdavStore, AWrongPasswordIsASignInFailure) {
  for (auto* make : {+[] { return apache_store("wrong"); }}) {
    auto store = make();
    ASSERT_NE(store, nullptr);
    auto r = await(store->put("a/k", bytes_of("v")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), K::denied);
  }
  auto p = target("webdav", {{"url", "http://127.0.0.1:" + std::to_string(npm_webdav().port())},
                             {"user", kDavUser},
                             {"folder", fresh_folder()}});
  auto store = opened(p, job_secrets("password", "wrong"));
  ASSERT_NE(store, nullptr);
  auto r = await(store->list(""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), K::denied);
}

TEST(WebdavStore, FoldersAreMadeOnTheServerAndListedNamesStayWhole) {
  auto store = apache_store();
  ASSERT_NE(store, nullptr);
  for (const char* key : {"data/ab/y", "data/abc/x", "data/ac", "sp ace/é%25"}) {
    ASSERT_TRUE(await(store->put(key, bytes_of(key))).has_value()) << key;
  }
  auto ab = await(store->list("data/ab"));
  ASSERT_TRUE(ab.has_value()) << ab.error().word();
  EXPECT_EQ(*ab, (std::vector<std::string>{"data/ab/y", "data/abc/x"}));
  auto odd = await(store->list("sp ace/"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd, std::vector<std::string>{"sp ace/é%25"});
  auto got = await(store->get("sp ace/é%25"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, bytes_of("sp ace/é%25"));
}

}  // namespace
}  // namespace kestrin_remote::store::testing

namespace kestrin_remote::store::testing {
namespace {

// Two writes into one new folder make it at the same time, and Apache
// answers the MKCOL that loses the race 403; asked again it answers 405 and
// the write goes on. A folder refused twice stays a refusal.
TEST(WebdavStore, AFolderMadeByAnotherWriteMeanwhileIsNoRefusal) {
  for (const bool raced : {true, false}) {
    ScriptedHttp server;
    auto store =
        opened(target("webdav", {{"url", "http://127.0.0.1:" + std::to_string(server.port())},
                                 {"user", kDavUser},
                                 {"folder", "f"}}),
               job_secrets("password", kDavPassword));
    ASSERT_NE(store, nullptr);
    server.answer(ScriptedHttp::reply(403, "Forbidden", ""));
    server.answer(raced ? ScriptedHttp::reply(405, "Method Not Allowed", "")
                        : ScriptedHttp::reply(403, "Forbidden", ""));
    server.answer(ScriptedHttp::reply(201, "Created", ""));
    auto r = await(store->put("a/k", bytes_of("v")));
    const auto sent = server.requests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_TRUE(sent[0].starts_with("MKCOL /f/a/ ")) << sent[0];
    EXPECT_TRUE(sent[1].starts_with("MKCOL /f/a/ ")) << sent[1];
    if (raced) {
      ASSERT_TRUE(r.has_value()) << r.error().word();
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_TRUE(sent[2].starts_with("PUT /f/a/k ")) << sent[2];
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), K::denied);
      EXPECT_EQ(sent.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace kestrin_remote::store::testing
