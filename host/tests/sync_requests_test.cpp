// The sync and group requests answered through a real sync service in a
// temporary folder: the two tables that name failures, the answer of every
// kind, the group requests on the real group manager, the lazy start that is
// tried again after a failure, and which shared folders still wait for
// their first sync.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "host/sync_service.h"
#include "host/tests/answer_words.h"
#include "sync/code/invitation.h"
#include "sync/folder/folder.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "testing/refusing_port.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/response.h"

namespace kestrin_host {
namespace {

namespace json = kestrin::json;
namespace svc = kestrin_sync::service;
using host_fixture::every_kind;
using host_fixture::message;
using host_fixture::word;
using kestrin::base::IoError;
using kestrin::base::IoKind;
using kestrin::testing::TempDir;
using protocol::HostRequest;
using protocol::Response;

// Each test that needs a running service gets it from here. On a failed start the expectation
// records the error and a null pointer comes back, because an ASSERT cannot be used in a function
// that returns a value. Every caller therefore has to check the pointer before using it. The data
// folder may already hold a saved store, which is how several tests below give the service its
// shares.
std::shared_ptr<SyncService> local_service(const fs::path& dir) {
  svc::Options options;
  // No fixed port is asked for, so two services can run side by side in one test. paired_peer()
  // reads the port really in use back with bound_port().
  options.port = 0;
  options.local_only = true;
  auto s = SyncService::start_with(dir, "test device", options);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// The result points into `r`, so the response must outlive it: keep the response in a variable, or
// copy the value when the response is a temporary. A refusal, or a reply of another kind, gives
// the shared empty value instead. A caller that must tell a refusal from an answer has to look at
// the reply or its word as well.
const json::Value& info(const Response& r) {
  static const json::Value none;
  const auto* reply = r.reply();
  if (reply == nullptr) return none;
  const auto* i = reply->get_if<protocol::Reply::SyncInfo>();
  return i != nullptr ? i->info : none;
}

// The record a device keeps of `s` once the two are paired: trusted, at its
// listener on 127.0.0.1.
svc::Peer paired_peer(SyncService& s) {
  // Comes before the address is built, because bound_port() below has to name a port the service
  // is already listening on.
  s.ensure_listener();
  svc::Peer p;
  p.id = s.device_id();
  p.public_key = svc::hex(kestrin::base::ByteView(s.public_key().data(), s.public_key().size()));
  p.name = s.device_name();
  p.v = svc::kVersion;
  p.addrs = {kestrin_sync::net::SocketAddr::v4({127, 0, 0, 1}, s.bound_port())};
  return p;
}

// Text that does not parse fails the test through the expectation and gives an empty value, so the
// caller goes on to its own check instead of reading a result that is not there.
json::Value parse(std::string_view text) {
  auto v = json::parse(text, 64);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(SyncFailureWords, BothTablesNameEachKind) {
  struct Case {
    IoError error;
    bool share;
    const char* status;
    const char* view;
  };
  // Only status_word() takes the share flag, and it changes the word for NotFound: "not_found"
  // becomes "no_network" while a share is being made, yet view_word() stays at "not_found". The
  // tables also differ in what they single out. ENOTCONN is plain "io" for the status but
  // "not_reachable" for the view, and "busy" stands for WouldBlock in the first but for
  // AlreadyExists in the second. Errors built from an errno and from a kind must agree, as the two
  // permission rows show.
  const Case cases[] = {
      {IoError::custom(IoKind::NotFound, "x"), false, "not_found", "not_found"},
      {IoError::custom(IoKind::NotFound, "x"), true, "no_network", "not_found"},
      {IoError::custom(IoKind::PermissionDenied, "x"), false, "permission_denied", "protected"},
      {IoError::from_errno(ENOTCONN), false, "io", "not_reachable"},
      {IoError::from_errno(EACCES), false, "permission_denied", "protected"},
      {IoError::custom(IoKind::AlreadyExists, "x"), false, "already_shared", "busy"},
      {IoError::custom(IoKind::WouldBlock, "x"), false, "busy", "io"},
      {IoError::custom(IoKind::InvalidInput, "x"), true, "invalid_input", "invalid_input"},
      {IoError::custom(IoKind::Unsupported, "x"), false, "io", "unsupported"},
      {IoError::custom(IoKind::TimedOut, "x"), false, "io", "io"},
      {IoError::custom(IoKind::Other, "x"), false, "io", "io"},
  };
  for (const Case& c : cases) {
    // Two rows carry the same NotFound error, so the suffix is what tells them apart in a failure
    // message.
    const std::string what = c.error.message() + (c.share ? " (share)" : "");
    EXPECT_EQ(status_word(c.error, c.share), c.status) << what;
    EXPECT_EQ(view_word(c.error), c.view) << what;
  }
}

// Runs one real service per test on a fresh data folder and sends requests to it through
// sync_answer(). A constructor cannot stop a test, so a failed start leaves `service` null. Each
// test therefore begins with ASSERT_TRUE(service), and ask() relies on that check because it
// dereferences the pointer.
class SyncRequests : public ::testing::Test {
 protected:
  SyncRequests() : service(local_service(tmp / "sync")) {}
  ~SyncRequests() override {
    if (service) service->shutdown();
  }

  Response ask(const HostRequest& r) { return sync_answer(*service, r); }
  // Takes the request as JSON text, so the test covers the reading of the request as well as its
  // answer. The text must be a valid request: one with wrong field values is fine as long as
  // from_json() accepts it, since the refusal is then expected from sync_answer().
  Response ask_json(std::string_view text) {
    auto r = HostRequest::from_json(text);
    EXPECT_TRUE(r) << text;
    return ask(*r);
  }

  // Must stay declared before `service`. The constructor uses this folder to start the service,
  // and members are destroyed in reverse order, so the folder outlasts the service that keeps its
  // files in it.
  TempDir tmp;
  std::shared_ptr<SyncService> service;
};

TEST_F(SyncRequests, EveryKindIsAnsweredByItsClass) {
  ASSERT_TRUE(service);
  // The answer of each kind with its fields left empty: "ok" with the info's
  // JSON type, or the error word.
  const std::map<std::string, std::string> expected = {
      {"sync_status", "object"},
      {"sync_share", "invalid_input"},
      {"sync_now", "object"},
      {"sync_cancel_invite", "object"},
      {"sync_join", "invalid_input"},
      {"sync_join_resolve", "not_found"},
      {"sync_join_offer", "not_found"},
      {"sync_trust", "not_found"},
      {"sync_access", "invalid_input"},
      {"sync_keep_on_server", "invalid_input"},
      {"sync_revoke", "not_found"},
      {"sync_files", "not_found"},
      {"sync_activity", "not_found"},
      {"sync_search", "array"},
      {"sync_find", "invalid_input"},
      {"sync_file_info", "invalid_input"},
      {"group_list", "array"},
      {"group_save", "invalid_input"},
      {"group_delete", "invalid_input"},
      {"group_analyse", "invalid_input"},
      {"group_result", "null"},
      {"group_run", "invalid_input"},
      {"group_stop", "array"},
      {"sync_traffic", "object"},
      {"sync_speed", "not_found"},
      {"sync_bench", "not_found"},
      {"sync_open", "invalid_input"},
      {"sync_archive", "invalid_input"},
      {"sync_archive_open", "invalid_input"},
      {"sync_pin", "not_found"},
      {"sync_mode", "not_found"},
      {"sync_free", "not_found"},
      {"sync_cache", "not_found"},
      {"sync_decide", "object"},
      {"sync_remove", "object"},
      {"sync_delete", "not_found"},
      {"sync_forget", "not_found"},
      {"sync_repair", "not_found"},
      {"sync_auto_keep", "object"},
      {"sync_discovery", "object"},
      {"sync_pair_window", "object"},
      {"sync_pair_with", "not_found"},
      {"sync_pair_request", "permission_denied"},  // sync_discovery switched it off
      {"sync_link_dismiss", "object"},
      {"sync_pair_confirm", "not_found"},
  };
  // Anything but null, an array or an object becomes "other", a word the table never expects, so a
  // reply with a bare number or string fails the comparison.
  auto type_of = [](const json::Value& v) -> std::string {
    switch (v.type()) {
      case json::Value::Type::Null:
        return "null";
      case json::Value::Type::Array:
        return "array";
      case json::Value::Type::Object:
        return "object";
      default:
        return "other";
    }
  };
  std::size_t sync_kinds = 0;
  // All kinds go to the same service, one after another, so an earlier request can change the
  // answer to a later one. The refusal of sync_pair_request depends on this order, and moving
  // kinds about in every_kind() can change what the table has to say.
  for (const HostRequest& r : every_kind()) {
    if (!r.is_sync()) continue;
    ++sync_kinds;
    const std::string op(r.op());
    const Response answer = ask(r);
    // The reply is checked first because info() also returns a value for a refusal. Without the
    // check a refused request would look like an answer with nothing in it, which is close to what
    // group_result is expected to give.
    const std::string got = answer.reply() != nullptr ? type_of(info(answer)) : word(answer);
    // Stops at a sync kind that has no row, naming it, before at() would throw for the missing
    // key.
    ASSERT_TRUE(expected.contains(op)) << op;
    EXPECT_EQ(got, expected.at(op)) << op << ": " << message(answer);
  }
  // Catches the opposite gap to the check in the loop: a row left in the table for a kind that
  // every_kind() no longer produces. A new sync kind thus needs both a sample request and a row.
  EXPECT_EQ(sync_kinds, expected.size());
}

TEST_F(SyncRequests, StatusAnswersTheServiceStatus) {
  ASSERT_TRUE(service);
  const Response answer = ask(HostRequest{HostRequest::SyncStatus{}});
  const json::Value& status = info(answer);
  ASSERT_NE(status.find("device_id"), nullptr);
  EXPECT_EQ(*status.find("device_id")->as_string(), service->device_id());
  EXPECT_EQ(*status.find("device_name")->as_string(), "test device");
}

// A join that cannot happen shows why in the status, in one line: here the
// device joins codes of its own invitation, one with an id it never gave
// out, one whose secret is not the invitation's and one whose address
// nothing answers at.
TEST_F(SyncRequests, AFailedJoinShowsWhyInTheStatus) {
  ASSERT_TRUE(service);
  fs::create_directories(tmp / "Shared");
  const Response shared =
      ask_json(R"({"op":"sync_share","folder":")" + (tmp / "Shared").string() + R"("})");
  ASSERT_EQ(word(shared), "ok sync_info") << message(shared);
  // The first invitation in the answer to sync_share is parsed back into its parts, so that each
  // case below can spoil exactly one of them and leave the rest valid.
  auto code = kestrin_sync::code::Invitation::parse(
      *(*info(shared).find("invites")->as_array())[0].find("code")->as_string());
  ASSERT_TRUE(code);
  auto mistyped = *code;
  // Flipping one bit with XOR is certain to change the byte whatever its value, which assigning a
  // constant would not be. The same is done to the secret below.
  mistyped.id[3] ^= 0x10;
  auto wrong_secret = *code;
  wrong_secret.secret[0] ^= 0x10;
  const kestrin::testing::RefusingPort dead;
  ASSERT_NE(dead.port(), 0);
  auto off = *code;
  // Only the address is replaced. Id and secret stay right, so this join can fail for no other
  // reason than that nobody answers.
  off.addrs = {kestrin_sync::net::SocketAddr::v4({127, 0, 0, 1}, dead.port())};

  // A wrong id and a wrong secret are expected to give the very same sentence, so the text does
  // not tell which part was wrong. The third message is built from the address, because the port
  // differs from run to run.
  const struct {
    kestrin_sync::code::Invitation code;
    std::string error;
  } cases[] = {
      {mistyped, "this code is wrong, was already used or has expired"},
      {wrong_secret, "this code is wrong, was already used or has expired"},
      {off, "the other computer did not answer at " + off.addrs[0].to_string()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each join gets a target of its own, in1 to in3, so that what one failed attempt leaves
    // behind cannot affect the next.
    const fs::path target = tmp / ("in" + std::to_string(++n));
    const Response started =
        ask_json(R"({"op":"sync_join","code":")" + std::string(c.code.to_code().view()) +
                 R"(","folder":")" + target.string() + R"("})");
    // The request itself succeeds even though the join is bound to fail. It only starts the join,
    // and the outcome has to be read from later statuses.
    ASSERT_EQ(word(started), "ok sync_info") << message(started);
    std::string state, error;
    // Starts as true so that the check after the wait can pass only if a status was really read in
    // which this field was null.
    bool check = true;
    // Polls every 20 ms for up to 20 seconds. The three variables live outside the lambda and keep
    // what the last poll saw, so the error and the check are from the same status that showed
    // "failed".
    EXPECT_TRUE(kestrin::testing::wait_until(
        [&] {
          // Held in a variable because `join` and `e` are references into it. Calling info() on a
          // temporary response here would leave them dangling on the next line.
          const Response status = ask(HostRequest{HostRequest::SyncStatus{}});
          const json::Value& join = *info(status).find("join");
          state = *join.find("state")->as_string();
          const json::Value* e = join.find("error");
          error = e->is_null() ? "" : *e->as_string();
          check = !join.find("check")->is_null();
          return state == "failed";
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
    EXPECT_EQ(error, c.error);
    // No number to compare with a request that nobody was shown.
    EXPECT_FALSE(check);
  }
}

TEST(SyncNowRequest, RescansEverySharedFolderAndSaysHowManyFilesChanged) {
  TempDir tmp;
  const fs::path folder = tmp / "mine";
  fs::create_directories(folder / "docs");
  // Written well before the request, so that the rescan takes them at once.
  auto put = [&](const fs::path& p, const std::string& text, int age) {
    // The stream is a temporary that is closed at the end of this statement, before the time is
    // set. Were it still open, the flush on closing would write the file later and move its time
    // back to now.
    std::ofstream(p, std::ios::binary) << text;
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  };
  put(folder / "a.txt", "one", 100);
  put(folder / "docs" / "b.txt", "two", 100);
  svc::Store store;
  svc::Share share;
  share.id = "0123456789abcdef";
  share.name = "Mine";
  share.folder = folder.string();
  share.owner = true;
  store.shares.push_back(share);
  // Written before the service starts on the same folder, so that it comes up with the share
  // already known and no sync_share request is needed.
  ASSERT_TRUE(svc::save_store(tmp / "sync", store));
  auto service = local_service(tmp / "sync");
  ASSERT_TRUE(service);

  // Gives the count only when "changed" is the last key and holds an unsigned integer, and nothing
  // otherwise. The comparison with an optional therefore checks the place and type of the key as
  // well as the number.
  auto changed = [&](const Response& r) -> std::optional<std::uint64_t> {
    const json::Object* o = info(r).as_object();
    if (o == nullptr || o->empty() || o->back().key != "changed") return std::nullopt;
    const std::uint64_t* n = o->back().value.as_u64();
    return n == nullptr ? std::nullopt : std::optional<std::uint64_t>(*n);
  };
  const HostRequest now{HostRequest::SyncNow{}};
  const Response first = sync_answer(*service, now);
  ASSERT_EQ(word(first), "ok sync_info") << message(first);
  // The status itself, with the count as its last key.
  EXPECT_EQ(*info(first).find("device_id")->as_string(), service->device_id());
  // The two files count and the docs folder that holds one of them does not. Asking again with
  // nothing touched must give 0, which shows that the first scan was remembered.
  EXPECT_EQ(changed(first), std::optional<std::uint64_t>(2));
  EXPECT_EQ(changed(sync_answer(*service, now)), std::optional<std::uint64_t>(0));
  // The edit changes the length from 3 to 11 bytes and the time from 100 to 50 seconds ago, so it
  // shows in either. With the file removed next, one edit and one deletion make the 2 expected
  // below.
  put(folder / "a.txt", "one, edited", 50);
  fs::remove(folder / "docs" / "b.txt");
  EXPECT_EQ(changed(sync_answer(*service, now)), std::optional<std::uint64_t>(2));

  // A shared folder that is gone fails the request instead of scanning as
  // everything deleted.
  fs::remove_all(folder);
  const Response gone = sync_answer(*service, now);
  EXPECT_EQ(word(gone), "not_found");
  EXPECT_NE(message(gone).find("the shared folder is missing"), std::string::npos) << message(gone);
  service->shutdown();
}

TEST(SyncOpenRequest, AFileHeldHereIsAnsweredWithItsPath) {
  TempDir tmp;
  const fs::path folder = tmp / "mine";
  fs::create_directories(folder / "docs");
  std::ofstream(folder / "docs" / "b.txt", std::ios::binary) << "two";
  fs::last_write_time(folder / "docs" / "b.txt",
                      fs::file_time_type::clock::now() - std::chrono::seconds(100));
  svc::Store store;
  svc::Share share;
  share.id = "0123456789abcdef";
  share.name = "Mine";
  share.folder = folder.string();
  share.owner = true;
  store.shares.push_back(share);
  ASSERT_TRUE(svc::save_store(tmp / "sync", store));
  auto service = local_service(tmp / "sync");
  ASSERT_TRUE(service);
  // The scan has to come first: the file was put on disk by the test, and the service can answer
  // for it by its path within the share once it has listed it.
  ASSERT_TRUE(service->sync_now());

  const Response r =
      sync_answer(*service, HostRequest{HostRequest::SyncOpen{share.id, "docs/b.txt"}});
  ASSERT_EQ(word(r), "ok sync_info") << message(r);
  const json::Value& view = info(r);
  EXPECT_EQ(*view.find("state")->as_string(), "done");
  EXPECT_EQ(*view.find("path")->as_string(), (folder / "docs" / "b.txt").string());
  EXPECT_TRUE(view.find("error")->is_null());

  // This name was never created, so the refusal shows that the path is looked up and not simply
  // joined to the folder and returned.
  const Response missing =
      sync_answer(*service, HostRequest{HostRequest::SyncOpen{share.id, "docs/c.txt"}});
  EXPECT_EQ(word(missing), "not_found");
  service->shutdown();
}

TEST(SyncCacheRequests, PinFreeAndCacheAnswerTheServiceResults) {
  TempDir tmp;
  const fs::path folder = tmp / "kept";
  fs::create_directories(folder);
  svc::Store store;
  svc::Share share;
  share.id = "0123456789abcdef";
  share.name = "Kept";
  share.folder = folder.string();
  share.owner = false;
  share.on_demand = true;
  store.shares.push_back(share);
  // A copy of the first share, so the two differ in id, folder and on_demand alone. A different
  // answer for the second one therefore comes from its being kept whole, since the id and folder
  // are both valid.
  svc::Share whole = share;
  whole.id = "fedcba9876543210";
  whole.folder = (tmp / "whole").string();
  whole.on_demand = false;
  fs::create_directories(whole.folder);
  store.shares.push_back(whole);
  ASSERT_TRUE(svc::save_store(tmp / "sync", store));
  // One file listed under docs/.
  kestrin_sync::folder::LocalIndex index;
  // The file exists only in this index and never on disk. That is enough for pinning, which works
  // on listed paths, and it is why freeing the share further down reports 0.
  index.files["docs/a.txt"] = kestrin_sync::folder::Entry{"docs/a.txt", std::string(64, 'a'), 3, 1};
  // The index goes into the share's own folder under the data folder, named by the share's id, and
  // has to be there before the service starts.
  ASSERT_TRUE(kestrin_sync::folder::save_index(tmp / "sync" / "shares" / share.id, index));
  auto service = local_service(tmp / "sync");
  ASSERT_TRUE(service);
  // Reads the pins back through a sync_files request instead of the service's own state, so each
  // check covers what a client would see.
  auto pinned_files = [&] {
    std::vector<std::string> out;
    const Response r = sync_answer(*service, HostRequest{HostRequest::SyncFiles{share.id}});
    for (const json::Value& f : *info(r).as_array()) {
      if (*f.find("pinned")->as_bool()) out.push_back(*f.find("p")->as_string());
    }
    return out;
  };

  // The folder as written without a slash pins what is in it.
  const Response pinned =
      sync_answer(*service, HostRequest{HostRequest::SyncPin{share.id, "docs", true}});
  ASSERT_EQ(word(pinned), "ok sync_info") << message(pinned);
  EXPECT_EQ(info(pinned).type(), json::Value::Type::Object);
  // The key belongs to the answer of sync_free. Its absence here shows that pinning does not
  // answer with the result of freeing.
  EXPECT_EQ(info(pinned).find("freed"), nullptr);
  EXPECT_EQ(pinned_files(), std::vector<std::string>{"docs/a.txt"});
  // A path that names nothing listed is not found, and pins nothing.
  const Response typo =
      sync_answer(*service, HostRequest{HostRequest::SyncPin{share.id, "doc", true}});
  EXPECT_EQ(word(typo), "not_found") << message(typo);
  EXPECT_EQ(message(typo), "no such file or folder");

  const Response freed = sync_answer(*service, HostRequest{HostRequest::SyncFree{share.id, ""}});
  ASSERT_EQ(word(freed), "ok sync_info") << message(freed);
  ASSERT_NE(info(freed).find("freed"), nullptr);
  ASSERT_NE(info(freed).find("freed")->as_u64(), nullptr);
  EXPECT_EQ(*info(freed).find("freed")->as_u64(), 0u);

  const Response cache = sync_answer(*service, HostRequest{HostRequest::SyncCache{share.id}});
  ASSERT_EQ(word(cache), "ok sync_info") << message(cache);
  EXPECT_NE(info(cache).find("cap"), nullptr);
  EXPECT_NE(info(cache).find("used"), nullptr);

  // A folder kept whole has nothing to pin or free.
  for (const HostRequest& q : {HostRequest{HostRequest::SyncPin{whole.id, "docs", true}},
                               HostRequest{HostRequest::SyncFree{whole.id, "docs"}}}) {
    // The second folder is empty, so "docs" does not exist in it either. Getting invalid_input and
    // not not_found shows that the way the folder is kept is judged before the path is looked up.
    EXPECT_EQ(word(sync_answer(*service, q)), "invalid_input");
  }
  service->shutdown();
}

TEST_F(SyncRequests, RefusalsOfTheHostComeBeforeTheService) {
  ASSERT_TRUE(service);
  // Role words are matched exactly, so a capital letter is enough to be refused, and so is an
  // empty word. Neither the share "s" nor the device "d" exists, but the complaint must be about
  // the role, since that is checked first.
  for (const char* role : {"Read", "", "admin"}) {
    HostRequest::SyncAccess q;
    q.share = "s";
    q.device = "d";
    q.role = role;
    const Response a = ask(HostRequest{q});
    EXPECT_EQ(word(a), "invalid_input") << role;
    EXPECT_EQ(message(a), "role must be read, write or none") << role;
  }
  HostRequest::SyncBench bench;
  bench.share = "s";
  bench.kind = "cpu";
  EXPECT_EQ(word(ask(HostRequest{bench})), "invalid_input");
  EXPECT_EQ(message(ask(HostRequest{bench})), "the test must be disk or network");
  // The test words that are accepted reach the service.
  for (std::optional<std::string> kind :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("all"), std::optional<std::string>("disk"),
        std::optional<std::string>("network")}) {
    bench.kind = kind;
    // Share "s" does not exist, so not_found is the sign that the word was accepted and the
    // request went on to the service. The refused word "cpu" above never got as far as the missing
    // share.
    const Response a = ask(HostRequest{bench});
    EXPECT_EQ(word(a), "not_found") << kind.value_or("(none)");
    EXPECT_EQ(message(a), "no such shared folder") << kind.value_or("(none)");
  }

  // Closing a window that is not open answers the status; opening one
  // opens it for 300 seconds and shows it in the status.
  EXPECT_EQ(word(ask_json(R"({"op":"sync_pair_window","open":false})")), "ok sync_info");
  const Response opened = ask_json(R"({"op":"sync_pair_window","open":true})");
  ASSERT_EQ(word(opened), "ok sync_info") << message(opened);
  // Points into `opened`, which stays alive to the end of the test. The lower bound of 298 leaves
  // two seconds for the time that passes between opening the window and writing the status.
  const json::Value* left = info(opened).find("discovery")->find("window_secs_left");
  ASSERT_NE(left->as_u64(), nullptr);
  EXPECT_GE(*left->as_u64(), 298u);
  EXPECT_LE(*left->as_u64(), 300u);
  const Response closed = ask_json(R"({"op":"sync_pair_window","open":false})");
  // A closed window is shown as null and not as 0 seconds left, so a reader can tell closed from
  // about to close.
  EXPECT_TRUE(info(closed).find("discovery")->find("window_secs_left")->is_null());
  EXPECT_EQ(word(ask_json(R"({"op":"sync_decide","id":"nobody","allow":true})")), "ok sync_info");

  const Response find = ask_json(R"({"op":"sync_find","filter":[1],"shares":[]})");
  EXPECT_EQ(word(find), "invalid_input");
  EXPECT_FALSE(message(find).empty());
}

TEST_F(SyncRequests, SpeedTestsAnswerWithMeasuredFigures) {
  ASSERT_TRUE(service);
  // A second device that shares a folder with this one, both listening on
  // 127.0.0.1.
  TempDir other_dir;
  auto other = local_service(other_dir / "sync");
  ASSERT_TRUE(other);
  const std::string share = "00112233445566aa";
  fs::create_directories(tmp / "folder");
  // Both devices need the same picture before a test can run between them: each lists the other as
  // a peer, and both hold a share with the same id that names the other device. One side is the
  // owner; the other is a member and also keeps the owner's addresses.
  service->with_store([&](svc::Store& st) {
    st.peers.push_back(paired_peer(*other));
    svc::Share s;
    s.id = share;
    s.name = "Shared";
    s.folder = (tmp / "folder").string();
    s.owner = true;
    s.peers = {other->device_id()};
    st.shares.push_back(s);
  });
  other->with_store([&](svc::Store& st) {
    st.peers.push_back(paired_peer(*service));
    svc::Share s;
    s.id = share;
    s.name = "Shared";
    s.folder = (other_dir / "folder").string();
    s.peers = {service->device_id()};
    s.owner_addrs = paired_peer(*service).addrs;
    st.shares.push_back(s);
  });

  // The answer comes at once, with the series running.
  HostRequest::SyncBench bench;
  // The kind is left unset, which asks for every test. That is why one disk record and one network
  // record are expected at the end.
  bench.share = share;
  const Response started = ask(HostRequest{bench});
  ASSERT_EQ(word(started), "ok sync_info") << message(started);
  EXPECT_FALSE(info(started).find("running")->is_null());
  // A second request while the series runs is refused, neither queued nor started beside the
  // first.
  EXPECT_EQ(word(ask(HostRequest{bench})), "busy");

  json::Value view;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Sleeps before each look and ends when nothing is running or after 60 seconds. The value is
  // copied out of the temporary response, so it can still be read after the loop.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    view = info(ask(HostRequest{HostRequest::SyncSpeed{share}}));
  } while (!view.find("running")->is_null() && std::chrono::steady_clock::now() < until);
  // Done before the checks, because an ASSERT that fails returns from the test at once and would
  // skip it.
  other->shutdown();
  ASSERT_TRUE(view.find("running")->is_null());
  EXPECT_EQ(view.find("errors")->as_array()->size(), 0u);
  for (const char* kind : {"disk", "network"}) {
    SCOPED_TRACE(kind);
    const json::Array* records = view.find(kind)->as_array();
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->size(), 1u);
    const json::Value& r = records->front();
    for (const char* key : {"bytes", "up", "down"}) ASSERT_NE(r.find(key)->as_u64(), nullptr);
    // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB. Speeds depend on the machine, so they
    // need only be above zero.
    EXPECT_EQ(*r.find("bytes")->as_u64(), std::uint64_t{64} << 20);
    EXPECT_GT(*r.find("up")->as_u64(), 0u);
    EXPECT_GT(*r.find("down")->as_u64(), 0u);
  }
  EXPECT_EQ(*view.find("network")->as_array()->front().find("device")->as_string(),
            other->device_id());
}

// A device this one stops trusting or forgets leaves the status at once:
// neither its offered folders nor its "reachable" wait for its last answer
// to grow old.
TEST_F(SyncRequests, DistrustingOrForgettingADeviceDropsWhatItOfferedAtOnce) {
  ASSERT_TRUE(service);
  TempDir other_dir;
  auto other = local_service(other_dir / "sync");
  ASSERT_TRUE(other);
  const std::string them = other->device_id();
  fs::create_directories(other_dir / "folder");
  // The other device must know this one as a peer and mark the folder as offered. This device is
  // not among the share's peers, so the folder shows up as an offer and not as one already shared.
  other->with_store([&](svc::Store& st) {
    st.peers.push_back(paired_peer(*service));
    svc::Share s;
    s.id = "00112233445566aa";
    s.name = "Holiday";
    s.folder = (other_dir / "folder").string();
    s.owner = true;
    s.offer = true;
    st.shares.push_back(s);
  });

  auto offered_by_them = [&](const json::Value& status) {
    std::size_t n = 0;
    for (const json::Value& o : *status.find("offered")->as_array()) {
      if (*o.find("device")->as_string() == them) ++n;
    }
    return n;
  };
  // A device missing from the list counts as not reachable. This matters after sync_forget, where
  // its record may be gone altogether.
  auto reachable = [&](const json::Value& status) {
    for (const json::Value& d : *status.find("devices")->as_array()) {
      if (*d.find("id")->as_string() == them) return *d.find("reachable")->as_bool();
    }
    return false;
  };
  const std::string distrust = R"({"op":"sync_trust","device":")" + them + R"(","trusted":false})";
  const std::string forget = R"({"op":"sync_forget","device":")" + them + R"("})";
  for (const std::string& request : {distrust, forget}) {
    SCOPED_TRACE(request);
    // Puts the device back as freshly paired for each round, since the first request leaves it
    // distrusted. Erasing first keeps it from being listed twice; in the first round there is
    // nothing to erase.
    service->with_store([&](svc::Store& st) {
      std::erase_if(st.peers, [&](const svc::Peer& p) { return p.id == them; });
      st.peers.push_back(paired_peer(*other));
    });
    // Asks for the offers now, so the state before the request is known to hold the offer. Without
    // that the checks for zero afterwards would prove nothing.
    service->refresh_offers();
    const json::Value before = info(ask(HostRequest{HostRequest::SyncStatus{}}));
    ASSERT_EQ(offered_by_them(before), 1u);
    ASSERT_TRUE(reachable(before));

    const Response answer = ask_json(request);
    ASSERT_EQ(word(answer), "ok sync_info") << message(answer);
    EXPECT_EQ(offered_by_them(info(answer)), 0u);
    EXPECT_FALSE(reachable(info(answer)));
    // The status is asked for again because the answer to the request and a later status could
    // differ. What was dropped must stay gone in both.
    const json::Value after = info(ask(HostRequest{HostRequest::SyncStatus{}}));
    EXPECT_EQ(offered_by_them(after), 0u);
    EXPECT_FALSE(reachable(after));
  }
  other->shutdown();
}

TEST_F(SyncRequests, GroupsAreSavedListedAndDeletedThroughTheManager) {
  ASSERT_TRUE(service);
  // A group that is a string and not an object is refused as invalid input with a message, while
  // the request as a whole still reads well.
  const Response not_object = ask_json(R"({"op":"group_save","group":"g"})");
  EXPECT_EQ(word(not_object), "invalid_input");
  EXPECT_FALSE(message(not_object).empty());

  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  const std::string group = R"({"id":"g1","name":"Pair","members":[)"
                            R"({"id":"a","path":")" +
                            (tmp / "a").string() +
                            R"(","role":"two_way","rank":0},)"
                            R"({"id":"b","path":")" +
                            (tmp / "b").string() + R"(","role":"two_way","rank":1}]})";
  const Response saved = ask_json(R"({"op":"group_save","group":)" + group + "}");
  ASSERT_EQ(word(saved), "ok sync_info") << message(saved);
  EXPECT_EQ(*info(saved).find("id")->as_string(), "g1");
  EXPECT_EQ(info(saved).find("members")->as_array()->size(), 2u);
  // Defaults filled in by the reader are part of the group as saved.
  EXPECT_NE(info(saved).find("excludes"), nullptr);

  const Response listed = ask(HostRequest{HostRequest::GroupList{}});
  ASSERT_EQ(info(listed).as_array()->size(), 1u);
  // The group has been saved but neither analysed nor run, so there is no result yet. That is
  // answered with null and not with an error.
  EXPECT_TRUE(info(ask_json(R"({"op":"group_result","id":"g1"})")).is_null());

  // An id that could name a path elsewhere is refused, and nothing goes.
  const Response escape = ask_json(R"({"op":"group_delete","id":"../../Documents/report"})");
  EXPECT_EQ(word(escape), "invalid_input");
  EXPECT_EQ(info(ask(HostRequest{HostRequest::GroupList{}})).as_array()->size(), 1u);

  const Response deleted = ask_json(R"({"op":"group_delete","id":"g1"})");
  ASSERT_EQ(word(deleted), "ok sync_info") << message(deleted);
  // Deleting answers with the list of groups that remain, here empty. Running the deleted id
  // afterwards gives not_found, whereas the malformed id above gave invalid_input: the form of an
  // id is judged apart from whether it exists.
  EXPECT_TRUE(info(deleted).as_array()->empty());
  EXPECT_EQ(word(ask_json(R"({"op":"group_run","id":"g1"})")), "not_found");
}

TEST(ServiceSyncHooks, AFailedStartIsTriedAgainByTheNextRequest) {
  TempDir tmp;
  int calls = 0;
  // The function that starts the service is passed in, so the test can make it fail on demand.
  // Here the first call fails and every later one starts a real service.
  ServiceSync hooks(
      [&](const fs::path&, bool) -> std::expected<std::shared_ptr<SyncService>, IoError> {
        if (++calls == 1)
          return std::unexpected(IoError::custom(IoKind::Other, "no room for keys"));
        return local_service(tmp / "sync");
      });
  EXPECT_FALSE(hooks.running());
  EXPECT_EQ(hooks.start(tmp / "vault", false).error().message(), "no room for keys");
  EXPECT_FALSE(hooks.running());
  // Asking before any service runs is allowed and gives an empty list, so a caller need not check
  // running() first.
  EXPECT_TRUE(hooks.first_sync_running().empty());

  ASSERT_TRUE(hooks.start(tmp / "vault", false));
  EXPECT_TRUE(hooks.running());
  // Started once, kept for the rest of the run.
  ASSERT_TRUE(hooks.start(tmp / "vault", false));
  // One failed call and one that worked. The third start() returned the service already running
  // without calling the function again.
  EXPECT_EQ(calls, 2);
  const Response a = hooks.request(HostRequest{HostRequest::SyncStatus{}});
  EXPECT_NE(info(a).find("device_id"), nullptr);
}

// Why a start failed is said once for each reason, as its own line, and
// the start that works after one was said to have failed is said too.
TEST(ServiceSyncHooks, WhyAStartFailedIsSaidOnceForEachReason) {
  TempDir tmp;
  const IoError no_thread = IoError::custom(
      IoKind::Other,
      "thread_start_failed: the system would not start a thread for the sync service");
  const IoError busy = IoError::custom(
      IoKind::WouldBlock, "the sync data folder /s is in use by another Kestrin process (pid 7)");
  // Each reason comes twice in a row, so that a repeat can be told from a change. The list is used
  // up from the front, and once it is empty the next start succeeds.
  std::vector<IoError> failures{no_thread, no_thread, busy, busy};
  ServiceSync hooks(
      [&](const fs::path&, bool) -> std::expected<std::shared_ptr<SyncService>, IoError> {
        if (!failures.empty()) {
          // Copied before the erase, which would otherwise leave a reference to a removed element.
          const IoError e = failures.front();
          failures.erase(failures.begin());
          return std::unexpected(e);
        }
        return local_service(tmp / "sync");
      });
  std::vector<std::string> lines;
  hooks.report_lines([&](std::string l) { lines.push_back(std::move(l)); });
  // Four rounds, one for each entry in `failures`. A change to that list needs the same change
  // here, or the start after the loop no longer is the first to succeed.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(hooks.start(tmp / "vault", false));
  ASSERT_TRUE(hooks.start(tmp / "vault", false));
  // Four failures give two lines, since the second of each pair repeats the reason before it. The
  // start that follows adds the third line.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "sync not started: " + no_thread.message() + "; capturing goes on",
                "sync not started: " + busy.message() + "; capturing goes on", "sync started"}));
}

TEST(ServiceSyncHooks, StartSyncKeepsItsStateBesideTheVaultPrivately) {
  TempDir tmp;
  // This test uses the real start_sync(), which takes no options, so its surroundings are set
  // through the environment: a home inside the temporary folder, and port 0 as in local_service().
  kestrin::testing::ScopedEnv home("HOME", (tmp / "home").string());
  kestrin::testing::ScopedEnv port("KESTRIN_SYNC_PORT", "0");
  fs::create_directories(tmp / "vault");
  auto started = start_sync(tmp / "vault", false);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ((*started)->data_dir(), tmp / "sync");
  EXPECT_EQ((*started)->device_name(), device_name());
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "sync").c_str(), &st), 0);
  // The mask keeps only the permission bits, as st_mode also holds the file type. The folder must
  // be open to its owner alone, and the key file below readable and writable by its owner and
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "sync" / "device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*started)->shutdown();
}

TEST(ServiceSyncHooks, TheLoopSeesTheSharesOfTheRunningService) {
  TempDir tmp;
  svc::Store store;
  // Builds one share for each situation: owned here, joined from another device, and joined but
  // ended. The joined ones list their owner as a peer with no sync recorded, which is what leaves
  // a folder waiting.
  auto share = [&](const std::string& id, bool owner, std::optional<std::string> ended) {
    svc::Share s;
    s.id = id;
    s.name = id;
    s.folder = (tmp / id).string();
    s.owner = owner;
    s.ended = std::move(ended);
    if (!owner) s.peers = {"owner-device"};
    return s;
  };
  store.shares = {share("mine", true, std::nullopt), share("joined", false, std::nullopt),
                  share("gone", false, std::string("revoked"))};
  ASSERT_TRUE(svc::save_store(tmp / "sync", store));

  ServiceSync hooks(
      [&](const fs::path&, bool) -> std::expected<std::shared_ptr<SyncService>, IoError> {
        return local_service(tmp / "sync");
      });
  ASSERT_TRUE(hooks.start(tmp / "vault", false));
  // The access watch looks after every shared folder still shared.
  EXPECT_EQ(hooks.shared_folders(),
            (std::vector<std::string>{(tmp / "mine").string(), (tmp / "joined").string()}));
  // The joined folder has not heard from its owner yet: its baselines are
  // held; a desktop's own share is not.
  EXPECT_EQ(hooks.first_sync_running(), std::vector<std::string>{(tmp / "joined").string()});
}

TEST(FirstSync, SharesWaitingForTheirFirstSync) {
  struct Case {
    const char* name;
    const char* status;
    std::vector<std::string> waiting;
  };
  // The rows fix these rules. A share owned on a server waits until some peer has synced; one
  // owned on a desktop does not wait. A joined share waits until the peer whose id equals owner_id
  // has synced: in the row where member x has last_sync 9 but owner o has null, /b still waits. A
  // join in progress makes even a synced joined share wait, a failed join does not, and ended
  // shares are left out.
  const Case cases[] = {
      {"owned on a server, no peer synced",
       R"({"server":true,"join":null,"shares":[{"folder":"/a","owner":true,"ended":null,
          "owner_id":"me","peers":[{"id":"p","last_sync":null}]}]})",
       {"/a"}},
      {"owned on a server, a peer synced",
       R"({"server":true,"join":null,"shares":[{"folder":"/a","owner":true,"ended":null,
          "owner_id":"me","peers":[{"id":"p","last_sync":5}]}]})",
       {}},
      {"owned on a desktop",
       R"({"server":false,"join":null,"shares":[{"folder":"/a","owner":true,"ended":null,
          "owner_id":"me","peers":[]}]})",
       {}},
      {"joined, no peers yet",
       R"({"server":false,"join":null,"shares":[{"folder":"/b","owner":false,"ended":null,
          "owner_id":"o","peers":[]}]})",
       {"/b"}},
      {"joined, only another member synced",
       R"({"server":false,"join":null,"shares":[{"folder":"/b","owner":false,"ended":null,
          "owner_id":"o","peers":[{"id":"o","last_sync":null},{"id":"x","last_sync":9}]}]})",
       {"/b"}},
      {"joined, the owner synced",
       R"({"server":false,"join":null,"shares":[{"folder":"/b","owner":false,"ended":null,
          "owner_id":"o","peers":[{"id":"o","last_sync":9}]}]})",
       {}},
      {"joined and synced, while a join runs",
       R"({"server":false,"join":{"state":"joining"},"shares":[{"folder":"/b","owner":false,
          "ended":null,"owner_id":"o","peers":[{"id":"o","last_sync":9}]}]})",
       {"/b"}},
      {"joined and synced, a join failed",
       R"({"server":false,"join":{"state":"failed"},"shares":[{"folder":"/b","owner":false,
          "ended":null,"owner_id":"o","peers":[{"id":"o","last_sync":9}]}]})",
       {}},
      {"ended shares never wait",
       R"({"server":true,"join":null,"shares":[{"folder":"/a","owner":true,"ended":"revoked",
          "owner_id":"me","peers":[]},{"folder":"/b","owner":false,"ended":"stopped",
          "owner_id":"o","peers":[]}]})",
       {}},
      {"in the status's order",
       R"({"server":true,"join":null,"shares":[{"folder":"/z","owner":false,"ended":null,
          "owner_id":"o","peers":[]},{"folder":"/a","owner":true,"ended":null,
          "owner_id":"me","peers":[]}]})",
       {"/z", "/a"}},
  };
  for (const Case& c : cases) {
    // The vectors are compared element by element, so the order counts: /z before /a in the last
    // row shows that the folders are not sorted.
    EXPECT_EQ(first_sync_folders(parse(c.status)), c.waiting) << c.name;
  }
}

}  // namespace
}  // namespace kestrin_host
