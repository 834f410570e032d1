// Speed tests of a shared folder: the series a user starts (the disk test in
// the folder, then a network test with each other device), the answering
// side of another device's network test, and the speed report that gathers
// the saved results, the failures, the test running now and the speeds seen
// in the folder's real traffic.

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/bytes.h"
#include "base/version.h"
#include "sync/bench/bench.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

// Stands in for a size of 0 in bench_start: 64 << 20 is 67,108,864 bytes.
constexpr std::uint64_t kDefaultSize = std::uint64_t{64} << 20;
// Seven days in seconds (7 × 86,400), the reach of the observed traffic in speed().
constexpr std::uint64_t kWeek = 604800;

constexpr std::string_view kNoShare = "no such shared folder";
constexpr std::string_view kNotADevice = "not a device of this shared folder";
constexpr std::string_view kOlder =
    "the other device runs an older Kestrin that cannot test the speed: update it first";
constexpr std::string_view kNoOther = "this folder has no other device to test with";
constexpr std::string_view kRunning = "a speed test of this folder is running";
constexpr std::string_view kEnded = "the folder is no longer shared";
constexpr std::string_view kNoAddress = "where the other device can be reached is not known yet";
constexpr std::string_view kKeyChanged = "the other computer's key changed";

IoError fail(base::IoKind kind, std::string_view text) {
  return IoError::custom(kind, std::string(text));
}

// bytes × 1,000,000 / elapsed microseconds (at least 1), the largest 64-bit
// value when the result does not fit.
std::uint64_t rate(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // duration_cast cuts fractions off, so a run under a microsecond would give 0 here and a
  // division by zero below.
  const auto us = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), 1);
  // The product is taken in 128 bits because it outgrows 64 once bytes pass about 18 × 10^12.
  // 67,108,864 bytes in 500,000 µs give 134,217,728 bytes per second.
  const unsigned __int128 r =
      static_cast<unsigned __int128>(bytes) * 1'000'000u / static_cast<unsigned __int128>(us);
  return r > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(r);
}

// Whole milliseconds, rounded down but at least 1: 1.9 ms and 0.4 ms both give 1, so a finished
// run is not recorded as taking no time.
std::uint64_t millis(std::chrono::nanoseconds elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 1));
}

// Version 8 is the lowest that counts as able to test. Callers ask this for both ends, since an
// older version on either side rules the test out.
bool speaks_bench(std::uint32_t v) { return v >= 8; }

json::Value or_null(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

json::Value SpeedView::to_json() const {
  json::Array devs;
  for (const auto& d : devices) {
    devs.push_back(json::Value(json::Object{{"id", json::Value(d.id)},
                                            {"name", json::Value(d.name)},
                                            {"server", json::Value(d.server)},
                                            {"supported", json::Value(d.supported)}}));
  }
  json::Array errs;
  for (const auto& e : errors) {
    errs.push_back(json::Value(json::Object{{"kind", bench::to_json(e.kind)},
                                            {"device", json::Value(e.device)},
                                            {"error", json::Value(e.error)},
                                            {"at", json::Value(e.at)}}));
  }
  json::Object o;
  o.push_back({"share", json::Value(share)});
  o.push_back({"me", json::Value(me)});
  o.push_back({"observed", bench::to_json(std::span<const bench::Observed>(observed))});
  o.push_back({"observed_since", json::Value(observed_since)});
  o.push_back({"network", bench::to_json(std::span<const bench::Record>(network))});
  o.push_back({"disk", bench::to_json(std::span<const bench::Record>(disk))});
  o.push_back({"devices", json::Value(std::move(devs))});
  o.push_back({"running", running ? bench::to_json(running->kind) : json::Value(nullptr)});
  // Null both when nothing runs and during a disk test; "running" tells the two apart.
  o.push_back({"running_device", running && running->kind == bench::Kind::Network
                                     ? or_null(running->device)
                                     : json::Value(nullptr)});
  o.push_back({"errors", json::Value(std::move(errs))});
  return json::Value(std::move(o));
}

// Gives copies in the order of the store, not of share.peers, and leaves out an id that has no
// record in the store. The copies can be used after mu_ is released.
std::vector<Peer> SyncService::bench_peers(const Share& share) {
  std::lock_guard lock(mu_);
  std::vector<Peer> out;
  for (const auto& p : store_.peers) {
    if (std::find(share.peers.begin(), share.peers.end(), p.id) != share.peers.end()) {
      out.push_back(p);
    }
  }
  return out;
}

// Checks the request, lists the tests, claims the folder and hands the list to a detached thread.
// Success means that the series was started; how the tests went shows later in speed(). Without
// kind and device, a folder with three peers, two of them at version 8 or later, gets three tests:
// the disk, then two network tests.
std::expected<void, IoError> SyncService::bench_start(const std::string& share_id,
                                                      std::optional<bench::Kind> kind,
                                                      std::optional<std::string> device,
                                                      std::uint64_t size) {
  auto share = share_by_id(share_id);
  if (!share) return std::unexpected(fail(base::IoKind::NotFound, kNoShare));
  const std::vector<Peer> peers = bench_peers(*share);
  if (size == 0) size = kDefaultSize;
  if (device) {
    const auto it =
        std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == *device; });
    if (it == peers.end()) return std::unexpected(fail(base::IoKind::NotFound, kNotADevice));
    // This refuses an explicit network test alone. With no kind given, the older device is still
    // queued: the disk test runs, then bench_network_now fails with the same text, which is kept
    // as that device's error.
    if (kind == bench::Kind::Network && !(speaks_bench(version_) && speaks_bench(it->v))) {
      return std::unexpected(fail(base::IoKind::Unsupported, kOlder));
    }
  }
  std::vector<BenchTest> tests;
  if (!kind || *kind == bench::Kind::Disk) tests.push_back(BenchTest{bench::Kind::Disk, {}});
  // An absent kind differs from Disk too, so it takes both branches. A share that has ended gets
  // no network test.
  if (kind != bench::Kind::Disk && !share->ended) {
    if (device) {
      tests.push_back(BenchTest{bench::Kind::Network, device});
    } else {
      // With no device named, those too old to answer are passed over without an error.
      for (const auto& p : peers) {
        if (speaks_bench(version_) && speaks_bench(p.v)) {
          tests.push_back(BenchTest{bench::Kind::Network, p.id});
        }
      }
    }
  }
  // Must come before tests.front() below, which needs an entry.
  if (tests.empty()) return std::unexpected(fail(base::IoKind::NotFound, kNoOther));
  // The claim is made before the thread exists, so of two starts at the same moment one is
  // refused, and a speed() call right after this one already sees the first test as running.
  if (auto claimed = bench_claim(share_id, tests.front()); !claimed) return claimed;
  {
    std::lock_guard lock(bench_mu_);
    // Counted before the launch: otherwise wait_bench_threads could see 0 while a thread is about
    // to begin.
    ++bench_threads_;
  }
  try {
    // The shared pointer keeps the service alive for the detached thread, which works on the share
    // as it was at the start.
    std::thread([this, self = shared_from_this(), share = std::move(*share),
                 tests = std::move(tests), size]() mutable {
      bench_series(std::move(self), std::move(share), std::move(tests), size);
    }).detach();
  } catch (const std::system_error& e) {
    {
      // No thread means that bench_series will not do its closing steps, so they are done here:
      // the count comes down, waiters are woken and the claim is cleared. Without that the folder
      // would stay busy and a wait would not end.
      std::lock_guard lock(bench_mu_);
      --bench_threads_;
    }
    bench_cv_.notify_all();
    bench_mark(share_id, std::nullopt);
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  return {};
}

// Runs on the thread from bench_start and owns the folder's claim until the last bench_mark. A
// failed test is noted and the next one still runs.
void SyncService::bench_series(std::shared_ptr<SyncService> self, Share share,
                               std::vector<BenchTest> tests, std::uint64_t size) {
  for (const auto& test : tests) {
    // Looked at between tests, so a test under way finishes before the series stops.
    if (stopping_) break;
    bench_mark(share.id, test);
    auto result = test.kind == bench::Kind::Disk ? bench_disk_now(share, size)
                                                 : bench_network_now(share, *test.device, size);
    // Stored before the mark moves on, so whoever sees the next test running also sees how this
    // one failed.
    bench_outcome(share.id, test, result);
  }
  bench_mark(share.id, std::nullopt);
  {
    std::lock_guard lock(bench_mu_);
    // The claim is cleared before the count drops, so a waiter that finds 0 finds no folder still
    // marked by this series. The notify below can still use the members because self holds the
    // service.
    --bench_threads_;
  }
  bench_cv_.notify_all();
  // The counted reference goes last: when it is the last one, the service is
  // released on this thread, which no longer counts as a running test.
  self.reset();
}

// Waits for the series of all folders together. It does not set stopping_ itself: unless that was
// set before, the wait lasts through the tests still queued.
void SyncService::wait_bench_threads() {
  std::unique_lock lock(bench_mu_);
  bench_cv_.wait(lock, [&] { return bench_threads_ == 0; });
}

// Looks and sets under one lock, which is what makes the claim exclusive. Claims are per folder,
// so two folders can be tested at once; errors of earlier runs stay in place.
std::expected<void, IoError> SyncService::bench_claim(const std::string& share_id,
                                                      const BenchTest& test) {
  std::lock_guard lock(bench_mu_);
  BenchState& state = bench_[share_id];
  if (state.running) return std::unexpected(fail(base::IoKind::AlreadyExists, kRunning));
  state.running = test;
  return {};
}

// Overwrites without looking, so it is for the holder of the claim: to name the next test, or to
// give the claim up with nullopt.
void SyncService::bench_mark(const std::string& share_id, const std::optional<BenchTest>& running) {
  std::lock_guard lock(bench_mu_);
  bench_[share_id].running = running;
}

void SyncService::bench_outcome(const std::string& share_id, const BenchTest& test,
                                const std::expected<bench::Record, IoError>& result) {
  // A disk test names no device; its error is filed under this device's own id.
  const std::string device = test.device.value_or(device_id());
  const std::uint64_t now = env_->wall_secs();
  std::lock_guard lock(bench_mu_);
  auto& errors = bench_[share_id].errors;
  // The old error of the same kind and device goes first, whatever the result, so at most one is
  // kept for the pair and a success leaves none.
  std::erase_if(errors,
                [&](const BenchError& e) { return e.kind == test.kind && e.device == device; });
  if (!result) errors.push_back(BenchError{test.kind, device, result.error().message(), now});
}

// Reads the whole history, adds one record and writes it back, with no lock of its own. Its
// callers run inside a series that holds the folder's claim, which keeps two such rewrites of one
// folder apart.
std::expected<void, IoError> SyncService::bench_save(const std::string& share_id,
                                                     const bench::Record& record) {
  auto state = share_state(share_id);
  if (!state) return std::unexpected(state.error());
  bench::History history = bench::History::load(*state);
  history.add(record);
  return history.save(*state);
}

std::expected<bench::Record, IoError> SyncService::bench_disk_now(const Share& share,
                                                                  std::uint64_t size) {
  auto times = bench::disk(share.folder, size);
  if (!times) return std::unexpected(times.error());
  bench::Record r;
  r.kind = bench::Kind::Disk;
  r.device = device_id();
  // Writing counts as up and reading as down. The rates use the size that bench::disk reports, not
  // the one asked for.
  r.up = rate(times->size, times->write);
  r.down = rate(times->size, times->read);
  r.bytes = times->size;
  r.up_ms = millis(times->write);
  r.down_ms = millis(times->read);
  r.at = env_->wall_secs();
  r.app = std::string(base::kVersion);
  r.cached = times->cached;
  // A result that cannot be saved is returned as a failure, so it appears among the errors instead
  // of being lost silently.
  if (auto saved = bench_save(share.id, r); !saved) return std::unexpected(saved.error());
  return r;
}

std::expected<bench::Record, IoError> SyncService::bench_network_now(const Share& share,
                                                                     const std::string& device,
                                                                     std::uint64_t size) {
  if (share.ended) return std::unexpected(fail(base::IoKind::NotFound, kEnded));
  // Kept between 1 and kMaxNetworkBytes. This amount goes each way, so a test moves twice as much
  // in total.
  const std::uint64_t amount = size == 0 ? 1 : std::min(size, bench::kMaxNetworkBytes);
  std::optional<Peer> peer;
  std::vector<net::SocketAddr> addrs;
  {
    // Peer and addresses are copied under the lock, which is released before dialling so that a
    // slow connection does not hold up the service. Membership comes from the share as the series
    // got it, the peer's record from the store as it is now.
    std::lock_guard lock(mu_);
    const bool member =
        std::find(share.peers.begin(), share.peers.end(), device) != share.peers.end();
    for (const auto& p : store_.peers) {
      if (member && p.id == device) peer = p;
    }
    if (peer) {
      // A folder owned elsewhere is reached at its owner's address; any
      // other member of it at its own.
      const bool is_owner = !share.owner && !share.peers.empty() && share.peers.front() == device;
      // In a folder owned elsewhere, the first id in peers is the owner's.
      addrs = is_owner ? share.owner_addrs : peer_addrs(store_, *peer);
    }
  }
  if (!peer) return std::unexpected(fail(base::IoKind::NotFound, kNotADevice));
  if (!speaks_bench(version_) || !speaks_bench(peer->v)) {
    return std::unexpected(fail(base::IoKind::Unsupported, kOlder));
  }
  if (addrs.empty()) return std::unexpected(fail(base::IoKind::NotFound, kNoAddress));

  auto stream = net::dial(addrs);
  if (!stream) return std::unexpected(stream.error());
  static constexpr std::string_view kBody = "session";
  auto channel = net::connect(std::move(*stream), private_, net::kSessionTrusted,
                              base::as_bytes(kBody), nullptr);
  if (!channel) return std::unexpected(channel.error());
  // An address tells only where something answers. The key of the channel must match the one
  // stored for this peer, and that is settled before the hello names the folder.
  if (hex(base::ByteView(channel->remote_key().data(), channel->remote_key().size())) !=
      peer->public_key) {
    return std::unexpected(fail(base::IoKind::PermissionDenied, kKeyChanged));
  }
  msg::Hello hello;
  hello.share = share.id;
  hello.v = version_;
  hello.fetch = true;
  hello.bench = true;
  // The hello has to precede bench::client: serve_bench on the other side looks the folder up by
  // the share id in it.
  if (auto sent = send(*channel, Msg(std::move(hello))); !sent) {
    return std::unexpected(sent.error());
  }
  auto times = bench::client(*channel, amount, amount);
  if (!times) return std::unexpected(times.error());
  bench::Record r;
  r.kind = bench::Kind::Network;
  r.device = device;
  r.up = rate(amount, times->up);
  r.down = rate(amount, times->down);
  r.bytes = amount;
  r.up_ms = millis(times->up);
  r.down_ms = millis(times->down);
  r.at = env_->wall_secs();
  r.app = std::string(base::kVersion);
  r.cached = false;
  if (auto saved = bench_save(share.id, r); !saved) return std::unexpected(saved.error());
  return r;
}

// Answers one test of another device. A refusal also goes through bench::serve, which is told
// whether the test is allowed and whether another is being served.
Served SyncService::serve_bench(net::Channel& channel, const msg::Hello& hello) {
  auto found = share_and_peer(hello.share, channel.remote_key());
  const bool allowed = found && !found->first.ended;
  // exchange sets the flag and returns its old value in one step. The first caller gets false; a
  // second one meanwhile gets true and must leave the flag alone below, or a third could start
  // beside the first. The flag covers the whole service, not one folder.
  const bool busy = bench_serving_.exchange(true);
  auto served = bench::serve(channel, allowed, busy);
  if (!busy) bench_serving_ = false;
  return served;
}

// Gathers copies from several sources, each under its own lock in turn, so the parts may be
// moments apart. Missing saved data gives empty lists; an unknown folder is the one error.
std::expected<SpeedView, IoError> SyncService::speed(const std::string& share_id) {
  auto share = share_by_id(share_id);
  if (!share) return std::unexpected(fail(base::IoKind::NotFound, kNoShare));
  SpeedView view;
  view.share = share->id;
  view.me = device_id();
  const std::uint64_t now = env_->wall_secs();
  // The comparison keeps the unsigned subtraction from wrapping when the clock stands within a
  // week of zero.
  view.observed_since = now > kWeek ? now - kWeek : 0;

  std::optional<traffic::Ledger> ledger;
  {
    // The ledger in memory comes first because it can hold counts that record_traffic has not
    // saved yet.
    std::lock_guard lock(traffic_mu_);
    if (auto it = ledgers_.find(share->id); it != ledgers_.end()) ledger = it->second.ledger;
  }
  if (!ledger) {
    // Loaded for this view alone and not put into ledgers_.
    const auto state = share_dir(share->id);
    ledger = state ? traffic::Ledger::load(*state) : traffic::Ledger{};
  }
  const std::vector<Peer> peers = bench_peers(*share);

  std::map<std::string, traffic::Counts> sums;
  for (const auto& b : ledger->hours) {
    // A bucket counts whole if its end lies past the start of the window. With hours of 3600 s and
    // a start of 1,000,000, the bucket at 997,200 ends at 1,000,800 and is in; the one at 993,600
    // is out.
    if (b.t + traffic::kHour > view.observed_since) sums[b.d] += b.c;
  }
  for (const auto& b : ledger->days) {
    if (b.t + traffic::kDay > view.observed_since) sums[b.d] += b.c;
  }
  for (const auto& [id, counts] : sums) {
    std::string name;
    // The present name of a member wins; a device that has left the folder keeps the name its
    // ledger remembers, or an empty one.
    if (auto p =
            std::find_if(peers.begin(), peers.end(), [&](const Peer& x) { return x.id == id; });
        p != peers.end()) {
      name = p->name;
    } else if (auto n = ledger->names.find(id); n != ledger->names.end()) {
      name = n->second;
    }
    view.observed.push_back(bench::observed(id, std::move(name), counts));
  }

  if (const auto state = share_dir(share->id)) {
    const bench::History history = bench::History::load(*state);
    view.network = history.of(bench::Kind::Network);
    view.disk = history.of(bench::Kind::Disk);
  }
  {
    std::lock_guard lock(bench_mu_);
    // find, not [], so that looking at a folder does not create a test state for it.
    if (auto it = bench_.find(share->id); it != bench_.end()) {
      view.running = it->second.running;
      view.errors = it->second.errors;
    }
  }
  // Devices too old to test are listed too, with supported false.
  for (const auto& p : peers) {
    view.devices.push_back(SpeedDevice{p.id, p.name, p.kind == std::optional<std::string>("server"),
                                       speaks_bench(version_) && speaks_bench(p.v)});
  }
  return view;
}

}  // namespace kestrin_sync::service
