/*
 * Builds both sides of one fetch step from a table row and runs the step over a pair of connected
 * channels. set_up has to come before run, as it fills the folders, indexes, agreed hashes and
 * catalog that run hands to the two ends. Afterwards copies_of looks on the member's disk for
 * conflict copies.
 */
#include "sync/service/tests/on_demand_fetch_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "sync/msg/wire.h"
#include "sync/service/on_demand.h"
#include "sync/service/rounds.h"
#include "sync/transfer/tests/pair.h"

namespace kestrin_sync::service::on_demand_fetch_fixture {

namespace transfer = kestrin_sync::transfer;

// The modification time is read back from the written file, so that the index entry agrees with
// the disk. If stat fails, the assertion returns before the index is touched.
void OnDemandFetch::have(folder::LocalIndex& index, const fs::path& root, const std::string& p,
                         std::string_view text) {
  put(root / p, text);
  Entry e = entry_of(p, text);
  struct stat st {};
  ASSERT_EQ(::stat((root / p).c_str(), &st), 0);
  e.m = folder::mtime_ns(st);
  index.files[p] = e;
}

void OnDemandFetch::set_up(const Row& r) {
  const std::string p = r.path;
  switch (r.here) {
    case Here::Nothing:
      break;
    case Here::Online:
      catalog.placeholders[p] = entry_of(p, v0(r));
      here.files[p] = entry_of(p, v0(r));
      here_base[p] = hash_of(v0(r));
      // Open records are filled in too, so a test can tell whether they survive the fetch.
      catalog.opened[p] = 5;
      catalog.opens[p] = {5};
      break;
    case Here::Held:
      have(here, here_root.path(), p, v0(r));
      here_base[p] = hash_of(v0(r));
      break;
    case Here::EditedSince:
      have(here, here_root.path(), p, v0(r));
      here_base[p] = hash_of(v0(r));
      // Written after have, so the index still describes the agreed text while the disk holds the
      // member's own.
      put(here_root / p, mine(r));
      break;
    case Here::Changed:
      have(here, here_root.path(), p, mine(r));
      here_base[p] = hash_of(v0(r));
      break;
    case Here::Vanished:
      here.files[p] = entry_of(p, mine(r));
      here_base[p] = hash_of(v0(r));
      break;
    case Here::Link:
      put(outside / "target", "outside the folder");
      fs::create_symlink(outside / "target", here_root / p);
      break;
  }
  switch (r.owner) {
    case Owner::Changes:
      have(there, there_root.path(), p, v1(r));
      break;
    case Owner::Same:
      have(there, there_root.path(), p, v0(r));
      break;
    case Owner::Deletes:
      there.files[p] = folder::deleted_entry(p);
      break;
    // Only the entry exists, with no file behind it to serve.
    case Owner::ListsButLacks:
      there.files[p] = entry_of(p, v1(r));
      break;
  }
}

OnDemandFetch::Outcome2 OnDemandFetch::run() {
  auto pair = transfer::testing::channel_pair();
  Outcome2 out{GotList{}, 0, {}};
  Meter serve_meter(*svc, "0123456789abcdef", "there", "There");
  // Both ends talk to each other within this call, so the owner's end needs its own thread.
  std::thread server([&] {
    out.served = rounds::serve_gets(pair.server, there_root.path(), there_state.path(), there,
                                    there_base, &Msg::turn, serve_meter);
  });
  Meter meter(*svc, "0123456789abcdef", "there", "There");
  std::vector<Entry> files;
  for (const auto& [p, e] : there.files) files.push_back(e);
  auto fetched = fetch_on_demand(pair.asker, here_root.path(), here_state.path(), here.files,
                                 here_base, catalog, files, "There", meter, kNow);
  if (fetched) {
    out.got = fetched->got;
  } else {
    out.got = std::unexpected(fetched.error());
  }
  (void)send(pair.asker, Msg(msg::Turn{fetched ? rounds::got_list(fetched->moves) : GotList{}}));
  // A Turn is sent even after a failed fetch, with an empty list, so the serving thread is not
  // left waiting for one. Joining comes before the return because that thread writes out.served.
  server.join();
  out.events = std::move(meter.take_batch()).into_events();
  return out;
}

std::vector<std::string> OnDemandFetch::copies_of(const std::string& p) {
  std::vector<std::string> out;
  // For "d/b.txt" this looks in "d" for names starting with "b.txt (conflict ".
  const std::string stem = fs::path(p).filename().string() + " (conflict ";
  const fs::path dir = (here_root / p).parent_path();
  // With the error code, a missing folder gives an empty result instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(stem, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace kestrin_sync::service::on_demand_fetch_fixture
