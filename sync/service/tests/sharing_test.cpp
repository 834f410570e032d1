// Sharing folders between two services in one process over 127.0.0.1:
// invitations and joins, access roles, leaving and ending.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/code/invitation.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"
#include "sync/service/store.h"
#include "sync/service/tests/sharing_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using namespace kestrin_sync::service::sharing_fixture;
namespace code = kestrin_sync::code;
using sharing_fixture::Sharing;
using namespace std::chrono_literals;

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

// The state a share keeps on either side (its index, base, root record,
// search database and logs) names the folder's files: however open the
// file-creation mask, its folders are 0700 and its files 0600.
TEST_F(Sharing, TheStateOfAShareIsTheUsersAloneWhateverTheMask) {
  struct Mask {
    mode_t was = ::umask(0);
    ~Mask() { ::umask(was); }
  } open_mask;
  put(owner.files / "docs" / "a.txt", "words in a file");
  share_and_join(member.files.path());
  ASSERT_TRUE(wait_for([&] { return read(member.files / "docs" / "a.txt") == "words in a file"; }));
  const std::string share_id = owner.store().shares.at(0).id;
  auto state_of = [&](Side& side) { return side.data / "shares" / share_id; };
  ASSERT_TRUE(wait_for([&] {
    for (Side* side : {&owner, &member}) {
      const Side& other = side == &owner ? member : owner;
      const std::string base = "base-" + other.svc->device_id() + ".json";
      for (const std::string& name :
           {std::string("local.json"), std::string("root.json"), std::string("search.db"), base}) {
        if (!fs::exists(state_of(*side) / name)) return false;
      }
    }
    return true;
  }));
  owner.svc->shutdown();
  member.svc->shutdown();

  for (Side* side : {&owner, &member}) {
    std::vector<fs::path> folders{side->data / "shares"};
    std::size_t files = 0;
    while (!folders.empty()) {
      const fs::path dir = folders.back();
      folders.pop_back();
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
      for (const auto& e : fs::directory_iterator(dir)) {
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
        if (S_ISDIR(st.st_mode)) {
          folders.push_back(e.path());
        } else {
          ++files;
          EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
        }
      }
    }
    EXPECT_GE(files, 4u);
  }
}

// A watching program hears of the join on both sides, one line each.
TEST_F(Sharing, AJoinIsSaidOnBothSides) {
  std::mutex mu;
  std::vector<std::string> lines;
  const auto keep = [&](std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  };
  owner.svc->set_line_sink(keep);
  member.svc->set_line_sink(keep);
  (void)share_and_join(member.files.path());
  const std::string joined = "sync " + owner.files.path().string() + ": Member PC joined";
  const std::string joining =
      "sync " + member.files.path().string() + ": joined, shared by Owner PC";
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mu);
    return std::count(lines.begin(), lines.end(), joined) == 1 &&
           std::count(lines.begin(), lines.end(), joining) == 1;
  }));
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

  // An invitation of 60 s: presented at its expiry, refused. The folder
  // shared again keeps its share and gets one more code.
  auto timed = owner.svc->share(owner.files.path().string(), 60, true);
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->share, inv.share);
  EXPECT_NE(timed->code.view(), inv.code.view());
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

// A join that cannot happen ends with one line the user can act on: the
// code names no open invitation, its secret is not that of the invitation
// it names, or nothing answers at its address. None of them shows a check
// number to compare: there is no request on the other side to compare it
// with.
TEST_F(Sharing, AFailedJoinSaysWhyInOneLine) {
  const InviteView used = share_and_join(member.files.path());
  auto open = owner.svc->share(owner.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(open);
  auto mistyped = code::Invitation::parse(open->code.view());
  ASSERT_TRUE(mistyped);
  mistyped->id[0] ^= 0x01;
  auto wrong_secret = code::Invitation::parse(open->code.view());
  ASSERT_TRUE(wrong_secret);
  wrong_secret->secret[9] ^= 0x01;
  const DeadAddress dead;
  auto off = code::Invitation::parse(open->code.view());
  ASSERT_TRUE(off);
  off->addrs = {dead.addr()};
  const std::string wrong = "this code is wrong, was already used or has expired";
  const struct {
    std::string what;
    std::string code;
    std::string error;
  } cases[] = {
      {"used", std::string(used.code.view()), wrong},
      {"mistyped", std::string(mistyped->to_code().view()), wrong},
      {"secret mistyped", std::string(wrong_secret->to_code().view()), wrong},
      {"owner off", std::string(off->to_code().view()),
       "the other computer did not answer at " + dead.addr().to_string()},
  };
  for (const auto& c : cases) {
    TempDir target("sh-target");
    ASSERT_TRUE(member.svc->join(c.code, (target / "in").string(), false)) << c.what;
    ASSERT_TRUE(wait_for([&] { return join_state(*member.svc).starts_with("failed"); })) << c.what;
    EXPECT_EQ(join_state(*member.svc), "failed: " + c.error) << c.what;
    EXPECT_TRUE(member.svc->status().find("join")->find("check")->is_null()) << c.what;
  }
  // Nobody was asked, and the open invitation still reaches the user.
  EXPECT_TRUE(pending_id(*owner.svc).empty());
  TempDir again("sh-again");
  ASSERT_TRUE(member.svc->join(std::string(open->code.view()), (again / "in").string(), false));
  ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
  EXPECT_TRUE(owner.svc->decide(pending_id(*owner.svc), false));
  EXPECT_TRUE(wait_for([&] { return join_state(*member.svc).starts_with("failed"); }));
}

// The join of a device that is not known yet is small: a longer one is
// refused before it is read whole, and nobody is asked about it.
TEST_F(Sharing, AnOversizedJoinIsRefusedBeforeAnyoneIsAsked) {
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(inv);
  auto parsed = code::Invitation::parse(inv->code.view());
  ASSERT_TRUE(parsed);
  auto stream = net::dial(parsed->addrs);
  ASSERT_TRUE(stream);
  const net::Psk key = parsed->key();
  auto ch = net::connect(std::move(*stream), member.svc->private_key(), net::kSessionInvite,
                         base::ByteView(parsed->id.data(), parsed->id.size()), &key);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->stream().set_read_timeout(10s));
  (void)send(*ch, Msg(msg::Join{std::string(kStrangerMessage, 'n'), {}, kVersion}));
  auto answer = recv(*ch);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(link_closed(answer.error())) << answer.error().message();
  EXPECT_TRUE(pending_id(*owner.svc).empty());

  // The invitation is still open for a join of the usual size.
  ASSERT_TRUE(member.svc->join(std::string(inv->code.view()), member.files.path().string(), false));
  ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
  EXPECT_TRUE(owner.svc->decide(pending_id(*owner.svc), false));
  EXPECT_TRUE(wait_for([&] { return join_state(*member.svc).starts_with("failed"); }));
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

}  // namespace
