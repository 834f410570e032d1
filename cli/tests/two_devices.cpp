/*
 * Drives a bash script that holds the devices' network set-up, through two pipes: a command goes
 * out as one line and one line comes back. make() spawns the script, waits for its first word and
 * then fills the Device fields from files found in each side's folder. ask() goes past the script
 * to a watch's control socket, while trust_each_other() and share() edit the stores on disk
 * directly. A test that skips pairing therefore runs start_sync() so the keys exist, stops the
 * watches, writes trust and then shares, and starts them again. The destructor sends "quit" and
 * waits for the script.
 */
#include "cli/tests/two_devices.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/bytes.h"
#include "cli/host_client.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "testing/temp_dir.h"
#include "worker/protocol/host_request.h"

// POSIX leaves this declaration to the program. Both spawns below pass it on, so the children run
// with the test's own environment.
extern char** environ;

namespace kestrin_cli::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = kestrin::json;
namespace protocol = kestrin_worker::protocol;
namespace svc = kestrin_sync::service;

// Without the newline; a missing or empty file gives an empty string, which pid() relies on.
std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Binary, because key_of() counts the bytes of a key file. A file that cannot be opened reads as
// empty.
std::string whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reaps a child, killing it when it has not ended within `limit`; its exit
// code, or -1.
int reap(pid_t pid, Clock::duration limit) {
  int status = 0;
  const auto until = Clock::now() + limit;
  pid_t r = 0;
  // With WNOHANG, waitpid gives 0 while the child runs, its pid once it has ended and -1 on an
  // error. It is asked before the clock, so even a limit of zero collects a child that has already
  // ended.
  while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  // Still 0 means the time ran out. The second waitpid blocks until the killed child is collected,
  // so no zombie stays behind.
  if (r == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // A child ended by a signal has no exit code and gives -1 too, the same as one that ran out of
  // time.
  return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Gives -1 when there is no pid file or it is empty. Test for that before passing the result to
// kill(), where -1 addresses every process the caller may signal.
pid_t Device::pid() const {
  const std::string text = first_line(dir / "pid");
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

std::string Device::out() const { return whole(dir / "watch.out"); }

std::unique_ptr<TwoDevices> TwoDevices::make(std::string& why, bool& skipped, bool lan_discovery,
                                             bool server_a, bool three, bool four) {
  skipped = false;
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<TwoDevices> t(new TwoDevices());
  const fs::path dir = t->tmp_ / "devices";
  fs::create_directories(dir);
  const fs::path err = t->tmp_ / "harness.err";

  int in[2], out[2];
  // Close-on-exec keeps this process's pipe ends out of the script. If the script inherited the
  // write end of its own input, it would never see that input end. The dup2 actions below clear
  // the flag on descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    why = "no pipes";
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Errors go to a file instead of a pipe, so nobody has to drain them while the script runs, and
  // make() can give them as the reason afterwards.
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // One mode word goes to the script, and the widest set-up wins: with both `three` and `server_a`
  // set it is "three". The strings are not const because argv needs char pointers into them.
  std::string bash = "/bin/bash", script = KESTRIN_TWO_DEVICES_SCRIPT, d = dir.string(),
              cli = KESTRIN_CLI_PROGRAM,
              lan = four       ? "four"
                    : three    ? "three"
                    : server_a ? "lan-server"
                               : "lan";
  // With no option set, the mode slot holds the null that ends argv, so the script gets just the
  // folder and the program.
  char* argv[] = {bash.data(),
                  script.data(),
                  d.data(),
                  cli.data(),
                  lan_discovery || server_a || three || four ? lan.data() : nullptr,
                  nullptr};
  const int spawned = ::posix_spawn(&t->script_, bash.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The script's ends are closed here by now, so a read from from_ reports end of file once
  // nothing on the script's side holds its output open.
  t->to_ = in[1];
  t->from_ = out[0];
  if (spawned != 0) {
    // posix_spawn returns the error itself and leaves no child to wait for. With -1 here the
    // destructor skips the wait but still closes both pipe ends.
    t->script_ = -1;
    why = "cannot start two_devices.sh";
    return nullptr;
  }

  // Set-up takes a few seconds; 60 s at most.
  if (!t->command("")) {
    // The script is collected here, and script_ is cleared so that the destructor does not wait
    // for it a second time. Exit code 2 is what marks a skip; other codes count as a failed
    // set-up.
    const int code = reap(t->script_, 10s);
    t->script_ = -1;
    skipped = code == 2;
    why = whole(err);
    if (why.empty()) why = "two_devices.sh ended without a word";
    return nullptr;
  }
  // The order matters: the loop stops at the first device that was not asked for, so c and d must
  // come last. Their dir then stays empty, which is what has_c() tests.
  for (Device* dev : {&t->a_, &t->b_, &t->c_, &t->d_}) {
    if ((dev == &t->c_ && !three && !four) || (dev == &t->d_ && !four)) break;
    dev->side = dev == &t->a_ ? 'a' : dev == &t->b_ ? 'b' : dev == &t->c_ ? 'c' : 'd';
    dev->dir = dir / std::string(1, dev->side);
    dev->netns = first_line(dev->dir / "netns");
    dev->addr = first_line(dev->dir / "addr");
    dev->port = static_cast<std::uint16_t>(std::stoul(first_line(dev->dir / "port")));
  }
  return t;
}

TwoDevices::~TwoDevices() {
  if (to_ >= 0) {
    const std::string quit = "quit\n";
    (void)!::write(to_, quit.data(), quit.size());
    ::close(to_);
  }
  // The script bounds its own way out by the clock: 10 s for each watch and
  // 2 s for each of its six helpers, then it removes the namespaces. Killed
  // before that, it would leave them behind.
  if (script_ > 0) {
    // A script that was killed by a signal gives -1 as well and is reported the same way.
    if (reap(script_, 90s) < 0) ADD_FAILURE() << "two_devices.sh did not end by itself";
  }
  // Closed after the wait, so the script can still write its last answer while it shuts down.
  if (from_ >= 0) ::close(from_);
}

// Sends a command (none: only reads the set-up's word) and reads its answer
// line within 60 s: true for "ok" or "ready".
bool TwoDevices::command(const std::string& line) {
  if (!line.empty()) {
    const std::string l = line + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
  }
  // One deadline for the whole answer; bytes trickling in do not extend it.
  const auto until = Clock::now() + 60s;
  for (;;) {
    // Exactly one line is taken per command. Bytes after the newline stay in buf_ for the next
    // call, and the buffer is searched before polling because a full line may already be there.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      const std::string got = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (got == "ok" || got == "ready") return true;
      ADD_FAILURE() << "two_devices.sh: " << line << ": " << got;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{from_, POLLIN, 0};
    // A poll that timed out or was interrupted goes back to the deadline test above, which decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool TwoDevices::stop(const Device& d) { return command(std::string("stop ") + d.side); }
bool TwoDevices::start(const Device& d) { return command(std::string("start ") + d.side); }
bool TwoDevices::ping() { return command("ping"); }

bool TwoDevices::set_env(const Device& d, const std::vector<std::string>& assignments) {
  std::string text;
  for (const std::string& a : assignments) {
    // Checked before the file is opened, so a refused list leaves the earlier settings in place. A
    // newline inside a value would split it into two entries, as the file holds one per line.
    if (a.find('=') == std::string::npos || a.find('\n') != std::string::npos) return false;
    text += a + "\n";
  }
  std::ofstream out(d.dir / "env", std::ios::binary | std::ios::trunc);
  out << text;
  // Closing first flushes the buffer, so a failed write shows in the stream's state below.
  out.close();
  return static_cast<bool>(out);
}

// The string alternative of the result is always an error and the JSON value always an answer;
// callers tell them apart by type alone.
std::variant<json::Value, std::string> TwoDevices::ask(const Device& d,
                                                       const std::string& request) {
  auto r = protocol::HostRequest::from_json(request);
  if (!r) return "unreadable request: " + r.error().message();
  const HostOutcome out = host_call(d.socket().string(), *r, 10s);
  if (const auto* e = std::get_if<HostErrorText>(&out)) return e->text;
  if (std::holds_alternative<HostNoAnswer>(out)) return std::string("no answer");
  const auto* info = std::get<protocol::Reply>(out).get_if<protocol::Reply::SyncInfo>();
  if (info == nullptr) return std::string("not a sync answer");
  return info->info;
}

// Asks in the order given and stops at the first error, so the sides after it may not have been
// asked.
std::optional<std::string> TwoDevices::start_sync(std::initializer_list<const Device*> sides) {
  for (const Device* d : sides) {
    const auto answer = ask(*d, R"({"op":"sync_status"})");
    if (const auto* e = std::get_if<std::string>(&answer)) {
      return std::string("side ") + d->side + ": " + *e;
    }
  }
  return std::nullopt;
}

InNamespace TwoDevices::in(const Device& d, const std::vector<std::string>& argv,
                           std::chrono::seconds limit) {
  // The limit is enforced twice: timeout ends the program at `limit` (and then exits with 124),
  // and reap() below kills timeout itself 5 s later, so 10 s becomes 15 s at the outside.
  std::vector<std::string> all{
      "/usr/bin/timeout", std::to_string(limit.count()), "ip", "netns", "exec", d.netns};
  all.insert(all.end(), argv.begin(), argv.end());
  InNamespace result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : all) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // This process must drop its copy of the write end, or the read loop below would never see the
  // end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return result;
  }
  char chunk[4096];
  ssize_t n = 0;
  // The output is drained before the child is reaped; a program that filled the pipe would
  // otherwise block and never exit.
  while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) {
    result.out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  result.code = reap(pid, limit + 5s);
  return result;
}

bool TwoDevices::connects(const Device& from, const std::string& addr, std::uint16_t port) {
  // Bash opens a TCP connection for a redirection to /dev/tcp/host/port, so the exit code is 0
  // just when the connection was made. One that gets no reply is cut off by the default limit of
  // in() and counts as false.
  const std::string target = "/dev/tcp/" + addr + "/" + std::to_string(port);
  return in(from, {"/bin/bash", "-c", "exec 3<>" + target}).code == 0;
}

bool TwoDevices::listens(const Device* d, std::uint16_t port) {
  // The -H option leaves out the header line, so any output at all means a listener. For port
  // 47111 the filter reads "sport = :47111"; in() passes it as one argument, while popen needs the
  // quotes to keep the shell from splitting it.
  const std::string filter = "sport = :" + std::to_string(port);
  if (d != nullptr) return !in(*d, {"ss", "-ltnH", filter}).out.empty();
  // Outside the namespaces: ss in this process's own namespace.
  std::string out;
  FILE* p = ::popen(("ss -ltnH '" + filter + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return false;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  ::pclose(p);
  return !out.empty();
}

namespace {

struct Key {
  std::string id;
  std::string public_hex;
};

// The identity of a device whose service has made its key.
std::optional<Key> key_of(const Device& d) {
  const std::string bytes = whole(d.sync_dir() / "device.key");
  if (bytes.size() != 64) return std::nullopt;
  // The public key is the second half of the file, bytes 32 to 63. The size test above makes this
  // range valid and also catches a missing file, which reads as empty.
  const kestrin::base::Bytes pub(bytes.begin() + 32, bytes.end());
  return Key{svc::device_id(pub), svc::hex(pub)};
}

}  // namespace

bool TwoDevices::trust_each_other(bool with_c) {
  // The keys are all read before anything is written, so a device without one leaves every store
  // as it was.
  const auto ka = key_of(a_), kb = key_of(b_);
  if (!ka || !kb) return false;
  std::optional<Key> kc;
  if (with_c && has_c() && !(kc = key_of(c_))) return false;
  // Works in one direction: `into` learns to trust `other`. The peer is appended without a look
  // for an earlier entry, so call this once per pair of devices.
  auto add = [](const Device& into, const Device& other, const Key& key) {
    auto loaded = svc::load_store(into.sync_dir(), svc::now());
    svc::Peer peer;
    peer.id = key.id;
    peer.public_key = key.public_hex;
    peer.name = std::string("device ") + other.side;
    peer.paired_at = svc::now();
    if (auto at = svc::SocketAddr::parse(other.addr + ":" + std::to_string(other.port))) {
      peer.addrs.push_back(*at);
    }
    peer.v = svc::kVersion;
    peer.trusted = true;
    loaded.store.peers.push_back(std::move(peer));
    return svc::save_store(into.sync_dir(), loaded.store).has_value();
  };
  if (!add(a_, b_, *kb) || !add(b_, a_, *ka)) return false;
  // With c there are six entries in all, two for each of the three pairs.
  return !kc || (add(a_, c_, *kc) && add(c_, a_, *ka) && add(b_, c_, *kc) && add(c_, b_, *kb));
}

::testing::AssertionResult TwoDeviceTest::status_of(const Device& d, json::Value& out) {
  auto answer = devices->ask(d, R"({"op":"sync_status"})");
  if (const auto* e = std::get_if<std::string>(&answer)) {
    return ::testing::AssertionFailure() << "side " << d.side << ": " << *e;
  }
  out = std::move(std::get<json::Value>(answer));
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TwoDeviceTest::pair_devices() {
  Device& a = devices->a();
  Device& b = devices->b();
  auto failed = [](const Device& d, const std::string& what) {
    return ::testing::AssertionFailure() << "side " << d.side << ": " << what;
  };
  // A missing or non-string field becomes an empty string, so the comparisons below fail instead
  // of following a null pointer.
  auto text = [](const json::Value* v) {
    return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
  };
  auto pairing_of = [](const json::Value& status) -> const json::Value* {
    const json::Value* disc = status.find("discovery");
    const json::Value* p = disc != nullptr ? disc->find("pairing") : nullptr;
    return p != nullptr && !p->is_null() ? p : nullptr;
  };
  for (Device* d : {&a, &b}) {
    auto opened = devices->ask(*d, R"({"op":"sync_pair_window","open":true})");
    if (const auto* e = std::get_if<std::string>(&opened)) return failed(*d, "window: " + *e);
  }

  // b sees a in its nearby list (mDNS: a few seconds, 60 s at most).
  std::string id;
  // 300 tries with 200 ms between them make the 60 s, not counting the time the requests take.
  for (int i = 0; i < 300 && id.empty(); ++i) {
    json::Value st;
    if (auto r = status_of(b, st); !r) return r;
    const json::Value* nearby = st.find("discovery")->find("nearby");
    if (nearby != nullptr && nearby->as_array() != nullptr && !nearby->as_array()->empty()) {
      id = text(nearby->as_array()->front().find("id"));
    } else {
      std::this_thread::sleep_for(200ms);
    }
  }
  if (id.empty()) return failed(b, "never saw the other device nearby");
  auto with = devices->ask(b, R"({"op":"sync_pair_with","id":")" + id + R"("})");
  if (const auto* e = std::get_if<std::string>(&with)) return failed(b, "pair_with: " + *e);

  // Both show the same code, waiting for their users.
  auto wait_state = [&](const Device& d, const std::string& state,
                        json::Value& pairing) -> ::testing::AssertionResult {
    // Keeps the last state and reason seen, so that a timeout after about 30 s can say where the
    // pairing got stuck.
    std::string last;
    for (int i = 0; i < 300; ++i) {
      json::Value st;
      if (auto r = status_of(d, st); !r) return r;
      if (const json::Value* p = pairing_of(st)) {
        last = text(p->find("state")) + " " + text(p->find("why"));
        if (text(p->find("state")) == state) {
          pairing = *p;
          return ::testing::AssertionSuccess();
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return failed(d, "pairing never " + state + " (last: " + last + ")");
  };
  json::Value pa, pb;
  if (auto r = wait_state(a, "confirm", pa); !r) return r;
  if (auto r = wait_state(b, "confirm", pb); !r) return r;
  const std::string code = text(pa.find("check"));
  // The length test also catches a missing code: two empty strings would compare equal.
  if (code.size() != 7 || code != text(pb.find("check"))) {
    return ::testing::AssertionFailure()
           << "the codes differ: " << code << " and " << text(pb.find("check"));
  }
  for (Device* d : {&a, &b}) {
    auto yes = devices->ask(*d, R"({"op":"sync_pair_confirm","allow":true})");
    if (const auto* e = std::get_if<std::string>(&yes)) return failed(*d, "confirm: " + *e);
  }
  if (auto r = wait_state(a, "done", pa); !r) return r;
  if (auto r = wait_state(b, "done", pb); !r) return r;
  return ::testing::AssertionSuccess();
}

bool TwoDevices::share(const Device& owner, const fs::path& owner_folder, const Device& member,
                       const fs::path& member_folder, const std::string& share_id) {
  const auto ko = key_of(owner), km = key_of(member);
  if (!ko || !km) return false;
  // Parsed before either store is touched, so a bad address writes nothing.
  auto at = svc::SocketAddr::parse(owner.addr + ":" + std::to_string(owner.port));
  if (!at) return false;
  svc::Share s;
  s.id = share_id;
  s.name = "Shared";
  s.folder = owner_folder.string();
  s.owner = true;
  s.peers = {km->id};
  auto mine = svc::load_store(owner.sync_dir(), svc::now());
  mine.store.shares.push_back(s);
  if (!svc::save_store(owner.sync_dir(), mine.store)) return false;

  // The same record is turned into the member's view: the id and name carry over, while the
  // folder, role and peer are swapped. Only this side gets owner_addrs, since it is the one that
  // dials.
  s.folder = member_folder.string();
  s.owner = false;
  s.peers = {ko->id};
  s.owner_addrs = {*at};
  auto theirs = svc::load_store(member.sync_dir(), svc::now());
  theirs.store.shares.push_back(std::move(s));
  return svc::save_store(member.sync_dir(), theirs.store).has_value();
}

bool TwoDevices::share(const Device& owner, const fs::path& owner_folder,
                       const std::vector<Member>& members, const std::string& share_id) {
  const auto ko = key_of(owner);
  if (!ko) return false;
  auto at = svc::SocketAddr::parse(owner.addr + ":" + std::to_string(owner.port));
  if (!at) return false;
  // Runs parallel to `members`: ids[i] belongs to members[i], which the loop over i and j below
  // depends on.
  std::vector<std::string> ids;
  for (const Member& m : members) {
    const auto km = key_of(*m.device);
    if (!km) return false;
    ids.push_back(km->id);
  }
  svc::Share s;
  s.id = share_id;
  s.name = "Shared";
  s.folder = owner_folder.string();
  s.owner = true;
  s.peers = ids;
  auto mine = svc::load_store(owner.sync_dir(), svc::now());
  mine.store.shares.push_back(s);
  if (!svc::save_store(owner.sync_dir(), mine.store)) return false;

  for (std::size_t i = 0; i < members.size(); ++i) {
    svc::Share m = s;
    m.folder = members[i].folder.string();
    m.owner = false;
    m.on_demand = members[i].on_demand;
    m.peers = {ko->id};
    // With three members, the one at index 1 lists the owner, then those at 0 and 2, and never
    // itself.
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (j != i) m.peers.push_back(ids[j]);
    }
    m.owner_addrs = {*at};
    auto theirs = svc::load_store(members[i].device->sync_dir(), svc::now());
    theirs.store.shares.push_back(std::move(m));
    if (!svc::save_store(members[i].device->sync_dir(), theirs.store)) return false;
  }
  return true;
}

void TwoDeviceTest::SetUp() {
  std::string why;
  bool skipped = false;
  devices = TwoDevices::make(why, skipped, lan_discovery, server_a, three_devices);
  // The skip must come before the assertion, which would turn a missing kernel feature or
  // permission into a failure. Both return from SetUp with `devices` null.
  if (!devices && skipped) GTEST_SKIP() << "no network namespaces here: " << why;
  ASSERT_TRUE(devices) << why;
}

}  // namespace kestrin_cli::testing
