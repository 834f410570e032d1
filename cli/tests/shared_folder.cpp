/*
 * Sets up one folder shared by two devices, waits for sync rounds between them and compares the
 * two copies on disk. SetUp leaves both watches stopped, so a test can place files before
 * start_both runs them. The waits go through until, which nudges side b and polls a condition;
 * good_rounds does so with the time and error that last_round takes from b's status. The folder
 * helpers walk the disk and ask no device, so they show what is there at that moment, even halfway
 * through a round.
 */
#include "cli/tests/shared_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <variant>

#include "base/blake3.h"

namespace kestrin_cli::testing::shared {

namespace json = kestrin::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void put(const fs::path& p, std::string_view text, std::optional<int> age) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // The block above has closed the stream by now. With the file still open, the last flush would
  // come later and move the modification time back to the present.
  if (age) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(*age));
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<none>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hash_of(std::string_view text) { return kestrin::base::blake3(text).hex(); }

Listing listing(const fs::path& root) {
  Listing out;
  std::error_code ec;
  // With the error code overloads a missing root gives an empty listing instead of an exception,
  // and a failed step ends the walk with what was gathered so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".kssync-", 0) == 0) continue;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    char kind = '?';
    // Stays 0 for all but regular files, so folder sizes, which depend on the file system, cannot
    // make two copies look different.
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

// A file that cannot be opened equals nothing, so two missing files are not the same.
bool same_bytes(const fs::path& x, const fs::path& y) {
  const int fx = ::open(x.c_str(), O_RDONLY | O_CLOEXEC);
  const int fy = ::open(y.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fx >= 0 && fy >= 0;
  // 1 << 20 is 1,048,576 bytes for each buffer, allocated once per thread and reused by later
  // calls.
  static thread_local std::vector<char> bx(1 << 20), by(1 << 20);
  while (same) {
    const ssize_t nx = ::read(fx, bx.data(), bx.size());
    ssize_t ny = 0;
    // A read may return less than asked, so y is read until it matches x's block. If x gives 1000
    // bytes and y gives 600, the next read asks for 400; should y end there, ny stays 600 and the
    // files differ.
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

std::vector<std::string> conflict_copies(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& [p, what] : listing(root)) {
    // The mark may stand anywhere in the path, so a plain file inside a folder so named counts
    // too, while the folder itself does not.
    if (what.first == 'f' && p.find(" (conflict ") != std::string::npos) out.push_back(p);
  }
  return out;
}

std::vector<fs::path> recycled(const Device& d, const std::string& rel) {
  std::vector<fs::path> out;
  const fs::path bin = d.sync_dir() / "shares" / kShare / "recycle";
  std::error_code ec;
  for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
    // Each entry of the bin is tried as a root of its own: for "x/y.txt" an entry E is searched
    // for E/x/y.txt. The results come in directory order, which is unspecified.
    if (fs::is_regular_file(it->path() / rel)) out.push_back(it->path() / rel);
  }
  return out;
}

std::vector<std::string> landing_files(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // 8 characters of prefix, 12 digits and 5 of suffix make 25. The first non-digit from position
    // 8 on must be the dot at 20; an earlier one means a bad digit. The length is tested first,
    // which keeps substr(20) in range.
    if (name.size() != 25 || name.rfind(".kssync-", 0) != 0 || name.substr(20) != ".part" ||
        name.find_first_not_of("0123456789abcdef", 8) != 20 ||
        !fs::is_regular_file(it->symlink_status(ec))) {
      continue;
    }
    out.push_back(fs::relative(it->path(), root).string());
  }
  return out;
}

void SharedFolder::SetUp() {
  TwoDeviceTest::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // asked for before devices is used.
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

// A failed assertion leaves only this method; a test that must stop then has to check
// HasFatalFailure itself.
void SharedFolder::start_both() {
  ASSERT_TRUE(devices->start(devices->a()));
  ASSERT_TRUE(devices->start(devices->b()));
}

kestrin::json::Value SharedFolder::share_of(const Device& d) {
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

std::pair<std::uint64_t, std::string> SharedFolder::last_round() {
  const json::Value share = share_of(devices->b());
  const json::Value* peers = share.find("peers");
  if (peers == nullptr || peers->as_array() == nullptr || peers->as_array()->empty()) {
    // The error text keeps good_rounds waiting when b gives no usable status, just as a failed
    // round does.
    return {0, "the share lists no owner"};
  }
  const json::Value& owner = peers->as_array()->front();
  const json::Value* at = owner.find("last_sync");
  const json::Value* error = owner.find("error");
  return {at != nullptr && at->as_u64() != nullptr ? *at->as_u64() : 0,
          error != nullptr && error->as_string() != nullptr ? *error->as_string() : ""};
}

std::string SharedFolder::why() {
  const auto [at, error] = last_round();
  return "member's last round at " + std::to_string(at) + ": " +
         (error.empty() ? "no error" : error) + "\nwatch b: " + devices->b().out();
}

bool SharedFolder::until(const std::function<bool()>& done, Clock::duration limit, bool ask_sync) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ask_sync) (void)devices->ask(devices->b(), R"({"op":"sync_now"})");
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look, without a sync request, catches a change made during the final sleep. It also
  // means that `done` runs at least once even with a zero limit.
  return done();
}

std::string SharedFolder::differences() {
  const Listing x = listing(owner_copy), y = listing(member_copy);
  std::string out;
  auto say = [](const Listing& l, const std::string& p) {
    const auto it = l.find(p);
    return it == l.end() ? std::string("none")
                         : std::string(1, it->second.first) + std::to_string(it->second.second);
  };
  std::map<std::string, int> paths;
  // Indexing only inserts the key; the map serves as a sorted union of both sides' paths.
  for (const auto& [p, w] : x) paths[p];
  for (const auto& [p, w] : y) paths[p];
  for (const auto& [p, w] : paths) {
    // Conflict copies are listed even when both sides agree on them. A 5-byte file that only the
    // owner has reads "owner f5, member none".
    if (say(x, p) != say(y, p) || p.find(" (conflict ") != std::string::npos) {
      out += p + ": owner " + say(x, p) + ", member " + say(y, p) + "\n";
    }
  }
  return out;
}

// Compares paths, kinds and sizes only; equal sizes with different bytes pass here, which is what
// same_bytes is for.
bool SharedFolder::same() { return listing(owner_copy) == listing(member_copy); }

::testing::AssertionResult SharedFolder::good_rounds(int n, std::uint64_t since) {
  std::uint64_t seen = since;
  for (int i = 0; i < n; ++i) {
    if (!until(
            [&] {
              const auto [at, error] = last_round();
              // A failed round does not end the wait, it only has to be followed by a good one.
              // Each of the `n` waits has its own 90 s.
              return error.empty() && at > seen;
            },
            90s)) {
      return ::testing::AssertionFailure() << why();
    }
    // Moving the mark forward keeps one round from counting twice: from 0, rounds at 100 and 160
    // satisfy n = 2.
    seen = last_round().first;
  }
  return ::testing::AssertionSuccess();
}

bool SharedFolder::link(const char* how) {
  return devices->in(devices->b(), {"ip", "link", "set", "veth0", how}).code == 0;
}

bool SharedFolder::in_round() {
  const json::Value share = share_of(devices->b());
  const json::Value* peers = share.find("peers");
  if (peers == nullptr || peers->as_array() == nullptr || peers->as_array()->empty()) {
    // False also stands for a status that could not be read, so it does not prove that b is idle.
    return false;
  }
  const json::Value* active = peers->as_array()->front().find("active");
  return active != nullptr && active->as_bool() != nullptr && *active->as_bool();
}

}  // namespace kestrin_cli::testing::shared
