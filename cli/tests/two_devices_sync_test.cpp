// One shared folder kept the same by two real vault hosts, each in its own
// network namespace: side a owns the folder, side b holds a copy. The test
// touches only the two copies on disk and the hosts' control sockets, as a
// user and the user's tools would: "sync_now" (a rescan and a round at once)
// and "sync_status" with its list of shares. One test puts a peer scripted
// here in place of side a's watch, answering b's rounds as an owner would.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/blake3.h"
#include "base/file.h"
#include "cli/tests/two_devices.h"
#include "sync/folder/folder.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/net/net.h"
#include "sync/transfer/whole.h"

namespace kestrin_cli::testing {
namespace {

namespace json = kestrin::json;
namespace net = kestrin_sync::net;
namespace msg = kestrin_sync::service::msg;
namespace folder = kestrin_sync::folder;
namespace transfer = kestrin_sync::transfer;
using kestrin_sync::service::Msg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kShare = "5ca1ab1e0ddba115";

// Writes a file whole; `age` seconds in the past as its modification time
// when given (a rescan leaves a file changed in the last 2 s for later).
void put(const fs::path& p, std::string_view text, std::optional<int> age = std::nullopt) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (age) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(*age));
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<none>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hash_of(std::string_view text) { return kestrin::base::blake3(text).hex(); }

// What a folder holds: each path (links not followed, landing files left
// out) with its kind ('f' file, 'd' folder, 'l' link, '?' other) and size.
using Listing = std::map<std::string, std::pair<char, std::uintmax_t>>;

Listing listing(const fs::path& root) {
  Listing out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".kssync-", 0) == 0) continue;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    char kind = '?';
    std::uintmax_t size = 0;
    if (fs::is_symlink(st)) {
      kind = 'l';
    } else if (fs::is_directory(st)) {
      kind = 'd';
    } else if (fs::is_regular_file(st)) {
      kind = 'f';
      size = it->file_size(ec);
    }
    out[fs::relative(it->path(), root).string()] = {kind, size};
  }
  return out;
}

// Whether two files hold the same bytes.
bool same_bytes(const fs::path& x, const fs::path& y) {
  const int fx = ::open(x.c_str(), O_RDONLY | O_CLOEXEC);
  const int fy = ::open(y.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fx >= 0 && fy >= 0;
  static thread_local std::vector<char> bx(1 << 20), by(1 << 20);
  while (same) {
    const ssize_t nx = ::read(fx, bx.data(), bx.size());
    ssize_t ny = 0;
    while (nx > 0 && ny < nx) {
      const ssize_t n = ::read(fy, by.data() + ny, static_cast<std::size_t>(nx - ny));
      if (n <= 0) break;
      ny += n;
    }
    if (nx < 0 || ny != std::max<ssize_t>(nx, 0)) {
      same = false;
    } else if (nx == 0) {
      // The end of x: y must end too.
      same = ::read(fy, by.data(), 1) == 0;
      break;
    } else {
      same = std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(nx)) == 0;
    }
  }
  if (fx >= 0) ::close(fx);
  if (fy >= 0) ::close(fy);
  return same;
}

// The paths of the conflict copies in a folder.
std::vector<std::string> conflict_copies(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& [p, what] : listing(root)) {
    if (what.first == 'f' && p.find(" (conflict ") != std::string::npos) out.push_back(p);
  }
  return out;
}

// Every copy of `rel` in the recycle folder of a device's share.
std::vector<fs::path> recycled(const Device& d, const std::string& rel) {
  std::vector<fs::path> out;
  const fs::path bin = d.sync_dir() / "shares" / kShare / "recycle";
  std::error_code ec;
  for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_regular_file(it->path() / rel)) out.push_back(it->path() / rel);
  }
  return out;
}

// One file the scripted owner lists: its entry and the bytes it sends.
struct Listed {
  folder::Entry entry;
  std::string bytes;
};

// The owner of the share, scripted: it listens on side a's address in side
// a's network namespace, with side a's key, and answers each share round:
// its index, the files asked for (by `get`), no words, and `done` once the
// member's turn ends. It counts the gets per path.
class ScriptedOwner {
 public:
  ScriptedOwner(const Device& a, std::vector<Listed> files) : files_(std::move(files)) {
    const std::string key = read(a.sync_dir() / "device.key");
    EXPECT_EQ(key.size(), 64u);
    std::copy_n(key.begin(), 32, key_.data());
    for (const auto& f : files_) {
      const fs::path body = dir_ / ("body" + std::to_string(bodies_.size()));
      std::ofstream(body, std::ios::binary) << f.bytes;
      bodies_[f.entry.p] = body;
    }
    thread_ = std::thread(
        [this, netns = a.netns, addr = a.addr, port = a.port] { serve(netns, addr, port); });
  }
  ~ScriptedOwner() {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return listening_; }
  int gets(const std::string& p) {
    std::lock_guard lock(mu_);
    return gets_[p];
  }

 private:
  void serve(const std::string& netns, const std::string& addr, std::uint16_t port) {
    // This thread alone joins side a's network namespace.
    kestrin::base::UniqueFd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    kestrin::base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &in.sin_addr);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::listen(listener.get(), 8) != 0) {
      return;
    }
    listening_ = true;
    while (!stop_) {
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      kestrin::base::UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      net::Stream stream(std::move(c));
      auto hello = net::accept_hello(stream);
      if (!hello) continue;
      auto ch = net::accept(std::move(stream), key_, hello->kind, hello->body, nullptr);
      if (!ch) continue;
      round(*ch);
    }
  }

  // One round, as an owner answers it; any other session is closed.
  void round(net::Channel& ch) {
    auto first = kestrin_sync::service::recv(ch);
    const auto* hello = first ? first->get_if<msg::Hello>() : nullptr;
    if (hello == nullptr || hello->share != kShare || hello->offers) return;
    auto theirs = kestrin_sync::service::recv(ch);
    if (!theirs || !theirs->holds<msg::Index>()) return;
    msg::Index mine;
    for (const auto& f : files_) mine.files.push_back(f.entry);
    mine.v = hello->v;  // the member's own version
    if (!kestrin_sync::service::send(ch, Msg(std::move(mine)))) return;
    transfer::SendTally tally;
    while (true) {
      auto m = kestrin_sync::service::recv(ch);
      if (!m) return;
      if (const auto* get = m->get_if<msg::Get>()) {
        {
          std::lock_guard lock(mu_);
          ++gets_[get->p];
        }
        const auto it = std::find_if(files_.begin(), files_.end(),
                                     [&](const Listed& f) { return f.entry.p == get->p; });
        auto fd = it == files_.end() ? kestrin::base::open_fd("/nonexistent", O_RDONLY)
                                     : kestrin::base::open_fd(bodies_[get->p], O_RDONLY);
        if (!fd) {
          if (!kestrin_sync::service::send(ch, Msg(msg::Missing{get->p}))) return;
          continue;
        }
        if (!transfer::send_file(ch, it->entry, fd->get(), get->z, tally)) return;
      } else if (m->holds<msg::GetWords>()) {
        if (!kestrin_sync::service::send(ch, Msg(msg::Words{}))) return;
      } else if (m->holds<msg::Turn>()) {
        if (!kestrin_sync::service::send(ch, Msg(msg::Done{}))) return;
        (void)kestrin_sync::service::recv(ch);  // until the member closes
        return;
      } else {
        return;
      }
    }
  }

  kestrin::testing::TempDir dir_{"scripted-owner"};
  std::vector<Listed> files_;
  std::map<std::string, fs::path> bodies_;
  net::PrivateKey key_;
  std::mutex mu_;
  std::map<std::string, int> gets_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SharedFolder : public TwoDeviceTest {
 protected:
  void SetUp() override {
    TwoDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Device& a = devices->a();
    Device& b = devices->b();
    owner_copy = a.dir / "Shared";
    member_copy = b.dir / "Shared";
    fs::create_directories(owner_copy);
    fs::create_directories(member_copy);
    ASSERT_EQ(devices->start_sync({&a, &b}), std::nullopt);
    ASSERT_TRUE(devices->stop(a));
    ASSERT_TRUE(devices->stop(b));
    ASSERT_TRUE(devices->trust_each_other());
    ASSERT_TRUE(devices->share(a, owner_copy, b, member_copy, kShare));
  }

  void start_both() {
    ASSERT_TRUE(devices->start(devices->a()));
    ASSERT_TRUE(devices->start(devices->b()));
  }

  // The share as a device's status lists it; null when it is not listed.
  json::Value share_of(const Device& d) {
    const auto status = devices->ask(d, R"({"op":"sync_status"})");
    const auto* v = std::get_if<json::Value>(&status);
    const json::Value* shares = v == nullptr ? nullptr : v->find("shares");
    if (shares == nullptr || shares->as_array() == nullptr) return json::Value();
    for (const json::Value& s : *shares->as_array()) {
      if (const json::Value* id = s.find("id");
          id != nullptr && id->as_string() != nullptr && *id->as_string() == kShare) {
        return s;
      }
    }
    return json::Value();
  }

  // The member's last round with the owner: its time (0 when none yet) and
  // its error ("" when it went well).
  std::pair<std::uint64_t, std::string> last_round() {
    const json::Value share = share_of(devices->b());
    const json::Value* peers = share.find("peers");
    if (peers == nullptr || peers->as_array() == nullptr || peers->as_array()->empty()) {
      return {0, "the share lists no owner"};
    }
    const json::Value& owner = peers->as_array()->front();
    const json::Value* at = owner.find("last_sync");
    const json::Value* error = owner.find("error");
    return {at != nullptr && at->as_u64() != nullptr ? *at->as_u64() : 0,
            error != nullptr && error->as_string() != nullptr ? *error->as_string() : ""};
  }

  // What the test prints when a wait ran out.
  std::string why() {
    const auto [at, error] = last_round();
    return "member's last round at " + std::to_string(at) + ": " +
           (error.empty() ? "no error" : error) + "\nwatch b: " + devices->b().out();
  }

  // Polls `done` every 100 ms for at most `limit`. With `ask_sync`, each
  // look follows a "sync_now" to the member, which rescans its copy and
  // starts a round at once (the request waits for a round that runs).
  bool until(const std::function<bool()>& done, Clock::duration limit, bool ask_sync = true) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (ask_sync) (void)devices->ask(devices->b(), R"({"op":"sync_now"})");
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  // How the two copies differ, one line per path, for a failure's text.
  std::string differences() {
    const Listing x = listing(owner_copy), y = listing(member_copy);
    std::string out;
    auto say = [](const Listing& l, const std::string& p) {
      const auto it = l.find(p);
      return it == l.end() ? std::string("none")
                           : std::string(1, it->second.first) + std::to_string(it->second.second);
    };
    std::map<std::string, int> paths;
    for (const auto& [p, w] : x) paths[p];
    for (const auto& [p, w] : y) paths[p];
    for (const auto& [p, w] : paths) {
      if (say(x, p) != say(y, p) || p.find(" (conflict ") != std::string::npos) {
        out += p + ": owner " + say(x, p) + ", member " + say(y, p) + "\n";
      }
    }
    return out;
  }

  bool same() { return listing(owner_copy) == listing(member_copy); }

  fs::path owner_copy;
  fs::path member_copy;
};

// 2,000 files, one of them the large file; most on the owner's side, a few
// on the member's, so that the first sync runs both ways.
constexpr int kFiles = 2000;
constexpr int kMemberFiles = 9;
// The large file: 200 MiB, sent in blocks; its transfer is most of the
// first sync's time.
constexpr std::size_t kLarge = std::size_t{200} << 20;

std::string small_name(int i) {
  return "d" + std::to_string(i % 10) + "/s" + std::to_string(i % 7) + "/f" + std::to_string(i) +
         ".txt";
}

TEST_F(SharedFolder, ConvergesThenCarriesEditsConflictsAndDeletes) {
  std::mt19937_64 rng(45);
  for (int i = 0; i < kFiles - 1; ++i) {
    const fs::path root = i < kMemberFiles ? member_copy : owner_copy;
    std::string text = "file " + std::to_string(i) + "\n";
    text.resize(text.size() + static_cast<std::size_t>((i * 37) % 6000));
    for (std::size_t k = text.find('\n') + 1; k < text.size(); ++k) {
      text[k] = static_cast<char>('a' + rng() % 26);
    }
    put(root / small_name(i), text, 100);
  }
  {
    const fs::path big = owner_copy / "media" / "large.bin";
    fs::create_directories(big.parent_path());
    std::ofstream out(big, std::ios::binary);
    std::vector<std::uint64_t> chunk(1 << 17);
    for (std::size_t done = 0; done < kLarge; done += chunk.size() * 8) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size() * 8));
    }
    out.close();
    fs::last_write_time(big, fs::file_time_type::clock::now() - 100s);
  }
  start_both();
  if (HasFatalFailure()) return;

  // The first sync: the member's round starts with its service. Only the
  // status is asked meanwhile; a sync request would wait for the round.
  ASSERT_TRUE(until([&] { return last_round().first != 0 && same(); }, 150s, false))
      << why() << "\n"
      << differences();
  EXPECT_EQ(last_round().second, "");
  // The owner lists the share as its own, with the member's round in it.
  {
    const json::Value mine = share_of(devices->a());
    ASSERT_NE(mine.find("owner"), nullptr);
    EXPECT_TRUE(*mine.find("owner")->as_bool());
    const json::Array& peers = *mine.find("peers")->as_array();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_FALSE(peers[0].find("last_sync")->is_null());
    EXPECT_TRUE(peers[0].find("error")->is_null());
  }
  const Listing all = listing(owner_copy);
  std::size_t files = 0;
  for (const auto& [p, what] : all) {
    if (what.first != 'f') continue;
    ++files;
    ASSERT_TRUE(same_bytes(owner_copy / p, member_copy / p)) << p;
  }
  EXPECT_EQ(files, static_cast<std::size_t>(kFiles));
  EXPECT_EQ(all.at("media/large.bin"), (std::pair<char, std::uintmax_t>{'f', kLarge}));

  // An edit on either side arrives, made just now as a user would.
  put(owner_copy / small_name(20), "edited on the owner");
  ASSERT_TRUE(
      until([&] { return read(member_copy / small_name(20)) == "edited on the owner"; }, 30s))
      << why();
  put(member_copy / small_name(21), "edited on the member, a little longer");
  ASSERT_TRUE(until(
      [&] { return read(owner_copy / small_name(21)) == "edited on the member, a little longer"; },
      30s))
      << why();

  // Both sides edit one file before either hears of the other's edit (both
  // dated in the past, so that the next rescan on each side takes them at
  // once): one conflict copy, the same on both sides, holding the version
  // not kept.
  const std::string both = small_name(22);
  put(owner_copy / both, "the owner's version", 40);
  put(member_copy / both, "the member's version", 40);
  ASSERT_TRUE(until([&] { return same() && conflict_copies(owner_copy).size() == 1; }, 30s))
      << why() << "\n"
      << differences();
  const auto copies = conflict_copies(member_copy);
  ASSERT_EQ(copies, conflict_copies(owner_copy));
  const std::string kept = read(owner_copy / both);
  const std::string aside = read(owner_copy / copies[0]);
  EXPECT_TRUE((kept == "the owner's version" && aside == "the member's version") ||
              (kept == "the member's version" && aside == "the owner's version"))
      << kept << " / " << aside;
  EXPECT_EQ(read(member_copy / both), kept);
  EXPECT_EQ(read(member_copy / copies[0]), aside);

  // A delete on either side: the other side's file goes to its recycle
  // folder, whole.
  struct Delete {
    const char* who;
    fs::path from;
    fs::path there;
    const Device& keeper;
    std::string rel;
  };
  const Delete deletes[] = {
      {"member", member_copy, owner_copy, devices->a(), small_name(23)},
      {"owner", owner_copy, member_copy, devices->b(), small_name(24)},
  };
  for (const Delete& d : deletes) {
    const std::string before = read(d.there / d.rel);
    ASSERT_NE(before, "<none>") << d.who;
    fs::remove(d.from / d.rel);
    ASSERT_TRUE(until([&] { return !fs::exists(d.there / d.rel); }, 30s)) << d.who << ": " << why();
    const auto bin = recycled(d.keeper, d.rel);
    ASSERT_EQ(bin.size(), 1u) << d.who;
    EXPECT_EQ(read(bin[0]), before) << d.who;
  }
  EXPECT_TRUE(until([&] { return same(); }, 10s)) << why();
  EXPECT_EQ(last_round().second, "");
}

TEST_F(SharedFolder, LinksNeverCarryWritesOutsideEitherCopy) {
  const fs::path outside_a = devices->a().dir / "outside";
  const fs::path outside_b = devices->b().dir / "outside";
  fs::create_directories(outside_a);
  put(outside_b / "secret.txt", "not shared", 100);
  put(owner_copy / "docs" / "report.txt", "the owner's report", 100);
  put(member_copy / "inbox" / "planted.txt", "the member's file", 100);
  put(member_copy / "ok.txt", "an ordinary file", 100);
  // A link in the owner's copy where the member has a folder: nothing the
  // member sends for that folder lands through it.
  fs::create_directory_symlink(outside_a, owner_copy / "inbox");
  start_both();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(until([&] { return read(owner_copy / "ok.txt") == "an ordinary file"; }, 60s, false))
      << why();
  ASSERT_TRUE(until([&] { return fs::exists(member_copy / "docs" / "report.txt"); }, 30s)) << why();

  // The member puts a link to a folder of its own in place of the shared
  // folder "docs"; then the owner adds a file there.
  fs::remove_all(member_copy / "docs");
  fs::create_directory_symlink(outside_b, member_copy / "docs");
  ASSERT_TRUE(until([&] { return !fs::exists(owner_copy / "docs" / "report.txt"); }, 30s)) << why();
  put(owner_copy / "docs" / "new.txt", "added by the owner");
  // Rounds keep going around the links: a later edit still arrives.
  put(member_copy / "ok.txt", "edited after the links");
  ASSERT_TRUE(until([&] { return read(owner_copy / "ok.txt") == "edited after the links"; }, 30s))
      << why();
  // And one more round after the owner's new file was seen.
  const std::uint64_t seen = last_round().first;
  ASSERT_TRUE(until([&] { return last_round().first > seen; }, 30s)) << why();

  // Nothing was written outside either copy, nothing outside was shared,
  // and both links still stand.
  EXPECT_TRUE(fs::is_empty(outside_a));
  EXPECT_EQ(listing(outside_b), (Listing{{"secret.txt", {'f', 10}}}));
  EXPECT_EQ(read(outside_b / "secret.txt"), "not shared");
  EXPECT_TRUE(fs::is_symlink(owner_copy / "inbox"));
  EXPECT_TRUE(fs::is_symlink(member_copy / "docs"));
  EXPECT_FALSE(fs::exists(owner_copy / "docs" / "secret.txt"));
  EXPECT_EQ(read(owner_copy / "docs" / "new.txt"), "added by the owner");
  EXPECT_FALSE(fs::exists(owner_copy / "inbox" / "planted.txt"));
}

// The owner, scripted here in place of side a's watch, lists files that b
// cannot land (a name longer than b's disk allows, as another system's disk
// may hold; bytes that do not match their listed hash) between files it
// can: those land, b's index keeps them, the round's error names the others
// and why, and later rounds ask again for the file that came damaged.
TEST_F(SharedFolder, FilesThatCannotLandAreNamedAndTheOthersLand) {
  // 100 CJK characters: 300 bytes, and ".txt".
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\xe6\x96\x87";
  long_name = "docs/" + long_name + ".txt";
  auto listed = [](std::string p, std::string bytes) {
    folder::Entry e{std::move(p), hash_of(bytes), bytes.size(), 1'600'000'000'000'000'000};
    return Listed{std::move(e), std::move(bytes)};
  };
  Listed changed = listed("notes/new/changed.txt", "the listed bytes");
  changed.bytes = "THE LISTED BYTES";  // the same size, other bytes
  ScriptedOwner owner(devices->a(), {listed("a.txt", "listed first"), listed(long_name, "far away"),
                                     changed, listed("z/last.txt", "listed last")});
  ASSERT_TRUE(until([&] { return owner.listening(); }, 10s, false));
  ASSERT_TRUE(devices->start(devices->b()));

  const std::string expected =
      "could not receive \"" + long_name +
      "\" (its name is too long for this disk (304 bytes in one part, at most "
      "255)), \"notes/new/changed.txt\" (received file does not match its hash)";
  ASSERT_TRUE(until([&] { return last_round().second == expected; }, 60s, false)) << why();
  EXPECT_EQ(read(member_copy / "a.txt"), "listed first");
  EXPECT_EQ(read(member_copy / "z" / "last.txt"), "listed last");
  EXPECT_FALSE(fs::exists(member_copy / "docs"));
  EXPECT_FALSE(fs::exists(member_copy / "notes"));
  // Its index holds what landed, and nothing of the others.
  const auto index = folder::load_index(devices->b().sync_dir() / "shares" / kShare);
  EXPECT_EQ(index.files.count("a.txt"), 1u);
  EXPECT_EQ(index.files.count("z/last.txt"), 1u);
  EXPECT_EQ(index.files.count("notes/new/changed.txt"), 0u);
  EXPECT_EQ(index.files.count(long_name), 0u);

  // The next rounds ask for the changed file again; never for the name the
  // disk cannot hold.
  const int asked = owner.gets("notes/new/changed.txt");
  EXPECT_GE(asked, 1);
  ASSERT_TRUE(until([&] { return owner.gets("notes/new/changed.txt") >= asked + 2; }, 60s))
      << why();
  EXPECT_EQ(owner.gets(long_name), 0);
  EXPECT_EQ(last_round().second, expected);
}

// The landing files below a folder (regular files named ".kssync-", 12
// lower-case hex digits, ".part"), links not followed.
std::vector<std::string> landing_files(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 25 || name.rfind(".kssync-", 0) != 0 || name.substr(20) != ".part" ||
        name.find_first_not_of("0123456789abcdef", 8) != 20 ||
        !fs::is_regular_file(it->symlink_status(ec))) {
      continue;
    }
    out.push_back(fs::relative(it->path(), root).string());
  }
  return out;
}

// The member's watch is killed (SIGKILL) while a large file is landing, the
// link slowed so that the kill comes in the middle: its landing file stays
// behind. Once the watch runs again, the file lands whole from what the
// landing file held and the rest, and no landing file is left, while names
// that only look like one (a link, a folder, other spellings) stay as they
// are, and so does what a link points to.
TEST_F(SharedFolder, ALandingCutShortByAKillIsTakenUpOnTheRestart) {
  constexpr std::size_t kSize = std::size_t{120} << 20;
  const fs::path big = owner_copy / "media" / "cut.bin";
  {
    fs::create_directories(big.parent_path());
    std::ofstream out(big, std::ios::binary);
    std::mt19937_64 rng(77);
    std::vector<std::uint64_t> chunk(1 << 17);
    for (std::size_t done = 0; done < kSize; done += chunk.size() * 8) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size() * 8));
    }
    out.close();
    fs::last_write_time(big, fs::file_time_type::clock::now() - 100s);
  }
  // The owner sends at 80 Mbit/s at most: some 12 s for the file.
  auto shape = [&](const std::string& how) {
    const std::string each =
        "for i in /sys/class/net/*; do n=${i##*/}; [ \"$n\" = lo ] || " + how + " || exit 1; done";
    return devices->in(devices->a(), {"/bin/sh", "-c", each}).code == 0;
  };
  ASSERT_TRUE(shape("tc qdisc replace dev \"$n\" root tbf rate 80mbit burst 256kb latency 500ms"));
  start_both();
  if (HasFatalFailure()) return;

  // Killed once a good part of the file is in its landing file.
  const fs::path folder = member_copy / "media";
  std::uintmax_t cut = 0;
  ASSERT_TRUE(until(
      [&] {
        for (const auto& rel : landing_files(member_copy)) {
          std::error_code ec;
          const auto size = fs::file_size(member_copy / rel, ec);
          if (!ec && size >= (kSize / 5) && size < kSize) {
            cut = size;
            return true;
          }
        }
        return false;
      },
      150s, false))
      << why();
  ASSERT_EQ(::kill(devices->b().pid(), SIGKILL), 0);
  ASSERT_TRUE(devices->stop(devices->b()));
  const auto left = landing_files(member_copy);
  ASSERT_EQ(left.size(), 1u) << "landed at " << cut << " bytes";
  ASSERT_FALSE(fs::exists(folder / "cut.bin"));
  ASSERT_TRUE(shape("tc qdisc del dev \"$n\" root"));

  // Beside it, names a sweep could mistake for a landing file's.
  const fs::path outside = devices->b().dir / "outside.txt";
  put(outside, "not shared");
  const fs::path link = folder / ".kssync-00112233aabb.part";
  fs::create_symlink(outside, link);
  const fs::path kept_folder = folder / ".kssync-fedcba987654.part";
  put(kept_folder / "inside.txt", "in a folder with a landing file's name");
  const std::vector<fs::path> lookalikes = {
      folder / ".kssync-notes.part", folder / ".kssync-0123456789AB.part",
      folder / ".kssync-0123456789ab", folder / ".kssync-0123456789abc.part",
      member_copy / ".kssync-0123456789ab.partial"};
  for (const auto& p : lookalikes) put(p, "kept: " + p.filename().string());

  ASSERT_TRUE(devices->start(devices->b()));
  ASSERT_TRUE(
      until([&] { return fs::exists(folder / "cut.bin") && landing_files(member_copy).empty(); },
            150s, false))
      << why() << "\nlanding files: " << landing_files(member_copy).size();
  EXPECT_TRUE(same_bytes(big, folder / "cut.bin"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), outside);
  EXPECT_EQ(read(outside), "not shared");
  EXPECT_EQ(read(kept_folder / "inside.txt"), "in a folder with a landing file's name");
  for (const auto& p : lookalikes) EXPECT_EQ(read(p), "kept: " + p.filename().string());
  // What the landing file held was not asked for again.
  const json::Value share = share_of(devices->b());
  const json::Value* peers = share.find("peers");
  ASSERT_TRUE(peers != nullptr && peers->as_array() != nullptr && !peers->as_array()->empty());
  const json::Value* reused = peers->as_array()->front().find("transfer")->find("blocks_reused");
  ASSERT_TRUE(reused != nullptr && reused->as_u64() != nullptr);
  EXPECT_GT(*reused->as_u64(), 0u) << "landed at " << cut << " bytes";
  EXPECT_EQ(last_round().second, "");
}

// What the member does to x.txt while the link is down: deletes it, or
// renames it to `to`.
struct MemberChange {
  const char* what;
  const char* to;  // null: deleted
};

void PrintTo(const MemberChange& c, std::ostream* os) { *os << c.what; }

class OwnerEditsWhileTheLinkIsDown : public SharedFolder,
                                     public ::testing::WithParamInterface<MemberChange> {
 protected:
  // Brings side b's end of the link down or up.
  bool link(const char* how) {
    return devices->in(devices->b(), {"ip", "link", "set", "veth0", how}).code == 0;
  }
};

// x.txt is in sync on both sides; the link goes down; the member deletes or
// renames x.txt while the owner rewrites it; the link comes back. Once a
// few rounds have settled both sides, the owner's edit stands on both
// sides (beside the renamed copy), and neither side recycled it.
TEST_P(OwnerEditsWhileTheLinkIsDown, TheOwnersEditStandsOnBothSides) {
  const MemberChange& change = GetParam();
  const std::string first = "the first version";
  const std::string edit = "the owner's edit, made while the link was down";
  put(owner_copy / "x.txt", first, 100);
  start_both();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(until([&] { return read(member_copy / "x.txt") == first; }, 60s, false)) << why();
  // Two rounds more: both sides have taken x.txt into what they agree on.
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t seen = last_round().first;
    ASSERT_TRUE(until([&] { return last_round().first > seen; }, 30s)) << why();
  }

  // The link goes down between two rounds (one under way would wait out
  // its timeout first), and the member's rounds fail from then on.
  const auto idle = [&] {
    const json::Value share = share_of(devices->b());
    const json::Value* peers = share.find("peers");
    if (peers == nullptr || peers->as_array() == nullptr || peers->as_array()->empty()) {
      return false;
    }
    const json::Value* active = peers->as_array()->front().find("active");
    return active != nullptr && active->as_bool() != nullptr && !*active->as_bool();
  };
  ASSERT_TRUE(until(idle, 30s, false)) << why();
  ASSERT_TRUE(link("down"));
  ASSERT_TRUE(until([&] { return !last_round().second.empty(); }, 120s)) << why();
  const std::uint64_t before = last_round().first;
  if (change.to != nullptr) {
    fs::rename(member_copy / "x.txt", member_copy / change.to);
  } else {
    fs::remove(member_copy / "x.txt");
  }
  put(owner_copy / "x.txt", edit, 30);
  ASSERT_TRUE(link("up"));

  // Three good rounds after the link came back.
  std::uint64_t seen = before;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(until(
        [&] {
          const auto [at, error] = last_round();
          return error.empty() && at > seen;
        },
        60s))
        << why();
    seen = last_round().first;
  }

  EXPECT_EQ(read(owner_copy / "x.txt"), edit);
  EXPECT_EQ(read(member_copy / "x.txt"), edit);
  if (change.to != nullptr) {
    EXPECT_EQ(read(owner_copy / change.to), first);
    EXPECT_EQ(read(member_copy / change.to), first);
  }
  for (const Device* d : {&devices->a(), &devices->b()}) {
    for (const fs::path& p : recycled(*d, "x.txt")) {
      EXPECT_NE(read(p), edit) << "side " << d->side << " recycled the edit: " << p;
    }
  }
  EXPECT_TRUE(same()) << differences();
}

INSTANTIATE_TEST_SUITE_P(MemberChanges, OwnerEditsWhileTheLinkIsDown,
                         ::testing::Values(MemberChange{"Deleted", nullptr},
                                           MemberChange{"Renamed", "y.txt"}),
                         [](const ::testing::TestParamInfo<MemberChange>& info) {
                           return std::string(info.param.what);
                         });

// How the member's round is cut short once the owner's new x.txt has
// landed: its watch killed, or its link cut until the round fails.
enum class Cut { Kill, Link };

void PrintTo(Cut c, std::ostream* os) { *os << (c == Cut::Kill ? "Kill" : "Link"); }

class ARoundCutShort : public SharedFolder, public ::testing::WithParamInterface<Cut> {
 protected:
  bool link(const char* how) {
    return devices->in(devices->b(), {"ip", "link", "set", "veth0", how}).code == 0;
  }
  // Slows what side b sends (its large file) to `rate`, or lets it go.
  bool slow(const char* rate) {
    const std::string how = rate == nullptr ? "tc qdisc del dev veth0 root"
                                            : "tc qdisc replace dev veth0 root tbf rate " +
                                                  std::string(rate) + " burst 256kb latency 500ms";
    return devices->in(devices->b(), {"/bin/sh", "-c", how}).code == 0;
  }
  // Whether the member's round with the owner is under way.
  bool in_round() {
    const json::Value share = share_of(devices->b());
    const json::Value* peers = share.find("peers");
    if (peers == nullptr || peers->as_array() == nullptr || peers->as_array()->empty()) {
      return false;
    }
    const json::Value* active = peers->as_array()->front().find("active");
    return active != nullptr && active->as_bool() != nullptr && *active->as_bool();
  }
  // Waits until the member has had `n` good rounds after `since`.
  ::testing::AssertionResult good_rounds(int n, std::uint64_t since) {
    std::uint64_t seen = since;
    for (int i = 0; i < n; ++i) {
      if (!until(
              [&] {
                const auto [at, error] = last_round();
                return error.empty() && at > seen;
              },
              90s)) {
        return ::testing::AssertionFailure() << why();
      }
      seen = last_round().first;
    }
    return ::testing::AssertionSuccess();
  }
};

// x.txt is in step on both sides; the link goes down; the owner rewrites
// x.txt and the member writes a large new file; the link comes back. The
// member's next round lands the owner's x.txt and goes on sending its large
// file, slowly, and is cut short right after x.txt landed. The owner then
// deletes x.txt. Once the member is back, the deletion stands on both
// sides: the member's copy of the owner's x.txt was never its own change.
TEST_P(ARoundCutShort, TheOwnersDeletionAfterwardsStandsOnBothSides) {
  const std::string first = "the first version";
  const std::string edit = "the owner's edit, made while the link was down";
  put(owner_copy / "x.txt", first, 100);
  start_both();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(until([&] { return read(member_copy / "x.txt") == first; }, 60s, false)) << why();
  ASSERT_TRUE(good_rounds(2, last_round().first));

  ASSERT_TRUE(link("down"));
  ASSERT_TRUE(until([&] { return !last_round().second.empty(); }, 120s)) << why();
  put(owner_copy / "x.txt", edit, 30);
  {
    // 24 MiB the owner fetches at 8 Mbit/s: some 25 s.
    std::mt19937_64 rng(92);
    std::string big(std::size_t{24} << 20, '\0');
    for (auto& c : big) c = static_cast<char>('a' + rng() % 26);
    put(member_copy / "large.bin", big, 100);
  }
  ASSERT_TRUE(slow("8mbit"));
  ASSERT_TRUE(link("up"));
  ASSERT_TRUE(until([&] { return read(member_copy / "x.txt") == edit; }, 120s, false)) << why();
  ASSERT_TRUE(in_round());
  if (GetParam() == Cut::Kill) {
    ASSERT_EQ(::kill(devices->b().pid(), SIGKILL), 0);
    ASSERT_TRUE(devices->stop(devices->b()));
  } else {
    ASSERT_TRUE(link("down"));
  }
  ASSERT_FALSE(fs::exists(owner_copy / "large.bin")) << "the round was not cut short";
  fs::remove(owner_copy / "x.txt");
  ASSERT_TRUE(slow(nullptr));
  const std::uint64_t before = last_round().first;
  if (GetParam() == Cut::Kill) {
    ASSERT_TRUE(devices->start(devices->b()));
  } else {
    // The round fails once its link has been silent past its time-out.
    ASSERT_TRUE(until([&] { return !in_round(); }, 150s, false)) << why();
    ASSERT_NE(last_round().second, "");
    ASSERT_TRUE(link("up"));
  }

  ASSERT_TRUE(good_rounds(3, before));
  EXPECT_FALSE(fs::exists(owner_copy / "x.txt")) << read(owner_copy / "x.txt");
  EXPECT_FALSE(fs::exists(member_copy / "x.txt")) << read(member_copy / "x.txt");
  EXPECT_TRUE(same_bytes(owner_copy / "large.bin", member_copy / "large.bin"));
  EXPECT_TRUE(conflict_copies(owner_copy).empty()) << differences();
  EXPECT_TRUE(same()) << differences();
  // The member recycled the owner's edit, as the owner deleted it; the
  // owner never took it back.
  const auto kept = recycled(devices->b(), "x.txt");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept.front()), edit);
}

INSTANTIATE_TEST_SUITE_P(Member, ARoundCutShort, ::testing::Values(Cut::Kill, Cut::Link),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                           return std::string(info.param == Cut::Kill ? "Killed" : "LinkCut");
                         });

}  // namespace
}  // namespace kestrin_cli::testing
