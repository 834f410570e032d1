#pragma once
// One shared folder kept by two real hosts for the end-to-end sync tests:
// side a owns it, side b holds a copy (cli/tests/two_devices.h). Besides the
// fixture, helpers that look at the two copies on disk and at the member's
// rounds as its status shows them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tests/two_devices.h"

namespace kestrin_cli::testing::shared {

// The id of the one shared folder.
inline constexpr const char* kShare = "5ca1ab1e0ddba115";

// Writes a file whole; `age` seconds in the past as its modification time
// when given (a rescan leaves a file changed in the last 2 s for later).
void put(const fs::path& p, std::string_view text, std::optional<int> age = std::nullopt);
// A file's bytes as text, or "<none>" when it cannot be read.
std::string read(const fs::path& p);
std::string hash_of(std::string_view text);

// What a folder holds: each path (links not followed, landing files left
// out) with its kind ('f' file, 'd' folder, 'l' link, '?' other) and size.
using Listing = std::map<std::string, std::pair<char, std::uintmax_t>>;
Listing listing(const fs::path& root);

// Whether two files hold the same bytes.
bool same_bytes(const fs::path& x, const fs::path& y);

// The paths of the conflict copies in a folder.
std::vector<std::string> conflict_copies(const fs::path& root);

// Every copy of `rel` in the recycle folder of a device's share.
std::vector<fs::path> recycled(const Device& d, const std::string& rel);

// The landing files below a folder (regular files named ".kssync-", 12
// lower-case hex digits, ".part"), links not followed.
std::vector<std::string> landing_files(const fs::path& root);

class SharedFolder : public TwoDeviceTest {
 protected:
  // Both watches stopped, trusting each other, the folder shared.
  void SetUp() override;
  void start_both();

  // The share as a device's status lists it; null when it is not listed.
  kestrin::json::Value share_of(const Device& d);
  // The member's last round with the owner: its time (0 when none yet) and
  // its error ("" when it went well).
  std::pair<std::uint64_t, std::string> last_round();
  // Whether the member's round with the owner is under way.
  bool in_round();
  // What the test prints when a wait ran out.
  std::string why();
  // Polls `done` every 100 ms for at most `limit`. With `ask_sync`, each
  // look follows a "sync_now" to the member, which rescans its copy and
  // starts a round at once (the request waits for a round that runs).
  bool until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit,
             bool ask_sync = true);
  // How the two copies differ, one line per path, for a failure's text.
  std::string differences();
  bool same();
  // Waits until the member has had `n` good rounds after `since`.
  ::testing::AssertionResult good_rounds(int n, std::uint64_t since);
  // Brings side b's end of the link down or up.
  bool link(const char* how);

  fs::path owner_copy;
  fs::path member_copy;
};

}  // namespace kestrin_cli::testing::shared
