/*
 * Prepares device folders on disk, starts real sync services on them, and wakes and stops those
 * services for the tests. A Device writes its key pair first; each start_both then saves a store
 * for a device before calling start on the same folder, because the service is given only the
 * folder, a name and its options. The owner has to be listening before the member's store is
 * written, since that store holds the port the owner was given. After that wait_for drives the
 * member by kicking its rounds, and TearDown stops whichever services came up.
 */
#include "sync/service/tests/on_demand_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "sync/service/helpers.h"

namespace kestrin_sync::service::on_demand_fixture {

// Drops the wait the caller asks for and passes on the fixed `wait_`, so the test's choice, not
// the service's, bounds the time between rounds.
void WaitEnv::wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds) {
  kick.wait(seen, wait_);
}

// Derives both the hex key and the id from the one public key, so what as_peer hands to the other
// device matches the key file written here.
Device::Device() {
  auto k = net::generate_keypair();
  EXPECT_TRUE(k);
  keys = *k;
  const kestrin::base::ByteView pub(keys.public_key.data(), keys.public_key.size());
  public_hex = hex(pub);
  id = device_id(pub);
  // The key file is 64 bytes: the private key in bytes 0 to 31, the public key in bytes 32 to 63.
  kestrin::base::Bytes both(64);
  std::copy_n(keys.private_key.data(), 32, both.begin());
  std::copy_n(keys.public_key.begin(), 32, both.begin() + 32);
  EXPECT_TRUE(write_private(data / "device.key", both));
}

Peer Device::as_peer(std::string name, bool trusted) const {
  Peer p;
  p.id = id;
  p.public_key = public_hex;
  p.name = std::move(name);
  p.paired_at = 1;
  p.v = kVersion;
  p.trusted = trusted;
  return p;
}

std::filesystem::path Device::state() const { return data / "shares" / kShare; }

// Runs the real answer first and counts afterwards, so `rounds` covers rounds that have ended,
// failed ones included, and `good` rises only when the result holds a value.
Served CountedRounds::owner_round(SyncService& s, net::Channel& channel, const msg::Hello& hello) {
  auto r = Operations::owner_round(s, channel, hello);
  ++rounds;
  if (r) ++good;
  return r;
}

// Arms the cut and clears the last result under one lock, so cut() speaks for this step and not
// for an earlier one.
void CutEnv::cut_at(std::string step) {
  std::lock_guard lock(mu_);
  step_ = std::move(step);
  cut_ = false;
}

// Fires once: the match empties `step_`, and an empty `step_` means nothing is armed, so the next
// round to reach the same step runs on. A step other than the armed one changes nothing.
bool CutEnv::cut_round(std::string_view step) {
  std::lock_guard lock(mu_);
  if (step_.empty() || step != step_) return false;
  step_.clear();
  cut_ = true;
  return true;
}

// Port 0 lets the system pick a free port, which callers read back with bound_port(). `wait`
// counts only when no `env` is given. A failed start marks the test as failed and returns null, so
// callers check the pointer before using it.
std::shared_ptr<SyncService> start(Device& d, std::string name, std::chrono::milliseconds wait,
                                   std::uint32_t version, std::shared_ptr<Operations> ops,
                                   std::shared_ptr<Env> env) {
  Options o;
  o.port = 0;
  o.local_only = true;
  o.version = version;
  if (!env) env = std::make_shared<WaitEnv>(wait);
  auto s = SyncService::start_with(d.data.path(), std::move(name), o,
                                   SyncService::Deps{std::move(env), std::move(ops)});
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

void put(const std::filesystem::path& p, std::string_view bytes, std::chrono::seconds age) {
  std::filesystem::create_directories(p.parent_path());
  {
    // The inner block closes the stream before the time is set below; a write flushed later would
    // move the modification time back to now.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

std::string read(const std::filesystem::path& p) {
  auto b = kestrin::base::read_file(p);
  return b ? std::string(kestrin::base::as_text(*b)) : std::string("<none>");
}

Share ServicePair::owner_share() const {
  Share s;
  s.id = kShare;
  s.name = "Shared";
  s.folder = owner_dev.files.path().string();
  s.owner = true;
  s.peers = {member_dev.id};
  return s;
}

// One Share value serves both stores: the owner's version is saved first, then the folder, role,
// peers and address are changed for the member, while id and name stay equal on both sides.
void OnDemandPair::start_both(std::chrono::milliseconds wait) {
  Store os;
  os.peers.push_back(member_dev.as_peer("Member PC"));
  Share s = owner_share();
  os.shares.push_back(s);
  ASSERT_TRUE(save_store(owner_dev.data.path(), os));
  owner = start(owner_dev, "Owner PC", wait);
  ASSERT_TRUE(owner && owner->listening());

  Store ms;
  ms.peers.push_back(owner_dev.as_peer("Owner PC"));
  s.folder = member_dev.files.path().string();
  s.owner = false;
  s.on_demand = true;
  s.peers = {owner_dev.id};
  s.owner_addrs = {net::SocketAddr::v4({127, 0, 0, 1}, owner->bound_port())};
  ms.shares.push_back(s);
  ASSERT_TRUE(save_store(member_dev.data.path(), ms));
  member = start(member_dev, "Member PC", wait);
  ASSERT_TRUE(member);
}

// Either pointer is null when start_both stopped early or was not called.
void ServicePair::TearDown() {
  if (member) member->shutdown();
  if (owner) owner->shutdown();
}

// Tests `done` before each kick, so a condition that already holds wakes nothing. The last check
// after the deadline catches one that came true during the final 50 ms sleep.
bool ServicePair::wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    member->kick_rounds();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Gives an empty string both when there is no note yet and when the last round had no error, so an
// empty result alone does not prove that a round ran.
std::string ServicePair::round_error() {
  auto n = member->round_note(kShare, owner_dev.id);
  return n && n->error ? *n->error : std::string();
}

void TrustedPair::start_both() {
  Store os;
  os.peers.push_back(member_dev.as_peer("Member PC", true));
  Share s = owner_share();
  if (member_access) s.access[member_dev.id] = *member_access;
  os.shares.push_back(s);
  ASSERT_TRUE(save_store(owner_dev.data.path(), os));
  owner = start(owner_dev, "Owner PC", std::chrono::milliseconds(100), owner_version, owner_ops,
                owner_env);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->listening());
  const std::uint16_t port = owner->bound_port();

  Store ms;
  ms.peers.push_back(owner_dev.as_peer("Owner PC", true));
  // Replaces just the key: the peer keeps the owner's real id, so the member knows the right
  // device under a key that may not be its own.
  if (!owner_key_seen_by_member.empty()) ms.peers.back().public_key = owner_key_seen_by_member;
  s.folder = member_dev.files.path().string();
  s.owner = false;
  // `s` still carries the access the owner's copy grants to the member; the member's own copy
  // starts without it.
  s.access.clear();
  s.peers = {owner_dev.id};
  s.owner_addrs = {net::SocketAddr::v4({127, 0, 0, 1}, port)};
  ms.shares.push_back(s);
  ASSERT_TRUE(save_store(member_dev.data.path(), ms));
  member = start(member_dev, "Member PC", std::chrono::milliseconds(100), member_version, nullptr,
                 member_env);
  ASSERT_TRUE(member);
}

}  // namespace kestrin_sync::service::on_demand_fixture
