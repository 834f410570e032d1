/*
 * Runs the worker program through a VaultWorker and turns replies into short strings that tests
 * can compare. A test takes a client, has create_and_protect make the vault and tell its name,
 * writes documents, ticks until idle, then reads the history or restores a revision. The folders
 * lie in one temporary directory, while the clock and the restore count carry over from call to
 * call within a test. Unexpected replies are reported with EXPECT, so the test goes on after them.
 */
#include "worker/tests/worker_process_fixture.h"

#include <fstream>
#include <random>

namespace kestrin_worker::testing {

std::string kind_of(const CallResult& r) {
  if (r) return "ok " + std::string(r->kind());
  if (r.error().kind == ClientError::Kind::Vault) return "error " + r.error().error_kind;
  return r.error().text();
}

// The C++ standard fixes the sequence of mt19937, and plain % stands in for a distribution, whose
// results may differ between libraries.
std::string prose(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < bytes) {
    out += std::to_string(rng() % 100000);
    out += (rng() % 9 == 0) ? "\n" : " lorem ";
  }
  // The last piece can run past the requested size, so the tail is cut to make the length exact.
  out.resize(bytes);
  return out;
}

std::optional<std::uint64_t> vm_size(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The label is seven characters long; stoull skips the blanks after it and stops before the
    // unit, so "VmSize: 2048 kB" gives 2048 * 1024 = 2097152 bytes.
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  // Reached when the process is gone, since getline then fails at once, or when its status has no
  // such line.
  return std::nullopt;
}

WorkerProcess::WorkerProcess() {
  fs::create_directories(keys());
  fs::create_directories(docs());
}

WorkerProcess::~WorkerProcess() = default;

VaultWorker WorkerProcess::client(std::uint64_t memory) {
  auto w = VaultWorker::with_limits(KESTRIN_WORKER_PROGRAM,
                                    capped_worker::Limits{memory, std::chrono::seconds(120)});
  EXPECT_TRUE(w.has_value());
  return std::move(*w);
}

protocol::Keys WorkerProcess::key_sources() const {
  return protocol::Keys{protocol::KeyStoreKind::None, keys().string()};
}

Request WorkerProcess::create_request(const fs::path& root, std::string_view id) const {
  Request::Create c;
  c.root = root.string();
  c.volume_root = tmp_.path().string();
  c.vault_id = std::string(id);
  c.name = "worker test";
  c.created = "1765670400";
  c.index_location = "beside";
  c.keys = key_sources();
  return Request{c};
}

Request WorkerProcess::open_request() const {
  return Request{Request::Open{vault().string(), tmp_.path().string(), key_sources(), false}};
}

std::string WorkerProcess::create_and_protect(VaultWorker& w) {
  auto opened = w.call(create_request(vault()));
  EXPECT_EQ(kind_of(opened), "ok opened");
  if (!opened) return {};
  const std::string name = opened->get<Reply::Opened>().vault;
  EXPECT_EQ(kind_of(w.call(Request{Request::Protect{name, docs().string()}})), "ok protected");
  return name;
}

void WorkerProcess::write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::uint64_t WorkerProcess::tick_until_idle(VaultWorker& w, const std::string& name) {
  std::uint64_t captured = 0;
  for (int i = 0; i < 60; ++i) {
    // The clock moves before each call, so no two ticks carry the same time. The cap of 60 rounds
    // keeps a vault that never settles from hanging the test.
    now_ += kSecond;
    auto r = w.call(Request{Request::Tick{name, now_, {}}});
    EXPECT_EQ(kind_of(r), "ok ticked");
    if (!r) break;
    const auto& t = r->get<protocol::TickInfo>();
    EXPECT_EQ(t.failed, 0u);
    captured += t.captured.size();
    if (t.pending == 0) break;
  }
  return captured;
}

Reply::History WorkerProcess::history(VaultWorker& w, const std::string& name, const fs::path& p) {
  auto r = w.call(Request{Request::History{name, p.string()}});
  EXPECT_EQ(kind_of(r), "ok history");
  return r ? r->get<Reply::History>() : Reply::History{};
}

std::string WorkerProcess::restored(VaultWorker& w, const std::string& name, const fs::path& p) {
  const auto h = history(w, name, p);
  // A marker rather than an empty string, which a restored empty file would also give.
  if (h.revisions.empty()) return "<no revision>";
  // Counting up first gives out/1, out/2 and so on, so a restore never meets the file of an
  // earlier one.
  const fs::path target = tmp_ / "out" / std::to_string(++restores_);
  fs::create_directories(target.parent_path());
  auto r = w.call(Request{Request::Restore{name, h.revisions.back().id, target.string(), false}});
  EXPECT_EQ(kind_of(r), "ok restored");
  return read_all(target);
}

}  // namespace kestrin_worker::testing
