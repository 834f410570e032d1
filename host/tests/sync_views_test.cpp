// The file requests of shared folders through the host: each answers the
// service's own result as JSON, and a failure by the view table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "host/sync_service.h"
#include "host/tests/host_fixture.h"
#include "sync/folder/folder.h"
#include "sync/service/service.h"
#include "testing/temp_dir.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/response.h"

namespace kestrin_host {
namespace {

namespace json = kestrin::json;
namespace svc = kestrin_sync::service;
using kestrin::testing::TempDir;
using protocol::HostRequest;
using protocol::Response;

// The requests in the tests below spell this id out in their JSON, so a change here has to be made
// in them too.
const std::string kShare = "0123456789abcdef";

// The stored zip of one entry "a/hello.txt" holding "hello", as a zip
// program writes it.
const unsigned char kZip[] = {
    0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x86, 0xa6,
    0x10, 0x36, 0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x61, 0x2f,
    0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x2e, 0x74, 0x78, 0x74, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x50, 0x4b,
    0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x86, 0xa6,
    0x10, 0x36, 0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x61, 0x2f, 0x68, 0x65,
    0x6c, 0x6c, 0x6f, 0x2e, 0x74, 0x78, 0x74, 0x50, 0x4b, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x39, 0x00, 0x00, 0x00, 0x2e, 0x00, 0x00, 0x00, 0x00, 0x00};

// Runs the service in a temporary folder with one owned share that holds only box.zip. SetUp works
// in a fixed order: the file is written, the share is registered, the state is looked up by the
// share's id, and then the folder is scanned and the index saved.
class SyncViews : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<SyncService> service;

  void SetUp() override {
    svc::Options options;
    options.port = 0;
    options.local_only = true;
    auto s = SyncService::start_with(tmp / "sync", "test device", options);
    ASSERT_TRUE(s) << s.error().message();
    service = *s;
    const fs::path folder = tmp / "mine";
    fs::create_directories(folder);
    // The stream is a temporary that closes at the end of this statement, so all the bytes are on
    // disk before the scan below. Binary mode keeps them unchanged.
    std::ofstream(folder / "box.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(kZip), sizeof kZip);
    service->with_store([&](svc::Store& st) {
      svc::Share sh;
      sh.id = kShare;
      sh.name = "Mine";
      sh.folder = folder.string();
      sh.owner = true;
      st.shares.push_back(sh);
    });
    auto state = service->share_state(kShare);
    ASSERT_TRUE(state);
    kestrin_sync::folder::LocalIndex index;
    ASSERT_TRUE(index.scan(folder, INT64_MAX));
    ASSERT_TRUE(kestrin_sync::folder::save_index(*state, index));
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but still runs this, possibly before a service
    // was stored.
    if (service) service->shutdown();
  }

  Response ask(std::string_view text) {
    auto r = HostRequest::from_json(text);
    EXPECT_TRUE(r) << text;
    return sync_answer(*service, *r);
  }
  // Gives back a word that is not JSON when the answer is a failure ("error") or another kind of
  // reply ("other"), so a comparison fails with readable text instead of reading through a null
  // pointer.
  static std::string info_text(const Response& r) {
    const auto* reply = r.reply();
    if (reply == nullptr) return "error";
    const auto* i = reply->get_if<protocol::Reply::SyncInfo>();
    return i != nullptr ? json::to_string(i->info) : "other";
  }
};

TEST_F(SyncViews, AnswersAreTheServiceResultsAsJson) {
  const Response files = ask(R"({"op":"sync_files","share":"0123456789abcdef"})");
  const std::string text = info_text(files);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The size is the 125 bytes of kZip; the value after "m" is left unchecked.
  EXPECT_EQ(text.rfind(R"([{"p":"box.zip","s":125,"m":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("cloud":false,"pinned":false}])"), std::string::npos) << text;

  // The entry is stored uncompressed, so both its size and its packed size are the 5 bytes of
  // "hello".
  EXPECT_EQ(info_text(ask(R"({"op":"sync_archive","share":"0123456789abcdef","p":"box.zip"})")),
            R"({"kind":"zip","items":[{"name":"a/hello.txt","size":5,"packed":5,"dir":false}],)"
            R"("truncated":false,"protected":false,"can_open_entry":true})");

  const Response opened = ask(
      R"({"op":"sync_archive_open","share":"0123456789abcdef","p":"box.zip","entry":"a/hello.txt"})");
  const std::string path_text = info_text(opened);
  // Only the start is compared, since the path differs from run to run. The file it names is then
  // read to show that the entry's content was really written out.
  ASSERT_EQ(path_text.rfind(R"({"path":")", 0), 0u) << path_text;
  auto v = json::parse(path_text, 4);
  ASSERT_TRUE(v);
  std::ifstream in(*v->find("path")->as_string());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");

  // No search database yet: no hits, and none is made.
  EXPECT_EQ(info_text(ask(R"({"op":"sync_search","query":"box"})")), "[]");
}

TEST_F(SyncViews, FailuresAreNamedByTheViewTable) {
  // The cases cover an unregistered share, a path that climbs out of the folder, a plain name with
  // no file behind it, a name without an archive ending and a null filter. No notes.txt exists
  // either, yet sync_archive is expected to answer invalid_input for it, not not_found.
  struct Case {
    std::string request;
    std::string word;
  } cases[] = {
      {R"({"op":"sync_files","share":"ffffffffffffffff"})", "not_found"},
      {R"({"op":"sync_file_info","share":"0123456789abcdef","p":"../x"})", "invalid_input"},
      {R"({"op":"sync_file_info","share":"0123456789abcdef","p":"none.txt"})", "not_found"},
      {R"({"op":"sync_archive","share":"0123456789abcdef","p":"notes.txt"})", "invalid_input"},
      {R"({"op":"sync_find","filter":null})", "invalid_input"},
  };
  for (const auto& c : cases) {
    const Response r = ask(c.request);
    // Stops at a request that unexpectedly succeeded, before its failure word is asked for.
    ASSERT_EQ(r.reply(), nullptr) << c.request;
    EXPECT_EQ(host_fixture::word(r), c.word) << c.request;
  }
}

}  // namespace
}  // namespace kestrin_host
