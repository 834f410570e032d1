// The console's read routes, over a real sync service and a vault host
// played by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "sync/ledger/activity.h"
#include "view/tests/console_fixture.h"

namespace {

using kestrin_view::testing::Server;
using kestrin_view::testing::ServerOptions;
namespace console = kestrin_view::console;
namespace fs = std::filesystem;
namespace json = kestrin::json;
namespace protocol = kestrin_worker::protocol;
using protocol::HostRequest;
using protocol::Reply;
using Result = kestrin_view::testing::FakeHost::Result;

// Gives back a reference into `v`, or to one shared "<missing>" string when the key is absent, so
// a lost key shows up as a readable mismatch instead of a null pointer. The reference lives only
// as long as `v`: a result taken from a temporary must be used in the same expression or copied,
// as the history test does with `versions`.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing("<missing>");
  const json::Value* found = v.find(key);
  return found == nullptr ? missing : *found;
}

// Comparing the serialised form checks member order as well as values. A JSON string keeps its
// quotes, which is why names are expected as R"("Phone")" while numbers are bare.
std::string text(const json::Value& v) { return json::to_string(v); }

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The name must match in full and in case, so "Share" and "sharex" both read as an absent "share",
// which gives the same empty text as a bare "share". Only the first "=" splits, hence "x=y". A
// broken escape stays as typed. In "%+F" the plus belongs to the escape and is read as a sign,
// giving byte 15, instead of turning into a blank.
TEST(ConsoleQuery, ParametersAreDecodedFromTheFirstMatch) {
  struct Case {
    std::string_view query;
    std::string_view name;
    std::string_view value;
  } const cases[] = {
      {"share=a&share=b", "share", "a"},
      {"x=1&share=b", "share", "b"},
      {"share=a%2Fb", "share", "a/b"},
      {"share=a%2fb", "share", "a/b"},
      {"filter=a+b", "filter", "a b"},
      {"share=x=y", "share", "x=y"},
      {"share", "share", ""},
      {"Share=a", "share", ""},
      {"", "share", ""},
      {"sharex=1", "share", ""},
      {"share=%zz", "share", "%zz"},
      {"share=%4", "share", "%4"},    // fewer than two bytes after it
      {"share=%41%", "share", "A%"},  // decoding goes on after a byte
      {"share=%+F", "share", "\x0f"},
      {"share=%ff", "share", "\xEF\xBF\xBD"},  // not UTF-8: replaced
      {"share=%C3%A9", "share", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console::param(c.query, c.name), c.value) << c.query;
  }
}

// An offset is digits with at most one plus before them. Whatever else is given reads as 0 and is
// no error, and that includes a number too large for 64 bits: 18446744073709551615 is kept, while
// one more falls to 0 and is not clamped to the maximum.
TEST(ConsoleQuery, OffsetsAndComparablePaths) {
  struct Offset {
    std::string_view text;
    std::uint64_t value;
  } const offsets[] = {
      {"", 0},
      {"+", 0},
      {"-1", 0},
      {"-0", 0},
      {"abc", 0},
      {"12", 12},
      {"+12", 12},
      {"++1", 0},
      {" 1", 0},
      {"1.5", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 0},
  };
  for (const Offset& o : offsets) EXPECT_EQ(console::read_offset(o.text), o.value) << o.text;

  // Backslashes become slashes and all trailing slashes go, so that two spellings of one folder
  // compare equal. A path made of slashes alone therefore ends up empty.
  EXPECT_EQ(console::norm("C:\\Data\\x\\"), "C:/Data/x");
  EXPECT_EQ(console::norm("/srv/a//"), "/srv/a");
  EXPECT_EQ(console::norm("///"), "");
}

TEST(ConsoleHistory, PathTable) {
  // An empty optional stands for a refusal. It differs from an optional holding an empty string,
  // so a path wrongly accepted as "" would still fail the comparison.
  const std::optional<std::string> refused;
  struct Case {
    std::string_view path;
    std::optional<std::string> plain;
  } const cases[] = {
      {"a.txt", "a.txt"},
      {"sub/a.txt", "sub/a.txt"},
      {"sub//a.txt", "sub/a.txt"},
      {"sub/./a.txt", "sub/a.txt"},
      {"sub/././b/.//a.txt", "sub/b/a.txt"},
      {"sub/.", "sub"},
      {".hidden", ".hidden"},
      {"sub/", "sub"},
      {"a..b", "a..b"},
      {"", refused},
      {"/etc/passwd", refused},
      {"./a.txt", refused},
      {".", refused},
      {"..", refused},
      {"../a", refused},
      {"sub/../a", refused},
      {"sub/..", refused},
      {"//a", refused},
  };
  // The first component decides more than the later ones: "./a.txt" is refused, though
  // "sub/./a.txt" passes and loses its dot. A ".." component is refused wherever it stands, even
  // where "sub/../a" would stay inside the folder, while dots within a name such as "a..b" are
  // plain text.
  for (const Case& c : cases) EXPECT_EQ(console::plain_relative(c.path), c.plain) << c.path;

  // Through the route: only plain paths reach the vault, joined to the
  // shared folder.
  Server server;
  server.sign_in();
  const fs::path folder = server.add_share("00000000000000b1", "Photos");
  // The host lists revision 1 before revision 2, the reverse of what the route must show, so the
  // order check at the end fails if the console merely passes the list on.
  server.host().answer = [](const HostRequest&) {
    protocol::RevisionInfo older;
    older.id = 1;
    protocol::RevisionInfo newer;
    newer.id = 2;
    return Result(Reply{Reply::History{{older, newer}}});
  };
  // The escape is decoded before the path is judged: "..%2Fx" is checked as "../x". Testing the
  // raw text would let it through as one odd file name.
  EXPECT_EQ(server.get("/api/history?share=00000000000000b1&path=..%2Fx").body,
            R"({"error":"not a file of this folder"})");
  EXPECT_EQ(server.get("/api/history?share=00000000000000b1&path=%2Fetc%2Fpasswd").status, 400);
  // A missing path parameter reads as empty text, which the table above refuses, so it needs no
  // case of its own.
  EXPECT_EQ(server.get("/api/history?share=00000000000000b1").status, 400);
  EXPECT_EQ(server.get("/api/history?share=00000000000000b9&path=a").body,
            R"({"error":"no such folder"})");
  // This has to come before the first good request, because the host keeps every request it gets
  // and the list would no longer be empty.
  EXPECT_TRUE(server.host().seen().empty());

  const auto a = server.get("/api/history?share=00000000000000b1&path=sub%2Fa.txt");
  EXPECT_EQ(a.status, 200);
  // `seen()` returns a copy made under the lock, so this snapshot does not grow. The second
  // request is looked up through a fresh call further down.
  const auto seen = server.host().seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], HostRequest{HostRequest::History{(folder / "sub/a.txt").string()}});
  // "." components inside the path are accepted and do not reach the vault,
  // which takes plain names only.
  EXPECT_EQ(server.get("/api/history?share=00000000000000b1&path=sub%2F.%2F%2Fa.txt").status, 200);
  ASSERT_EQ(server.host().seen().size(), 2u);
  EXPECT_EQ(server.host().seen()[1],
            HostRequest{HostRequest::History{(folder / "sub/a.txt").string()}});
  // Newest first.
  const json::Value versions = at(Server::body_of(a), "versions");
  // `versions` is a copy, since the parsed body is a temporary that ends with its statement. The
  // size is asserted, not just expected, because the next lines index into the array.
  ASSERT_EQ(versions.as_array()->size(), 2u);
  EXPECT_EQ(text(at(versions.as_array()->at(0), "id")), "2");
  EXPECT_EQ(text(at(versions.as_array()->at(1), "id")), "1");
}

TEST(ConsoleRead, VaultRoutesWithoutAndWithTheVaultHost) {
  // `server_mode` is not named here and keeps its default of true. The server differs from a
  // default one only in having no vault host.
  Server bare(ServerOptions{.with_host = false, .nas_root = {}});
  bare.sign_in();
  bare.add_share("00000000000000b1", "Photos");
  for (const char* target : {"/api/browse?share=00000000000000b1",
                             "/api/history?share=00000000000000b1&path=a", "/api/settings"}) {
    const auto a = bare.get(target);
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(a.body, R"({"error":"the vault is not running"})") << target;
  }
  // The overview still answers without a vault and marks the gap with a JSON null. The key itself
  // must be there: were it dropped, `at` would return "<missing>" and the comparison would fail.
  EXPECT_EQ(at(Server::body_of(bare.get("/api/overview")), "vault"), json::Value(nullptr));

  Server server;
  server.sign_in();
  server.add_share("00000000000000b1", "Photos");
  // Two ways for the host to fail. An error from the host is passed on word for word with status
  // 503, whereas a reply of the wrong kind, here Done where data was asked for, becomes a 500 with
  // a fixed text.
  struct Case {
    std::function<Result(const HostRequest&)> answer;
    int status;
    std::string body;
  } const cases[] = {
      {[](const HostRequest&) { return Result(std::unexpected("the vault host stopped")); }, 503,
       R"({"error":"the vault host stopped"})"},
      {[](const HostRequest&) { return Result(Reply{Reply::Done{}}); }, 500,
       R"({"error":"unexpected answer"})"},
  };
  for (const Case& c : cases) {
    server.host().answer = c.answer;
    for (const char* target : {"/api/browse?share=00000000000000b1",
                               "/api/history?share=00000000000000b1&path=a", "/api/settings"}) {
      const auto a = server.get(target);
      EXPECT_EQ(a.status, c.status) << target;
      EXPECT_EQ(a.body, c.body) << target;
    }
  }

  protocol::SettingsInfo settings;
  settings.max_revisions = 30;
  settings.exclusions = {"*.tmp"};
  // The settings are captured by copy, so the callable kept in the host does not depend on a local
  // that is destroyed before the server is. The check inside it also proves that this route sends
  // no other kind of request.
  server.host().answer = [settings](const HostRequest& r) {
    EXPECT_TRUE(r.holds<HostRequest::GetSettings>());
    return Result(Reply{settings});
  };
  const json::Value read = Server::body_of(server.get("/api/settings"));
  // The expected text is built from the settings' own serialisation, so the test holds the route
  // to wrapping the vault's settings unchanged and adding the discovery flag, without fixing the
  // list of settings here.
  EXPECT_EQ(text(read), R"({"vault":)" + text(settings.to_json_value()) + R"(,"discovery":true})");
}

TEST(ConsoleRead, BrowseAsksOnePageAndShowsPathsInsideTheFolder) {
  Server server;
  server.sign_in();
  const fs::path folder = server.add_share("00000000000000b1", "Photos");
  server.host().answer = [folder](const HostRequest&) {
    protocol::ListInfo list;
    // Larger than the three files returned, which shows that the total is the vault's figure for
    // the whole listing and not a count of this page.
    list.total = 7;
    protocol::FileInfo inside;
    inside.path = (folder / "sub" / "a.jpg").string();
    // A decoy: for a file inside the folder the shown path is cut from `path`, giving "sub/a.jpg",
    // and this text must not appear in the answer.
    inside.relative = "ignored";
    inside.size = 10;
    inside.stored = 4;
    inside.revisions = 3;
    inside.last_captured_ns = 1'700'000'000'000'000'000;
    inside.healthy = true;
    protocol::FileInfo outside;
    // For a file outside the folder the route falls back on `relative`, with backslashes turned
    // into slashes: "x\b.jpg" is shown as "x/b.jpg".
    outside.path = "/elsewhere/b.jpg";
    outside.relative = "x\\b.jpg";
    // A sibling whose name only starts like the folder's is not inside it.
    protocol::FileInfo sibling;
    // The folder's path with "2/c.jpg" stuck on shares its leading text but not its directory. A
    // bare prefix test would cut it to "2/c.jpg"; the expected "c.jpg" comes from `relative`.
    sibling.path = folder.string() + "2/c.jpg";
    sibling.relative = "c.jpg";
    list.files = {inside, outside, sibling};
    list.non_utf8 = 2;
    return Result(Reply{list});
  };
  // A filter with Unicode blanks around it (an em space) is trimmed.
  const auto a =
      server.get("/api/browse?share=00000000000000b1&filter=%E2%80%83a+b+&offset=%2B5&share=other");
  // The query works several rules at once. The second "share" is ignored, the filter decodes to an
  // em space followed by "a b " and is trimmed to "a b", and "%2B5" decodes to "+5", which reads
  // as 5.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"total":7,"offset":5,"page":200,"files":[)"
      R"({"path":"sub/a.jpg","size":10,"stored":4,"versions":3,)"
      R"("last_saved_ns":1700000000000000000,"healthy":true},)"
      R"({"path":"x/b.jpg","size":0,"stored":0,"versions":0,"last_saved_ns":0,"healthy":false},)"
      R"({"path":"c.jpg","size":0,"stored":0,"versions":0,"last_saved_ns":0,"healthy":false}]})");
  // Blanks only: no filter; a bad offset reads as 0.
  EXPECT_EQ(
      at(Server::body_of(server.get("/api/browse?share=00000000000000b1&filter=+%20&offset=-3")),
         "offset"),
      json::Value(0));

  const auto seen = server.host().seen();
  ASSERT_EQ(seen.size(), 2u);
  // The host gets the cleaned values and the folder's full path, and the limit of 200 is the same
  // number the answer reports as "page". The order of the two requests matters, since they are
  // compared by index.
  HostRequest::List first;
  first.under = folder.string();
  first.filter = "a b";
  first.offset = 5;
  first.limit = 200;
  EXPECT_EQ(seen[0], HostRequest{first});
  HostRequest::List second = first;
  // A filter of blanks must arrive as no filter at all, not as an empty string. The query "+%20"
  // decodes to two blanks and nothing is left after trimming.
  second.filter.reset();
  second.offset = 0;
  EXPECT_EQ(seen[1], HostRequest{second});

  EXPECT_EQ(server.get("/api/browse?share=00000000000000b9").body, R"({"error":"no such folder"})");
}

// Each share is put into one state, and the answer keeps the order in which the shares were added,
// so the expected words further down are matched by index. A share added in the middle shifts
// `words` and the fixed indexes after it.
TEST(ConsoleRead, FoldersJoinSyncStateVaultFiguresAndSpeed) {
  Server server;
  server.sign_in();
  server.add_device("00000000000000a1", "Laptop");
  server.add_device("00000000000000a2", "Phone");
  const std::vector<std::string> both{"00000000000000a1", "00000000000000a2"};
  const fs::path photos = server.add_share("00000000000000b1", "Photos", both);
  server.add_share("00000000000000b2", "Deleting", both);
  server.add_share("00000000000000b3", "Ended", both);
  server.add_share("00000000000000b4", "Failing", both);
  server.add_share("00000000000000b5", "Busy", both);
  server.add_share("00000000000000b6", "Quiet", {});
  // Not owned here, with the Phone as its one peer, so the owner shown has to be the Phone's name
  // instead of this server's.
  server.add_share("00000000000000b7", "Theirs", {"00000000000000a2"}, false);
  // The two values of `ended` are shown differently: "deleting" keeps its own word, while
  // "stopped" is shown as "ended".
  server.change_share("00000000000000b2", [](auto& s) { s.ended = "deleting"; });
  server.change_share("00000000000000b3", [](auto& s) { s.ended = "stopped"; });
  auto& sync = server.sync();
  // Read once, so that the times noted here and the ones expected in the answer are the same
  // number even if the clock moves on during the test.
  const std::uint64_t now = now_secs();
  // Photos: synced with one device; an ended folder stays "ended" whatever
  // its peers report.
  sync.note("00000000000000b1", "00000000000000a1", [&](auto& v) {
    v.last_sync = now;
    v.received = 3;
  });
  // The second device synced 100 seconds earlier. The folder's own last_sync must be the later of
  // the two, which is `now`.
  sync.note("00000000000000b1", "00000000000000a2", [&](auto& v) { v.last_sync = now - 100; });
  sync.note("00000000000000b3", "00000000000000a1", [](auto& v) { v.error = "refused"; });
  // One peer fails while the other is active, and the folder has to read "error": a failure
  // outranks a running transfer. The folder after it, with only the active peer, reads "syncing".
  sync.note("00000000000000b4", "00000000000000a2", [](auto& v) { v.error = "disk full"; });
  sync.note("00000000000000b4", "00000000000000a1", [](auto& v) { v.active = true; });
  sync.note("00000000000000b5", "00000000000000a1", [](auto& v) { v.active = true; });

  protocol::FolderInfo figures;
  figures.path = photos.string() + "/";  // compared without the trailing slash
  figures.current_bytes = 1000;
  figures.current_files = 4;
  figures.versions = 9;
  figures.raw_bytes = 2000;
  figures.stored_bytes = 700;
  // Deleted and moved files are shown as one number: 2 deleted and 1 moved give the 3 expected
  // under "deleted".
  figures.deleted = 2;
  figures.moved = 1;
  figures.last_captured_ns = 123;
  // With no NAS share present the route asks for the subfolders only. The NAS test below also has
  // to answer a Folders request.
  server.host().answer = [figures](const HostRequest& r) {
    EXPECT_TRUE(r.holds<HostRequest::Subfolders>());
    return Result(Reply{Reply::Folders{{figures}}});
  };

  // This value must stay alive to the end of the test, because `folders`, `p` and `peer` are
  // references into it.
  const json::Value answer = Server::body_of(server.get("/api/folders"));
  EXPECT_EQ(text(at(answer, "nas")), "[]");
  const json::Array& folders = *at(answer, "folders").as_array();
  ASSERT_EQ(folders.size(), 7u);
  // Waiting covers two cases: the sixth share has no peers at all, and the seventh has one that
  // has reported nothing yet.
  const char* const words[] = {"synced",  "deleting", "ended",  "error",
                               "syncing", "waiting",  "waiting"};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    EXPECT_EQ(text(at(folders[i], "status")), std::string("\"") + words[i] + "\"") << i;
  }
  // A folder shared with this server shows its owner's name.
  EXPECT_EQ(text(at(folders[6], "owner")), R"("Phone")");
  EXPECT_EQ(text(at(folders[6], "owned_here")), "false");

  const json::Value& p = folders[0];
  std::vector<std::string> keys;
  for (const auto& m : *p.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "status", "owner", "owned_here", "size",
                                            "files", "versions", "raw_bytes", "stored_bytes",
                                            "deleted", "last_saved_ns", "devices", "connected",
                                            "last_sync", "failures", "speed"}));
  EXPECT_EQ(text(at(p, "owner")), R"("NAS box")");
  EXPECT_EQ(text(at(p, "size")), "1000");
  EXPECT_EQ(text(at(p, "files")), "4");
  EXPECT_EQ(text(at(p, "versions")), "9");
  EXPECT_EQ(text(at(p, "deleted")), "3");
  EXPECT_EQ(text(at(p, "last_saved_ns")), "123");
  EXPECT_EQ(text(at(p, "connected")), "2");
  EXPECT_EQ(text(at(p, "last_sync")), std::to_string(now));
  EXPECT_EQ(text(at(p, "failures")), "0");
  // No speed test has run, so the figures are null, not 0, which would read as a measured speed.
  // The two flags have no unknown state and are plain false.
  EXPECT_EQ(
      text(at(p, "speed")),
      R"({"net_up":null,"net_down":null,"net_at":null,"disk_write":null,"disk_read":null,)"
      R"("disk_at":null,"disk_cached":false,"seen_up":null,"seen_down":null,"running":false})");
  const json::Value& peer = at(p, "devices").as_array()->front();
  EXPECT_EQ(text(peer),
            R"({"id":"00000000000000a1","name":"Laptop","connected":true,"active":false,)"
            R"("last_sync":)" +
                std::to_string(now) +
                R"(,"error":null,"received":3,"sent":0,"bytes_received":0,"bytes_sent":0,)"
                R"("role":"write"})");
  // A folder without figures from the vault.
  EXPECT_EQ(text(at(folders[5], "size")), "0");
  // Without figures from the vault the size falls back to 0, but the time of the last save stays
  // null, since a 0 would look like a real moment.
  EXPECT_EQ(text(at(folders[5], "last_saved_ns")), "null");
  EXPECT_EQ(text(at(folders[3], "failures")), "1");
}

TEST(ConsoleRead, NasFoldersShowTheirOwnFigures) {
  Server server;
  server.sign_in();
  kestrin::testing::TempDir nas("nas");
  fs::create_directories(nas / "Projects");
  // Figures are matched to shares by path, so one resolved spelling is used for both the share's
  // folder and the vault's figures.
  const fs::path projects = fs::canonical(nas / "Projects");
  const fs::path photos = server.add_share("00000000000000b1", "Photos");
  server.add_share("00000000000000b2", "Projects");
  // `add_share` puts the folder under the folders root, so the share is moved to the NAS folder
  // afterwards. Both fields are set together: the new path and the flag that marks it as a NAS
  // folder.
  server.change_share("00000000000000b2", [&](auto& s) {
    s.folder = projects.string();
    s.nas = true;
  });
  const auto figures = [](const fs::path& path, std::uint64_t bytes, std::uint64_t files) {
    protocol::FolderInfo f;
    f.path = path.string();
    f.current_bytes = bytes;
    f.current_files = files;
    // Twice the file count, so that files and versions cannot be mixed up unnoticed: 7 files give
    // 14 versions.
    f.versions = files * 2;
    return f;
  };
  // The folders root holds Photos; the NAS folder is a protected folder of
  // its own, beside the folders root.
  server.host().answer = [&](const HostRequest& r) -> Result {
    // The two requests overlap on purpose. Subfolders knows only Photos, while Folders lists the
    // whole folders root, with the same 10 bytes, beside the NAS folder. The NAS figures can thus
    // be found in the second reply alone.
    if (r.holds<HostRequest::Subfolders>()) return Reply{Reply::Folders{{figures(photos, 10, 1)}}};
    if (r.holds<HostRequest::Folders>()) {
      return Reply{
          Reply::Folders{{figures(server.folders_root(), 10, 1), figures(projects, 5000, 7)}}};
    }
    return Reply{protocol::StatusInfo{}};
  };

  const json::Value answer = Server::body_of(server.get("/api/folders"));
  const json::Array& folders = *at(answer, "folders").as_array();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(text(at(folders[0], "size")), "10");
  EXPECT_EQ(text(at(folders[1], "name")), R"("Projects")");
  EXPECT_EQ(text(at(folders[1], "size")), "5000");
  EXPECT_EQ(text(at(folders[1], "files")), "7");
  EXPECT_EQ(text(at(folders[1], "versions")), "14");

  const json::Value o = Server::body_of(server.get("/api/overview"));
  // 10 bytes of Photos and 5000 of Projects. Counting the folders root as well as Photos inside it
  // would give 5020, and the file count below would be 9 instead of 8.
  EXPECT_EQ(text(at(at(o, "storage"), "files_bytes")), "5010");
  EXPECT_EQ(text(at(o, "folders")), R"({"count":2,"files":8,"failing":0})");
  EXPECT_EQ(text(at(o, "largest")),
            R"([{"name":"Projects","bytes":5000},{"name":"Photos","bytes":10}])");
}

TEST(ConsoleRead, SpeedSummaryTakesTheNewestTestsAndTheBestSpeedsSeen) {
  namespace bench = kestrin_sync::bench;
  const auto record = [](bench::Kind kind, std::uint64_t up, std::uint64_t down, std::uint64_t at) {
    bench::Record r;
    r.kind = kind;
    r.up = up;
    r.down = down;
    r.at = at;
    return r;
  };
  const auto observed = [](std::optional<std::uint64_t> up, std::optional<std::uint64_t> down) {
    bench::Observed o;
    o.up = up;
    o.down = down;
    return o;
  };
  kestrin_sync::service::SpeedView view;
  // Both lists come newest first.
  view.network = {record(bench::Kind::Network, 1, 2, 30),
                  record(bench::Kind::Network, 100, 200, 10)};
  // The older tests are ten times faster in both lists here or more, so picking the best instead
  // of the newest would show at once. The cached flag is set on the newest disk test only and must
  // come from that same record.
  view.disk = {record(bench::Kind::Disk, 5, 6, 40), record(bench::Kind::Disk, 50, 60, 20)};
  view.disk.front().cached = true;
  // Up and down are taken separately: 7 comes from the first entry and 9 from the second. Entries
  // without a value are skipped.
  view.observed = {observed(7, std::nullopt), observed(3, 9), observed(std::nullopt, std::nullopt)};
  // An empty test is enough, as "running" only tells whether there is one.
  view.running = kestrin_sync::service::BenchTest{};
  EXPECT_EQ(text(console::speed_summary(view)),
            R"({"net_up":1,"net_down":2,"net_at":30,"disk_write":5,"disk_read":6,"disk_at":40,)"
            R"("disk_cached":true,"seen_up":7,"seen_down":9,"running":true})");
}

// The untrusted device is left out of the answer, although two shares name it and one is shared
// with nobody else. For the Laptop the counters add up over its folders (received 1 + 4 = 5),
// last_sync is the later of 50 and 70, and the error is listed with its folder's name.
TEST(ConsoleRead, DevicesSumTheirLinks) {
  Server server;
  server.sign_in();
  server.add_device("00000000000000a1", "Laptop", true, true);
  server.add_device("00000000000000a2", "Stranger", false);
  server.add_share("00000000000000b1", "Photos", {"00000000000000a1"});
  server.add_share("00000000000000b2", "Music", {"00000000000000a1", "00000000000000a2"});
  server.add_share("00000000000000b3", "Other", {"00000000000000a2"});
  server.sync().note("00000000000000b1", "00000000000000a1", [](auto& v) {
    v.last_sync = 50;
    v.received = 1;
    v.sent = 2;
    v.bytes_received = 10;
    v.bytes_sent = 20;
  });
  server.sync().note("00000000000000b2", "00000000000000a1", [](auto& v) {
    v.last_sync = 70;
    v.received = 4;
    v.error = "no space";
  });
  const auto a = server.get("/api/devices");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"devices":[{"id":"00000000000000a1","name":"Laptop","online":false,"admin":true,)"
            R"("server":false,"folders":["Photos","Music"],"last_sync":70,"received":5,"sent":2,)"
            R"("bytes_received":10,"bytes_sent":20,"failures":1,)"
            R"("errors":[{"folder":"Music","error":"no space"}]}]})");
}

TEST(ConsoleRead, OverviewCapsItsListsAndSumsTheFolders) {
  Server server;
  server.sign_in();
  server.add_device("00000000000000a1", "Laptop", true, true);
  // Six folders with 120 events in all, which is more than either list may show: the overview
  // stops at five largest folders and fifteen recent events.
  for (int i = 0; i < 6; ++i) {
    const std::string id = "00000000000000b" + std::to_string(i);
    server.add_share(id, "F" + std::to_string(i), {"00000000000000a1"});
    // Twenty events in each folder, at times that interleave across them.
    for (int e = 0; e < 20; ++e) {
      kestrin_sync::activity::Event event;
      // The folder number is the last digit, so no two events share a time. The newest is 1000 +
      // 190 + 5 = 1195 in F5, and the fifteen newest run down to 1173, so they can only be right
      // if events from several folders are merged.
      event.t = static_cast<std::uint64_t>(1000 + e * 10 + i);
      event.p = "f" + std::to_string(e);
      server.sync().log_event(id, event);
    }
  }
  server.sync().note("00000000000000b2", "00000000000000a1", [](auto& v) {
    v.error = "x";
    v.last_sync = 99;
  });
  std::vector<protocol::FolderInfo> figures;
  for (int i = 0; i < 6; ++i) {
    protocol::FolderInfo f;
    // Has to be the folder that `add_share` made for the share of this name, or the share would
    // find no figures and count as 0 bytes.
    f.path = (server.folders_root() / ("F" + std::to_string(i))).string();
    f.current_bytes = static_cast<std::uint64_t>(i) * 100;
    f.current_files = 1;
    figures.push_back(f);
  }
  protocol::StatusInfo status;
  status.files = 6;
  status.revisions = 8;
  status.frozen = true;
  server.host().answer = [status, figures](const HostRequest& r) -> Result {
    if (r.holds<HostRequest::Status>()) return Reply{status};
    return Reply{Reply::Folders{figures}};
  };

  const json::Value o = Server::body_of(server.get("/api/overview"));
  std::vector<std::string> keys;
  for (const auto& m : *o.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"storage", "vault", "folders", "devices", "last_sync",
                                            "failures", "largest", "recent", "listening", "port",
                                            "discovery"}));
  EXPECT_EQ(text(at(o, "vault")),
            R"({"files":6,"versions":8,"raw_bytes":0,"stored_bytes":0,"unhealthy":0,)"
            R"("pending":0,"frozen":true})");
  EXPECT_EQ(text(at(o, "folders")), R"({"count":6,"files":6,"failing":1})");
  EXPECT_EQ(text(at(o, "devices")), R"({"paired":1,"online":0,"admins":1})");
  EXPECT_EQ(text(at(o, "last_sync")), "99");
  EXPECT_EQ(text(at(o, "failures")), "1");
  EXPECT_EQ(text(at(o, "discovery")), "true");
  EXPECT_EQ(text(at(at(o, "storage"), "files_bytes")), "1500");
  // Only the kind is checked, a number and not null, as the size of the disk differs between
  // machines.
  EXPECT_NE(at(at(o, "storage"), "total").as_u64(), nullptr);

  // Sizes 0 to 500: the five largest, largest first.
  const json::Array& largest = *at(o, "largest").as_array();
  ASSERT_EQ(largest.size(), 5u);
  for (std::size_t i = 1; i < largest.size(); ++i) {
    // Equal sizes may stand in either order, so this allows ties. The event times below are all
    // different and must fall strictly.
    EXPECT_GE(*at(largest[i - 1], "bytes").as_u64(), *at(largest[i], "bytes").as_u64());
  }
  EXPECT_EQ(text(at(largest[0], "bytes")), "500");

  // The fifteen newest of all, newest first, each naming its folder.
  const json::Array& recent = *at(o, "recent").as_array();
  ASSERT_EQ(recent.size(), 15u);
  EXPECT_EQ(text(at(recent[0], "t")), "1195");
  EXPECT_EQ(text(at(recent[0], "folder")), R"("F5")");
  for (std::size_t i = 1; i < recent.size(); ++i) {
    EXPECT_GT(*at(recent[i - 1], "t").as_u64(), *at(recent[i], "t").as_u64());
  }
}

TEST(ConsoleRead, SpeedActivityAndNasFolders) {
  kestrin::testing::TempDir nas("nas");
  fs::create_directories(nas / "Projects");
  Server server(ServerOptions{.server_mode = true, .with_host = true, .nas_root = nas.path()});
  server.sign_in();
  server.add_share("00000000000000b1", "Photos");
  kestrin_sync::activity::Event older;
  older.t = 1;
  older.p = "a";
  kestrin_sync::activity::Event newer;
  newer.t = 2;
  newer.p = "b";
  // Logged oldest first, while the route must answer newest first.
  server.sync().log_event("00000000000000b1", older);
  server.sync().log_event("00000000000000b1", newer);

  const json::Value events = Server::body_of(server.get("/api/activity?share=00000000000000b1"));
  EXPECT_EQ(text(events), "{\"events\":[" + text(newer.to_json_value()) + "," +
                              text(older.to_json_value()) + "]}");
  const auto unknown = server.get("/api/activity?share=00000000000000b9");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"no such shared folder"})");

  const auto speed = server.get("/api/speed?share=00000000000000b1");
  EXPECT_EQ(speed.status, 200);
  // The route hands out the service's own view of the share unchanged. Reading through the result
  // without a check relies on the share having been added above.
  EXPECT_EQ(speed.body, text(server.sync().speed("00000000000000b1")->to_json()));
  EXPECT_EQ(server.get("/api/speed?share=00000000000000b9").status, 404);

  const json::Value listed = Server::body_of(server.get("/api/nas"));
  EXPECT_EQ(text(at(listed, "mounted")), "true");
  ASSERT_EQ(at(listed, "folders").as_array()->size(), 1u);
  EXPECT_EQ(text(at(at(listed, "folders").as_array()->front(), "name")), R"("Projects")");
  // The compose text for this server has the same length as the one spelled out in full for the
  // plain server below, counting each line break and each quote as one byte. A change to that text
  // has to be made in both places.
  EXPECT_EQ(at(listed, "compose").as_string()->size(), 133u);

  // The mounted folder went away.
  fs::remove_all(nas.path());
  const auto gone = server.get("/api/nas");
  // The folder is put back right after the request and before the checks, so it exists again when
  // `nas` is destroyed, whatever the checks find.
  fs::create_directories(nas.path());
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(
      gone.body,
      R"x({"error":"the NAS folders cannot be read (check the volume in the compose file)"})x");

  // A server without a NAS root.
  Server plain;
  plain.sign_in();
  const auto none = plain.get("/api/nas");
  // Having no NAS root is a normal setup and answers 200 with an empty list. Only a root that is
  // configured but unreadable, as above, is a 503.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            R"({"mounted":false,"folders":[],"compose":"    environment:\n      KESTRIN_NAS: )"
            R"(\"/nas\"\n    volumes:\n      - /volume1/kestrin-server:/data\n      - )"
            R"(/volume1/Projects:/nas/Projects"})");
  // Routes outside the nine are left to the front end.
  EXPECT_EQ(plain.get("/api/nothing").body, R"({"error":"not found"})");
  // Routes are matched to the last character: one trailing slash is enough to miss the folders
  // route.
  EXPECT_EQ(plain.get("/api/folders/").status, 404);
}

}  // namespace
