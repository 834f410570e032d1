/*
 * Starts sync services inside the test process, builds the peer entries that let them know each
 * other, and reads their progress back from the store and the status JSON. A Side runs one service
 * over its own temporary data folder, with a clock the test sets; Sharing starts two of them and
 * drives share, join and decide in that order. Joining goes on after the call returns, so progress
 * is polled with wait_for.
 */
#include "sync/service/tests/sharing_fixture.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "sync/service/helpers.h"

namespace kestrin_sync::service::sharing_fixture {

void TestEnv::wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds) {
  // Passes 100 ms whatever wait the service asked for, so a test need not sit through the normal
  // pause between rounds.
  kick.wait(seen, 100ms);
}

void Side::start(std::string name, std::optional<std::string> folders_root,
                 std::shared_ptr<Operations> ops, std::optional<std::string> nas_root) {
  Options o;
  o.port = 0;
  o.local_only = true;
  o.folders_root = std::move(folders_root);
  o.nas_root = std::move(nas_root);
  auto s = SyncService::start_with(data.path(), std::move(name), o,
                                   SyncService::Deps{env, std::move(ops)});
  ASSERT_TRUE(s) << s.error().message();
  svc = *s;
}

Side::~Side() {
  // svc is null when start() was not called or failed.
  if (svc) svc->shutdown();
}

Store Side::store() {
  return svc->with_store([](const Store& s) { return s; });
}

std::string Side::key_hex() const {
  return hex(base::ByteView(svc->public_key().data(), svc->public_key().size()));
}

Peer Side::as_peer(std::string name) const {
  // The listener must be up before bound_port() is read below: start() asks for port 0, so the
  // real port is known only once it is bound.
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

void put(const fs::path& p, std::string_view text, int age) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Dated after the stream's scope has closed the file, since a later flush would give it a new
  // time.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

std::string read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? std::string(base::as_text(*b)) : std::string("<none>");
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, so that a condition that came true during the final sleep still counts.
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

void Sharing::SetUp() {
  owner.start("Owner PC");
  member.start("Member PC");
}

InviteView Sharing::share_and_join(const fs::path& target, std::optional<std::uint64_t> expires,
                                   bool multi) {
  auto inv = owner.svc->share(owner.files.path().string(), expires, multi);
  EXPECT_TRUE(inv) << inv.error().message();
  // EXPECT_TRUE runs on after a failure, and ASSERT_TRUE cannot be used in a function that returns
  // a value, so leave before inv is dereferenced.
  if (!inv) return {};
  auto started = member.svc->join(std::string(inv->code.view()), target.string(), false);
  EXPECT_TRUE(started) << started.error().message();
  EXPECT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
  EXPECT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
  EXPECT_TRUE(wait_for([&] { return join_state(*member.svc) == "joined"; }))
      << join_state(*member.svc);
  return *inv;
}

}  // namespace kestrin_sync::service::sharing_fixture
