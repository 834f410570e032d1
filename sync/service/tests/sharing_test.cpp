// Sharing folders between two services in one process over 127.0.0.1:
// invitations and joins, access roles, leaving and ending, offers, keeping
// folders on a server; and a hostile inviter scripted in the test.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/file.h"
#include "sync/code/invitation.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"
#include "sync/service/store.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;
namespace code = kestrin_sync::code;
namespace base = kestrin::base;
namespace json = kestrin::json;
using namespace std::chrono_literals;

// A wall clock the test sets; rounds follow each other quickly.
class TestEnv : public Env {
 public:
  std::atomic<std::uint64_t> t{1'700'000'000};
  std::uint64_t wall_secs() override { return t.load(); }
  void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds) override {
    kick.wait(seen, 100ms);
  }
};

struct Side {
  TempDir data{"sh-data"};
  TempDir files{"sh-files"};
  std::shared_ptr<TestEnv> env = std::make_shared<TestEnv>();
  std::shared_ptr<SyncService> svc;

  void start(std::string name, std::optional<std::string> folders_root = std::nullopt) {
    Options o;
    o.port = 0;
    o.local_only = true;
    o.folders_root = std::move(folders_root);
    auto s =
        SyncService::start_with(data.path(), std::move(name), o, SyncService::Deps{env, nullptr});
    ASSERT_TRUE(s) << s.error().message();
    svc = *s;
  }
  ~Side() {
    if (svc) svc->shutdown();
  }
  Store store() {
    return svc->with_store([](const Store& s) { return s; });
  }
  std::string key_hex() const {
    return hex(base::ByteView(svc->public_key().data(), svc->public_key().size()));
  }
  Peer as_peer(std::string name) const {
    svc->ensure_listener();
    Peer p;
    p.id = svc->device_id();
    p.public_key = key_hex();
    p.name = std::move(name);
    p.paired_at = 1;
    p.v = kVersion;
    p.trusted = true;
    p.addrs = {net::SocketAddr::v4({127, 0, 0, 1}, svc->bound_port())};
    return p;
  }
};

void put(const fs::path& p, std::string_view text, int age = 100) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

std::string read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? std::string(base::as_text(*b)) : std::string("<none>");
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::string join_state(SyncService& s) {
  const json::Value st = s.status();
  const json::Value* j = st.find("join");
  if (j == nullptr || j->is_null()) return "";
  std::string out = *j->find("state")->as_string();
  if (const json::Value* e = j->find("error"); e != nullptr && !e->is_null()) {
    out += ": " + *e->as_string();
  }
  return out;
}

// The id of the first waiting join request, empty when none.
std::string pending_id(SyncService& s) {
  const json::Value st = s.status();
  const json::Array& p = *st.find("pending")->as_array();
  return p.empty() ? std::string() : *p[0].find("id")->as_string();
}

bool has_share(Side& side, const std::string& id) {
  const Store st = side.store();
  return std::any_of(st.shares.begin(), st.shares.end(),
                     [&](const Share& s) { return s.id == id; });
}

class Sharing : public ::testing::Test {
 protected:
  Side owner, member;

  void SetUp() override {
    owner.start("Owner PC");
    member.start("Member PC");
  }

  // Shares the owner's folder and joins it into `target`, the owner's user
  // saying yes. The invitation.
  InviteView share_and_join(const fs::path& target, std::optional<std::uint64_t> expires = {},
                            bool multi = false) {
    auto inv = owner.svc->share(owner.files.path().string(), expires, multi);
    EXPECT_TRUE(inv) << inv.error().message();
    if (!inv) return {};
    auto started = member.svc->join(std::string(inv->code.view()), target.string(), false);
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
    EXPECT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
    EXPECT_TRUE(wait_for([&] { return join_state(*member.svc) == "joined"; }))
        << join_state(*member.svc);
    return *inv;
  }
};

// ---- invitations and joins ------------------------------------------------------------

TEST_F(Sharing, AJoinByCodeAdmitsTheDeviceAndTheFilesArrive) {
  put(owner.files / "a.txt", "from the owner");
  const InviteView inv = share_and_join(member.files.path());

  // Both sides record the membership, and the owner is trusted here now.
  const Store os = owner.store();
  ASSERT_EQ(os.shares.size(), 1u);
  EXPECT_EQ(os.shares[0].peers, std::vector<std::string>{member.svc->device_id()});
  const Store ms = member.store();
  ASSERT_EQ(ms.shares.size(), 1u);
  EXPECT_EQ(ms.shares[0].id, inv.share);
  EXPECT_FALSE(ms.shares[0].owner);
  EXPECT_EQ(ms.shares[0].peers, std::vector<std::string>{owner.svc->device_id()});
  ASSERT_EQ(ms.peers.size(), 1u);
  EXPECT_EQ(ms.peers[0].public_key, owner.key_hex());
  EXPECT_TRUE(wait_for([&] { return read(member.files / "a.txt") == "from the owner"; }));

  // The single-use invitation is gone from the list and from invites.json;
  // a second device presenting it is refused.
  const json::Value st = owner.svc->status();
  EXPECT_TRUE(st.find("invites")->as_array()->empty());
  EXPECT_EQ(read(owner.data / "invites.json"), "[]");
  Side third;
  third.start("Third PC");
  ASSERT_TRUE(third.svc->join(std::string(inv.code.view()), (third.files / "x").string(), false));
  EXPECT_TRUE(wait_for([&] { return join_state(*third.svc).starts_with("failed"); }));
  EXPECT_TRUE(third.store().shares.empty());
}

TEST_F(Sharing, InvitationsExpireAndMultiUseOnesKeepAdmitting) {
  // A multi-use invitation admits two devices and counts them.
  auto inv = share_and_join(member.files.path(), std::nullopt, true);
  Side third;
  third.start("Third PC");
  ASSERT_TRUE(third.svc->join(std::string(inv.code.view()), third.files.path().string(), false));
  ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
  ASSERT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
  ASSERT_TRUE(wait_for([&] { return join_state(*third.svc) == "joined"; }))
      << join_state(*third.svc);
  const json::Value st = owner.svc->status();
  const json::Array& invites = *st.find("invites")->as_array();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(*invites[0].find("joined")->as_u64(), 2u);
  // The status shows no code to whoever did not make the invitation.
  EXPECT_EQ(*invites[0].find("code")->as_string(), "");
  EXPECT_EQ(*invites[0].find("qr_svg")->as_string(), "");
  EXPECT_EQ(*owner.svc->status(inv.id).find("invites")->as_array()->at(0).find("code")->as_string(),
            std::string(inv.code.view()));

  // invites.json is the user's alone, in a folder that is too.
  struct stat fst {};
  ASSERT_EQ(::stat((owner.data / "invites.json").c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(owner.data.path().c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0700u);

  // An invitation of 60 s: presented at its expiry, refused.
  auto timed = owner.svc->share(owner.files.path().string(), 60, true);
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->expires, std::optional<std::uint64_t>(owner.env->t.load() + 60));
  owner.env->t += 60;
  Side late;
  late.start("Late PC");
  ASSERT_TRUE(late.svc->join(std::string(timed->code.view()), late.files.path().string(), false));
  EXPECT_TRUE(wait_for([&] { return join_state(*late.svc).starts_with("failed"); }));
  EXPECT_TRUE(pending_id(*owner.svc).empty());
  // The next status drops it; the never-expiring one stays, also after a
  // restart.
  EXPECT_EQ(owner.svc->status().find("invites")->as_array()->size(), 1u);
  owner.svc->shutdown();
  owner.svc.reset();
  owner.start("Owner PC");
  const json::Value again = owner.svc->status();
  ASSERT_EQ(again.find("invites")->as_array()->size(), 1u);
  EXPECT_EQ(*again.find("invites")->as_array()->at(0).find("id")->as_string(), inv.id);
}

TEST_F(Sharing, ARefusalOrACancelledInvitationAdmitsNobody) {
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(inv);
  ASSERT_TRUE(member.svc->join(std::string(inv->code.view()), member.files.path().string(), false));
  ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
  ASSERT_TRUE(owner.svc->decide(pending_id(*owner.svc), false));
  ASSERT_TRUE(wait_for([&] { return join_state(*member.svc).starts_with("failed"); }));
  EXPECT_EQ(join_state(*member.svc), "failed: the other computer did not allow it");

  // Cancelled while the request waits: a yes no longer admits.
  ASSERT_TRUE(member.svc->join(std::string(inv->code.view()), member.files.path().string(), false));
  ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
  owner.svc->cancel_invite(inv->id);
  ASSERT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
  ASSERT_TRUE(wait_for([&] { return join_state(*member.svc).starts_with("failed"); }));
  EXPECT_TRUE(owner.store().shares[0].peers.empty());
  EXPECT_TRUE(member.store().shares.empty());
  EXPECT_FALSE(owner.svc->decide("000000000000", true));
}

TEST_F(Sharing, AKnownDeviceIdWithAnotherKeyIsNotAdmitted) {
  // The owner knows the member's id under another key.
  owner.svc->with_store([&](Store& s) {
    Peer p = member.as_peer("Impostor");
    p.public_key = std::string(64, 'a');
    p.trusted = false;
    s.peers.push_back(p);
  });
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(inv);
  ASSERT_TRUE(member.svc->join(std::string(inv->code.view()), member.files.path().string(), false));
  ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
  ASSERT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
  ASSERT_TRUE(wait_for([&] { return join_state(*member.svc).starts_with("failed"); }));
  const Store os = owner.store();
  EXPECT_TRUE(os.shares[0].peers.empty());
  ASSERT_EQ(os.peers.size(), 1u);
  EXPECT_FALSE(os.peers[0].trusted);
  EXPECT_EQ(os.peers[0].public_key, std::string(64, 'a'));
}

TEST_F(Sharing, PlacingWaitsForAChoiceWhenTheFolderHoldsFiles) {
  put(member.files / "Photos" / "mine.txt", "already here");
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, true);
  ASSERT_TRUE(inv);
  const fs::path target = member.files / "Photos";
  ASSERT_TRUE(member.svc->join(std::string(inv->code.view()), target.string(), false));
  ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
  // The owner's request and the joining side show the same check code.
  const std::string check =
      *owner.svc->status().find("pending")->as_array()->at(0).find("check")->as_string();
  EXPECT_EQ(*member.svc->status().find("join")->find("check")->as_string(), check);
  ASSERT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
  ASSERT_TRUE(wait_for([&] { return join_state(*member.svc) == "choose"; }));
  EXPECT_EQ(*member.svc->status().find("join")->find("existing")->as_u64(), 1u);
  // A second join meanwhile is refused.
  auto second = member.svc->join(std::string(inv->code.view()), "", false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a join is already in progress");

  auto bad = member.svc->resolve_join("maybe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown choice");
  EXPECT_EQ(join_state(*member.svc), "failed: unknown choice");
  EXPECT_EQ(member.svc->resolve_join("new").error().message(), "nothing to choose");

  // Again, this time into a new folder beside it.
  ASSERT_TRUE(member.svc->join(std::string(inv->code.view()), target.string(), false));
  ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
  ASSERT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
  ASSERT_TRUE(wait_for([&] { return join_state(*member.svc) == "choose"; }));
  ASSERT_TRUE(member.svc->resolve_join("new"));
  EXPECT_EQ(join_state(*member.svc), "joined");
  EXPECT_EQ(member.store().shares.at(0).folder, (member.files / "Photos (2)").string());
  EXPECT_EQ(read(target / "mine.txt"), "already here");
  // The owner counted the device once.
  EXPECT_EQ(owner.store().shares[0].peers.size(), 1u);
}

TEST(FolderName, MakesNamesSafeOnEveryFileSystem) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Photos: 2024?", "Photos 2024"},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"COM10", "COM10"},
      {"...", "Shared folder"},
      {"<>|", "Shared folder"},
      {"  trip.  ", "trip"},
      {std::string(200, 'x'), std::string(80, 'x')},
      {"a\x01"
       "b",
       "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_name(c.in), c.out) << c.in;
  EXPECT_TRUE(same_folder("/Home/Ünï/", "/home/ünï"));
  EXPECT_FALSE(same_folder("/home/a", "/home/a/b"));
}

// ---- a hostile inviter ----------------------------------------------------------------

// Listens on 127.0.0.1, admits one invite session for `inv` and answers its
// join with `accepted` naming `share`.
class HostileInviter {
 public:
  HostileInviter(const std::string& share) : share_(share) {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    socklen_t len = sizeof in;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&in), &len);
    auto keys = net::generate_keypair();
    keys_ = *keys;
    inv_.addrs = {net::SocketAddr::v4({127, 0, 0, 1}, ntohs(in.sin_port))};
    inv_.id = {1, 2, 3, 4};
    for (std::size_t i = 0; i < 10; ++i) inv_.secret[i] = static_cast<std::uint8_t>(i);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileInviter() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string code() const { return std::string(inv_.to_code().view()); }
  std::atomic<bool> answered{false};

 private:
  void serve() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    net::Stream stream(std::move(c));
    auto hello = net::accept_hello(stream);
    if (!hello) return;
    net::Psk key = inv_.key();
    auto ch =
        net::accept(std::move(stream), keys_.private_key, net::kSessionInvite, hello->body, &key);
    if (!ch) return;
    auto j = recv(*ch);
    if (!j || !j->holds<msg::Join>()) return;
    // Set first: the joining side may fail before this thread runs on.
    answered = true;
    (void)send(*ch, Msg(msg::Accepted{share_, "Taken", "Inviter"}));
  }
  std::string share_;
  base::UniqueFd fd_;
  net::KeyPair keys_;
  code::Invitation inv_;
  std::thread thread_;
};

TEST(HostileInviter, ANamedShareThatIsNoFreshIdIsRefusedWithNothingWritten) {
  Side victim;
  victim.start("Victim PC");
  // A folder this device owns.
  auto mine = victim.svc->share(victim.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(mine);
  const std::string before = read(victim.data / "sync.json");
  const auto names = victim.data.names();
  const bool outside = fs::exists(victim.data.path().parent_path() / "x");
  const std::string cases[] = {"../x", "../../x", mine->share, "0123456789ABCDEF", ""};
  for (const std::string& named : cases) {
    HostileInviter inviter(named);
    TempDir target("sh-target");
    ASSERT_TRUE(victim.svc->join(inviter.code(), (target / "in").string(), false));
    ASSERT_TRUE(wait_for([&] { return join_state(*victim.svc).starts_with("failed"); }))
        << named << " " << join_state(*victim.svc);
    EXPECT_TRUE(inviter.answered) << named;
    EXPECT_EQ(read(victim.data / "sync.json"), before) << named;
    EXPECT_FALSE(fs::exists(target / "in")) << named;
    EXPECT_FALSE(fs::exists(victim.data / "x")) << named;
    EXPECT_EQ(fs::exists(victim.data.path().parent_path() / "x"), outside) << named;
    EXPECT_EQ(victim.data.names().size(), names.size()) << named;
    const Store st = victim.store();
    EXPECT_TRUE(st.peers.empty()) << named;
    ASSERT_EQ(st.shares.size(), 1u) << named;
    EXPECT_TRUE(st.shares[0].owner) << named;
    EXPECT_EQ(st.shares[0].folder, victim.files.path().string()) << named;
  }
}

// ---- access roles -----------------------------------------------------------------------

TEST_F(Sharing, RolesAndExpiriesActOnTheNextRound) {
  put(owner.files / "doc.txt", "v1");
  const InviteView inv = share_and_join(member.files.path());
  const std::string me = member.svc->device_id();
  ASSERT_TRUE(wait_for([&] { return read(member.files / "doc.txt") == "v1"; }));

  const std::string other = owner.svc->device_id();
  const struct {
    std::string share, device, text;
    Role role;
  } refused[] = {
      {"ffffffffffffffff", me, "no such shared folder", Role::Read},
      {inv.share, other, "that device is not in this shared folder", Role::Read},
  };
  for (const auto& c : refused) {
    auto r = owner.svc->set_access(c.share, c.device, c.role, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(member.svc->set_access(inv.share, me, Role::Read, std::nullopt).error().message(),
            "only the computer that shared the folder sets access");

  // Read only: the member's edit is set aside as a conflict copy and the
  // owner's version comes back.
  ASSERT_TRUE(owner.svc->set_access(inv.share, me, Role::Read, std::nullopt));
  ASSERT_TRUE(wait_for([&] {
    const Store st = member.store();
    return st.shares[0].my_access == std::optional<Access>(Access{Role::Read, std::nullopt});
  }));
  put(member.files / "doc.txt", "member edit", 10);
  auto copies = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(member.files.path())) {
      if (e.path().filename().string().find("read-only") != std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return copies() == 1 && read(member.files / "doc.txt") == "v1"; }))
      << read(member.files / "doc.txt");
  EXPECT_EQ(read(owner.files / "doc.txt"), "v1");

  // Write again, with no expiry: no entry is kept.
  ASSERT_TRUE(owner.svc->set_access(inv.share, me, Role::Write, std::nullopt));
  EXPECT_TRUE(owner.store().shares[0].access.empty());
  // Expiring access: answered "expired" once the clock passes it.
  const std::uint64_t t = owner.env->t.load();
  ASSERT_TRUE(owner.svc->set_access(inv.share, me, Role::Write, t + 10));
  EXPECT_EQ(owner.svc->access_reason(inv.share, member.svc->public_key()), std::nullopt);
  owner.env->t = t + 10;
  EXPECT_EQ(owner.svc->access_reason(inv.share, member.svc->public_key()),
            std::optional<std::string>("expired"));
  // Role none: "no_access" before and after its expiry.
  ASSERT_TRUE(owner.svc->set_access(inv.share, me, Role::None, t + 100));
  EXPECT_EQ(owner.svc->access_reason(inv.share, member.svc->public_key()),
            std::optional<std::string>("no_access"));
  owner.env->t = t + 200;
  EXPECT_EQ(owner.svc->access_reason(inv.share, member.svc->public_key()),
            std::optional<std::string>("no_access"));
  ASSERT_TRUE(wait_for([&] {
    auto a = member.store().shares[0].my_access;
    return a && a->role == Role::None;
  }));

  // Revoked: out of the folder, still paired; the next round is ended.
  ASSERT_TRUE(owner.svc->revoke(inv.share, me));
  const Store os = owner.store();
  EXPECT_TRUE(os.shares[0].peers.empty());
  EXPECT_EQ(os.shares[0].revoked, std::vector<std::string>{me});
  EXPECT_EQ(os.peers.size(), 1u);
  EXPECT_EQ(owner.svc->revoke(inv.share, me).error().message(),
            "that device is not in this shared folder");
  ASSERT_TRUE(wait_for([&] { return member.store().shares[0].ended.has_value(); }));
  EXPECT_EQ(member.store().shares[0].ended, std::optional<std::string>("revoked"));
}

// ---- leaving and ending ---------------------------------------------------------------

TEST_F(Sharing, AMemberLeavesAndTheOwnerIsTold) {
  const InviteView inv = share_and_join(member.files.path());
  std::vector<Event> events;
  std::mutex mu;
  member.svc->set_notifier([&](Event e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  });
  ASSERT_TRUE(member.svc->remove(inv.share));
  EXPECT_TRUE(member.store().shares.empty());
  // The notice reaches the owner (the offers pass runs on the kick), which
  // takes the device off the folder; the member then drops the notice.
  ASSERT_TRUE(wait_for([&] { return owner.store().shares[0].peers.empty(); }));
  ASSERT_TRUE(wait_for([&] { return member.store().leaving.empty(); }));
  // The member's files stay.
  EXPECT_TRUE(fs::exists(member.files.path()));

  // The owner ends the folder for good: a member asking later is told.
  ASSERT_TRUE(owner.svc->delete_share(inv.share, true, false));
  EXPECT_EQ(owner.svc->end_reason(inv.share, member.svc->public_key()),
            std::optional<std::string>("removed"));
  // 90 days on the tombstone still answers; a second later it is gone.
  const std::uint64_t at = owner.store().ended.at(0).at;
  owner.env->t = at + 7'776'000;
  EXPECT_EQ(owner.svc->end_reason(inv.share, member.svc->public_key()),
            std::optional<std::string>("removed"));
  owner.env->t = at + 7'776'001;
  EXPECT_EQ(owner.svc->end_reason(inv.share, member.svc->public_key()), std::nullopt);
  EXPECT_EQ(owner.svc->delete_share(inv.share, false, true).error().message(),
            "no such shared folder");
}

TEST_F(Sharing, AnEndedShareIsRecordedOnceWithItsReason) {
  const InviteView inv = share_and_join(member.files.path());
  std::vector<Event> events;
  std::mutex mu;
  member.svc->set_notifier([&](Event e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  });
  ASSERT_TRUE(owner.svc->delete_share(inv.share, false, false));
  ASSERT_TRUE(wait_for([&] { return member.store().shares[0].ended.has_value(); }));
  EXPECT_EQ(member.store().shares[0].ended, std::optional<std::string>("stopped"));
  member.svc->owner_ended(inv.share, "removed");
  EXPECT_EQ(member.store().shares[0].ended, std::optional<std::string>("stopped"));
  // The event follows the saved reason from the ending thread.
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(mu);
    return !events.empty();
  }));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ShareEnded>(events[0]).reason, "stopped");
  // A member share that has ended leaves without a notice.
  ASSERT_TRUE(member.svc->remove(inv.share));
  EXPECT_TRUE(member.store().leaving.empty());
}

// ---- offers and trusted joins ---------------------------------------------------------

TEST_F(Sharing, TrustedDevicesSeeOffersAndJoinThem) {
  put(owner.files / "one.txt", "1");
  owner.svc->with_store([&](Store& s) { s.peers.push_back(member.as_peer("Member PC")); });
  member.svc->with_store([&](Store& s) {
    Peer p = owner.as_peer("Owner PC");
    s.peers.push_back(p);
  });
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(inv);
  member.svc->kick_rounds();
  ASSERT_TRUE(wait_for([&] { return !member.svc->status().find("offered")->as_array()->empty(); }));
  const json::Value offer = member.svc->status().find("offered")->as_array()->at(0);
  EXPECT_EQ(*offer.find("share")->as_string(), inv->share);
  EXPECT_EQ(*offer.find("files")->as_u64(), 1u);
  EXPECT_FALSE(*offer.find("joined")->as_bool());

  ASSERT_TRUE(member.svc->join_offer(owner.svc->device_id(), inv->share,
                                     member.files.path().string(), false));
  ASSERT_TRUE(wait_for([&] { return join_state(*member.svc) == "joined"; }))
      << join_state(*member.svc);
  EXPECT_TRUE(wait_for([&] { return read(member.files / "one.txt") == "1"; }));
  EXPECT_EQ(member.svc->join_offer(owner.svc->device_id(), inv->share, "", false).error().message(),
            "this folder is already shared here");

  // Revoked: no longer offered, and a trusted join is refused.
  ASSERT_TRUE(owner.svc->revoke(inv->share, member.svc->device_id()));
  ASSERT_TRUE(wait_for([&] { return member.store().shares[0].ended.has_value(); }));
  ASSERT_TRUE(member.svc->remove(inv->share));
  TempDir again("sh-again");
  ASSERT_TRUE(
      member.svc->join_offer(owner.svc->device_id(), inv->share, again.path().string(), false));
  ASSERT_TRUE(wait_for([&] { return join_state(*member.svc).starts_with("failed"); }));
  EXPECT_EQ(join_state(*member.svc), "failed: the other computer no longer offers this folder");
  EXPECT_FALSE(has_share(member, inv->share));
}

// One trusted session from `from`'s key to `to`'s listener: the answer to
// `hello`, or none when the session ended without one.
std::optional<Msg> ask(Side& from, Side& to, msg::Hello hello) {
  to.svc->ensure_listener();
  const std::vector<net::SocketAddr> addrs{
      net::SocketAddr::v4({127, 0, 0, 1}, to.svc->bound_port())};
  auto stream = net::dial(addrs);
  if (!stream) return std::nullopt;
  static constexpr std::string_view kBody = "session";
  auto ch = net::connect(std::move(*stream), from.svc->private_key(), net::kSessionTrusted,
                         base::as_bytes(kBody), nullptr);
  if (!ch) return std::nullopt;
  if (!send(*ch, Msg(std::move(hello)))) return std::nullopt;
  auto answer = recv(*ch);
  if (!answer) return std::nullopt;
  return *answer;
}

TEST_F(Sharing, TrustedSessionsAnswerOnlyTrustedDevicesOfTheFolder) {
  // The owner has three folders: offered, not offered, and one the asking
  // device was taken out of.
  std::vector<std::string> ids;
  for (const char* name : {"open", "private", "revoked"}) {
    fs::create_directories(owner.files / name);
    auto inv = owner.svc->share((owner.files / name).string(), std::nullopt, false);
    ASSERT_TRUE(inv);
    ids.push_back(inv->share);
  }
  const std::string me = member.svc->device_id();
  owner.svc->with_store([&](Store& s) {
    s.shares[1].offer = false;
    s.shares[2].revoked = {me};
  });
  msg::Hello offers;
  offers.v = kVersion;
  offers.offers = true;
  msg::Hello join;
  join.v = kVersion;
  join.join = true;
  msg::Hello leave;
  leave.v = kVersion;
  leave.leave = false;

  // Not paired: no offers at all, no join, and a leave changes nothing.
  EXPECT_EQ(ask(member, owner, offers), std::nullopt);
  join.share = ids[0];
  EXPECT_TRUE(ask(member, owner, join)->holds<msg::Refused>());
  EXPECT_TRUE(owner.store().shares[0].peers.empty());

  // Paired but not trusted: the same.
  Peer p = member.as_peer("Member PC");
  p.trusted = false;
  owner.svc->with_store([&](Store& s) {
    s.peers.push_back(p);
    s.shares[0].peers = {me};
  });
  EXPECT_EQ(ask(member, owner, offers), std::nullopt);
  leave.share = ids[0];
  EXPECT_TRUE(ask(member, owner, leave)->holds<msg::Left>());
  EXPECT_EQ(owner.store().shares[0].peers, std::vector<std::string>{me});

  // Trusted: only the offered folder, marked as joined already.
  owner.svc->with_store([&](Store& s) { s.peers[0].trusted = true; });
  auto got = ask(member, owner, offers);
  ASSERT_TRUE(got && got->holds<msg::Offers>());
  const auto& list = got->get_if<msg::Offers>()->list;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, ids[0]);
  EXPECT_TRUE(list[0].member);
  EXPECT_TRUE(got->get_if<msg::Offers>()->presence.has_value());
  for (int i : {1, 2}) {
    join.share = ids[static_cast<std::size_t>(i)];
    EXPECT_TRUE(ask(member, owner, join)->holds<msg::Refused>()) << i;
  }
  // A trusted member leaves; a second notice is acknowledged unchanged.
  EXPECT_TRUE(ask(member, owner, leave)->holds<msg::Left>());
  EXPECT_TRUE(owner.store().shares[0].peers.empty());
  EXPECT_TRUE(ask(member, owner, leave)->holds<msg::Left>());
  // A leave for a folder not owned here is refused.
  leave.share = "ffffffffffffffff";
  EXPECT_TRUE(ask(member, owner, leave)->holds<msg::Refused>());
}

TEST_F(Sharing, JoinedFoldersGoUnderDataInTheHomeFolder) {
  TempDir home("sh-home");
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  struct Restore {
    std::string home;
    bool had;
    ~Restore() {
      if (had) {
        ::setenv("HOME", home.c_str(), 1);
      } else {
        ::unsetenv("HOME");
      }
    }
  } restore{saved, old_home != nullptr};
  fs::create_directories(owner.files / "A" / "Trip: 2024");
  fs::create_directories(owner.files / "B" / "Trip: 2024");
  for (const char* sub : {"A", "B"}) {
    auto inv = owner.svc->share((owner.files / sub / "Trip: 2024").string(), std::nullopt, false);
    ASSERT_TRUE(inv);
    ASSERT_TRUE(member.svc->join(std::string(inv->code.view()), "  ", false));
    ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
    ASSERT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
    ASSERT_TRUE(wait_for([&] { return join_state(*member.svc) == "joined"; }))
        << join_state(*member.svc);
  }
  const Store st = member.store();
  ASSERT_EQ(st.shares.size(), 2u);
  EXPECT_EQ(st.shares[0].folder, (home / "Data" / "Trip 2024").string());
  EXPECT_EQ(st.shares[1].folder, (home / "Data" / "Trip 2024 (2)").string());
  // A folder that is a shared folder already, or not absolute, is refused.
  EXPECT_EQ(member.svc->join("x", st.shares[0].folder, false).error().message(),
            "this code is not valid");
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(inv);
  EXPECT_EQ(member.svc->join(std::string(inv->code.view()), st.shares[0].folder + "/", false)
                .error()
                .message(),
            "this folder is already shared");
  EXPECT_EQ(member.svc->join(std::string(inv->code.view()), "rel/dir", false).error().message(),
            "choose a folder");
}

TEST_F(Sharing, ReplaceMovesTheFolderAsideAndCancelJoinsNothing) {
  put(member.files / "Photos" / "mine.txt", "already here");
  put(owner.files / "a.txt", "from the owner");
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, true);
  ASSERT_TRUE(inv);
  const fs::path target = member.files / "Photos";
  auto reach_choice = [&] {
    ASSERT_TRUE(member.svc->join(std::string(inv->code.view()), target.string(), false));
    ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
    ASSERT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
    ASSERT_TRUE(wait_for([&] { return join_state(*member.svc) == "choose"; }));
  };

  // Cancelled: the join fails, nothing is recorded here, the folder is untouched.
  reach_choice();
  auto cancelled = member.svc->resolve_join("cancel");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "cancelled");
  EXPECT_EQ(join_state(*member.svc), "failed: cancelled");
  EXPECT_EQ(member.svc->resolve_join("replace").error().message(), "nothing to choose");
  EXPECT_TRUE(member.store().shares.empty());
  EXPECT_EQ(read(target / "mine.txt"), "already here");

  // Replaced: the old contents move to a sibling, the joined folder starts
  // empty and receives the owner's files.
  reach_choice();
  ASSERT_TRUE(member.svc->resolve_join("replace"));
  EXPECT_EQ(join_state(*member.svc), "joined");
  ASSERT_EQ(member.store().shares.size(), 1u);
  EXPECT_EQ(member.store().shares[0].folder, target.string());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(member.files.path())) {
    if (e.path().filename().string().starts_with("Photos (before Kestrin ")) aside.push_back(e);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0] / "mine.txt"), "already here");
  EXPECT_FALSE(fs::exists(target / "mine.txt"));
  EXPECT_TRUE(wait_for([&] { return read(target / "a.txt") == "from the owner"; }));
}

TEST_F(Sharing, HeldFoldersAreAnsweredWithTheirReasonUntilReleased) {
  share_and_join(member.files.path());
  const Share os = owner.store().shares.at(0);
  // Only the exact folder text holds a share; other paths are ignored.
  EXPECT_EQ(owner.svc->hold_folders({{os.folder + "/", "no_read"}, {"/elsewhere", "no_read"}}), 0u);
  EXPECT_EQ(owner.svc->held_reason(os.id), std::nullopt);
  EXPECT_EQ(owner.svc->hold_folders({{os.folder, "no_read"}}), 1u);
  EXPECT_EQ(owner.svc->held_reason(os.id), std::optional<std::string>("no_read"));
  // The map is replaced whole: a new reason replaces the old one, and an
  // empty map releases the share; the release rescans, so a file written
  // meanwhile reaches the member.
  EXPECT_EQ(owner.svc->hold_folders({{os.folder, "no_write"}}), 1u);
  EXPECT_EQ(owner.svc->held_reason(os.id), std::optional<std::string>("no_write"));
  // A round that began before the hold may still be running: let it end.
  std::this_thread::sleep_for(1s);
  put(owner.files / "late.txt", "after the hold");
  (void)owner.svc->sync_now();
  // While held, the member's rounds wait instead of taking the new file.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read(member.files / "late.txt"), "<none>");
  EXPECT_EQ(owner.svc->hold_folders({}), 0u);
  EXPECT_EQ(owner.svc->held_reason(os.id), std::nullopt);
  EXPECT_TRUE(wait_for([&] { return read(member.files / "late.txt") == "after the hold"; }));
}

// ---- keeping folders on a server --------------------------------------------------------

TEST(KeepOnServer, AServerCreatesAFolderForAnAdministratorAndRetiresIt) {
  TempDir root("sh-root");
  Side server, laptop;
  server.start("Server", root.path().string());
  laptop.start("Laptop");
  Peer admin = laptop.as_peer("Laptop");
  admin.admin = true;
  server.svc->with_store([&](Store& s) { s.peers.push_back(admin); });
  Peer srv = server.as_peer("Server");
  srv.kind = "server";
  laptop.svc->with_store([&](Store& s) { s.peers.push_back(srv); });
  put(laptop.files / "Music" / "song.txt", "la");
  const std::string folder = (laptop.files / "Music").string();

  auto kept = laptop.svc->keep_on_server(server.svc->device_id(), folder);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_TRUE(wait_for([&] { return join_state(*laptop.svc) == "joined"; }))
      << join_state(*laptop.svc);
  EXPECT_TRUE(wait_for([&] { return read(root / "Music" / "song.txt") == "la"; }));
  EXPECT_TRUE(laptop.svc->kept_on(folder, server.svc->device_id()));
  // Asked again: the same share, no new folder.
  auto again = laptop.svc->keep_on_server(server.svc->device_id(), folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *kept);

  // The laptop leaves: the folder was made for it, so the server moves it
  // into its recycle area and remembers the share as stopped.
  ASSERT_TRUE(laptop.svc->remove(*kept));
  ASSERT_TRUE(wait_for([&] { return !has_share(server, *kept); }));
  EXPECT_FALSE(fs::exists(root / "Music"));
  ASSERT_TRUE(fs::exists(root / "#recycle"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "#recycle"), fs::directory_iterator{}), 1);
  EXPECT_EQ(server.svc->end_reason(*kept, laptop.svc->public_key()),
            std::optional<std::string>("stopped"));
  // The laptop's folder stays, and is left alone by automatic keeping.
  EXPECT_EQ(read(laptop.files / "Music" / "song.txt"), "la");
  EXPECT_EQ(laptop.store().auto_skip, std::vector<std::string>{folder});
}

TEST(KeepOnServer, ADeviceThatIsNoAdministratorIsRefused) {
  TempDir root("sh-root");
  Side server, laptop;
  server.start("Server", root.path().string());
  laptop.start("Laptop");
  server.svc->with_store([&](Store& s) { s.peers.push_back(laptop.as_peer("Laptop")); });
  Peer srv = server.as_peer("Server");
  srv.kind = "server";
  laptop.svc->with_store([&](Store& s) { s.peers.push_back(srv); });
  fs::create_directories(laptop.files / "Docs");
  auto kept = laptop.svc->keep_on_server(server.svc->device_id(), (laptop.files / "Docs").string());
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(),
            "the server did not accept the folder (this device may not add folders there)");
  EXPECT_TRUE(server.store().shares.empty());
  EXPECT_EQ(laptop.svc->keep_on_server("0000000000000000", (laptop.files / "Docs").string())
                .error()
                .message(),
            "not a paired Kestrin Server");
  EXPECT_EQ(server.svc->server_remove("0000000000000000").error().message(), "no such folder");
}

// A server and a laptop that trust each other, the laptop an administrator.
struct ServerPair {
  TempDir root{"sh-root"};
  Side server, laptop;
  ServerPair() {
    server.start("Server", root.path().string());
    laptop.start("Laptop");
    Peer admin = laptop.as_peer("Laptop");
    admin.admin = true;
    server.svc->with_store([&](Store& s) { s.peers.push_back(admin); });
    Peer srv = server.as_peer("Server");
    srv.kind = "server";
    laptop.svc->with_store([&](Store& s) { s.peers.push_back(srv); });
  }
};

TEST(KeepOnServer, TheAutomaticPassKeepsFoldersButNotSkippedOnes) {
  ServerPair p;
  const std::string sid = p.server.svc->device_id();
  EXPECT_EQ(p.laptop.svc->set_auto_keep("0000000000000000").error().message(),
            "not a paired Kestrin Server");
  EXPECT_EQ(p.laptop.store().auto_keep, std::nullopt);

  put(p.laptop.files / "Music" / "song.txt", "la");
  put(p.laptop.files / "Skipped" / "x.txt", "x");
  const std::string music = (p.laptop.files / "Music").string();
  const std::string skipped = (p.laptop.files / "Skipped").string();
  p.laptop.svc->with_store([&](Store& s) { s.auto_skip.push_back(skipped); });
  // Without a chosen server the pass does nothing.
  p.laptop.svc->auto_keep_tick({music});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.server.store().shares.empty());

  ASSERT_TRUE(p.laptop.svc->set_auto_keep(sid));
  EXPECT_EQ(p.laptop.store().auto_keep, std::optional<std::string>(sid));
  p.laptop.svc->auto_keep_tick({skipped, music});
  ASSERT_TRUE(wait_for([&] { return p.laptop.svc->kept_on(music, sid); }));
  EXPECT_TRUE(wait_for([&] { return read(p.root / "Music" / "song.txt") == "la"; }));
  // Let the pass finish, then run it again: nothing new, the skipped folder
  // still left alone.
  ASSERT_TRUE(wait_for([&] { return join_state(*p.laptop.svc) == "joined"; }));
  std::this_thread::sleep_for(300ms);
  p.laptop.svc->auto_keep_tick({skipped, music});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(p.laptop.svc->kept_on(skipped, sid));
  EXPECT_EQ(p.server.store().shares.size(), 1u);
  EXPECT_EQ(p.laptop.store().shares.size(), 1u);
  EXPECT_FALSE(fs::exists(p.root / "Skipped"));
}

TEST(KeepOnServer, AnAlreadySharedFolderIsKeptUnderItsOwnId) {
  ServerPair p;
  const std::string sid = p.server.svc->device_id();
  put(p.laptop.files / "song.txt", "la");
  auto inv = p.laptop.svc->share(p.laptop.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(inv) << inv.error().message();
  auto kept = p.laptop.svc->keep_on_server(sid, p.laptop.files.path().string());
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, inv->share);
  ASSERT_TRUE(wait_for([&] { return has_share(p.server, inv->share); }));
  EXPECT_TRUE(wait_for([&] { return p.laptop.svc->kept_on(p.laptop.files.path().string(), sid); }));
  const Store ss = p.server.store();
  ASSERT_EQ(ss.shares.size(), 1u);
  EXPECT_FALSE(ss.shares[0].owner);
  EXPECT_TRUE(wait_for(
      [&] { return read(fs::path(p.server.store().shares[0].folder) / "song.txt") == "la"; }));
}

TEST(KeepOnServer, RemovingAKeptFolderByHandNeedsAnUnusedFolder) {
  TempDir root("sh-root");
  Side server, plain;
  server.start("Server", root.path().string());
  plain.start("Plain");
  auto add = [](Side& side, const std::string& id, const fs::path& folder,
                std::optional<std::string> ended, std::vector<std::string> peers, bool nas) {
    fs::create_directories(folder);
    put(folder / "f.txt", "kept");
    Share s;
    s.id = id;
    s.name = folder.filename().string();
    s.folder = folder.string();
    s.owner = true;
    s.ended = std::move(ended);
    s.peers = std::move(peers);
    s.nas = nas;
    side.svc->with_store([&](Store& st) { st.shares.push_back(s); });
  };
  struct Case {
    std::string id;
    std::optional<std::string> ended;
    std::vector<std::string> peers;
    bool nas;
    std::string error;
  } cases[] = {
      {"1000000000000001", std::nullopt, {}, false, "only a folder no device uses can be removed"},
      {"1000000000000002",
       "left",
       {"2000000000000000"},
       false,
       "only a folder no device uses can be removed"},
      {"1000000000000003",
       "left",
       {},
       true,
       "a NAS folder is never moved: stop sharing it instead"},
  };
  for (const auto& c : cases) {
    add(server, c.id, root / ("F" + c.id), c.ended, c.peers, c.nas);
    auto r = server.svc->server_remove(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.error) << c.id;
    EXPECT_EQ(read(root / ("F" + c.id) / "f.txt"), "kept") << c.id;
    EXPECT_TRUE(has_share(server, c.id)) << c.id;
  }
  // Not in server mode: refused even for a folder no device uses.
  add(plain, "1000000000000004", plain.files / "Old", "left", {}, false);
  EXPECT_EQ(plain.svc->server_remove("1000000000000004").error().message(),
            "only a folder no device uses can be removed");
  EXPECT_EQ(read(plain.files / "Old" / "f.txt"), "kept");

  // Two "left" folders of the same name in the same second, one deleted by
  // hand: both are retired, the existing one moved into the recycle area.
  add(server, "1000000000000005", root / "Old", "left", {}, false);
  add(server, "1000000000000006", root / "Gone" / "Old", "left", {}, false);
  fs::remove_all(root / "Gone" / "Old");
  add(server, "1000000000000007", root / "Again" / "Old", "left", {}, false);
  ASSERT_TRUE(server.svc->server_remove("1000000000000005"));
  ASSERT_TRUE(server.svc->server_remove("1000000000000006"));
  ASSERT_TRUE(server.svc->server_remove("1000000000000007"));
  EXPECT_FALSE(fs::exists(root / "Old"));
  EXPECT_FALSE(fs::exists(root / "Again" / "Old"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "#recycle")) {
    names.push_back(e.path().filename().string());
    EXPECT_EQ(read(e.path() / "f.txt"), "kept");
  }
  std::sort(names.begin(), names.end());
  const std::string stem = "Old " + std::to_string(server.env->t.load());
  EXPECT_EQ(names, (std::vector<std::string>{stem, stem + " (2)"}));
  const Store st = server.store();
  for (const char* id : {"1000000000000005", "1000000000000006", "1000000000000007"}) {
    EXPECT_FALSE(has_share(server, id)) << id;
    EXPECT_EQ(std::count_if(st.ended.begin(), st.ended.end(),
                            [&](const Tombstone& t) { return t.share == id && !t.remove; }),
              1)
        << id;
  }
  EXPECT_EQ(server.svc->server_remove("1000000000000005").error().message(), "no such folder");
}

}  // namespace
