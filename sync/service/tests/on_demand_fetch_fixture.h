#pragma once
// The fixture of the on-demand fetch tests: a member's folder kept on demand
// and an owner's folder, each with its index and agreed hashes, set up from a
// table row (what the member holds, what the owner lists), and one fetch
// step run over a loopback pair of channels against the owner serving its
// files. The bodies are in on_demand_fetch_fixture.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/folder/folder.h"
#include "sync/ledger/activity.h"
#include "sync/msg/msg.h"
#include "sync/ondemand/catalog.h"
#include "sync/service/service.h"
#include "sync/service/tests/rounds_fixture.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::service::on_demand_fetch_fixture {

using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace folder = kestrin_sync::folder;
namespace ondemand = kestrin_sync::ondemand;
namespace activity = kestrin_sync::activity;
using folder::Entry;
using namespace kestrin_sync::service::rounds_fixture;

inline constexpr std::uint64_t kNow = 1'700'000'000;

// What the member holds at a path before the round.
enum class Here {
  Nothing,      // no entry, nothing on disk
  Online,       // a placeholder of the catalog
  Held,         // the agreed version on disk and in the index
  EditedSince,  // indexed as the agreed version, rewritten after the scan
  Changed,      // changed here since the agreement, indexed so
  Vanished,     // indexed as changed here, gone from disk since the scan
  Link,         // a symbolic link, never indexed
};
// What the owner lists for it.
enum class Owner { Changes, Same, Deletes, ListsButLacks };
// What the member has afterwards.
// (StaysOnline: the placeholder and its entries are left as they were.)
enum class Outcome { Online, Fetched, ConflictCopy, Removed, Kept, StaysOnline };

struct Row {
  const char* path;
  Here here;
  Owner owner;
  Outcome want;
};

inline std::string v0(const Row& r) { return std::string("agreed ") + r.path; }
inline std::string v1(const Row& r) { return std::string("owner's new ") + r.path; }
inline std::string mine(const Row& r) { return std::string("member's own ") + r.path; }

class OnDemandFetch : public ::testing::Test {
 protected:
  TempDir data{"svc"}, here_root{"here"}, there_root{"there"}, here_state{"hs"}, there_state{"ts"},
      outside{"outside"};
  std::shared_ptr<SyncService> svc = service_in(data.path());
  folder::LocalIndex here, there;
  folder::BaseMap here_base, there_base;
  ondemand::Catalog catalog;

  void have(folder::LocalIndex& index, const fs::path& root, const std::string& p,
            std::string_view text);

  void set_up(const Row& r);

  struct Outcome2 {
    std::expected<GotList, IoError> got;
    std::expected<std::uint64_t, IoError> served;
    std::vector<activity::Event> events;
  };

  Outcome2 run();

  // Conflict copies of `p` in the member's folder.
  std::vector<std::string> copies_of(const std::string& p);
};

}  // namespace kestrin_sync::service::on_demand_fetch_fixture
