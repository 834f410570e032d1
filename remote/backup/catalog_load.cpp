// Reading a target's catalogs through its store: the listing and the walk of
// the chain from the newest catalog back to the one the local state knows.

#include "remote/backup/catalog.h"
#include "remote/backup/options.h"
#include "remote/backup/state.h"
#include "remote/store/store.h"

namespace kestrin_remote::backup {

asio::awaitable<Result<CatalogListing>> catalog_listing(store::RemoteStore& store,
                                                        std::string root) {
  auto names = co_await store.list(root + "/catalog/");
  if (!names) co_return fail(names.error());
  co_return catalog_listing_of(std::move(*names), root);
}

namespace {

// Gets and checks the catalog of generation g; `missing` is the failure when
// the store holds nothing under its name.
asio::awaitable<Result<CheckedCatalog>> fetch(store::RemoteStore& store,
                                              const BackupOptions& options, std::uint64_t g,
                                              const std::string& name, BackupError missing) {
  auto bytes = co_await store.get(name);
  if (!bytes) co_return fail(bytes.error());
  if (!*bytes) co_return fail(missing);
  co_return check_catalog(**bytes, name, g, options);
}

}  // namespace

asio::awaitable<Result<CheckedCatalog>> load_catalog(store::RemoteStore& store,
                                                     const BackupOptions& options,
                                                     const State* state) {
  auto r = root(options);
  if (!r) co_return fail(r.error());
  auto listing = co_await catalog_listing(store, *r);
  if (!listing) co_return fail(listing.error());
  const std::uint64_t recorded = state ? state->last_generation : 0;
  if (listing->empty()) co_return fail(recorded != 0 ? err::rollback() : err::not_found());

  const auto& [newest_g, newest_name] = listing->back();
  auto newest = co_await fetch(store, options, newest_g, newest_name, err::tampered());
  if (!newest) co_return newest;
  if (recorded == 0) co_return newest;
  if (state->target_id != options.target_id || newest_g < recorded) co_return fail(err::rollback());

  // Walk down the chain: each link's `prev` must name the mac of a catalog
  // between the recorded generation and its own.
  std::uint64_t current_g = newest_g;
  std::optional<std::string> prev = newest->body.prev;
  std::string current_mac = newest->mac;
  while (true) {
    if (current_g == recorded) {
      if (state->last_catalog_hash && *state->last_catalog_hash == current_mac) co_return newest;
      co_return fail(err::rollback());
    }
    if (!prev) co_return fail(err::rollback());
    bool linked = false;
    for (auto it = listing->rbegin(); it != listing->rend(); ++it) {
      const auto& [g, name] = *it;
      if (g >= current_g) continue;
      if (g < recorded) break;
      auto candidate = co_await fetch(store, options, g, name, err::rollback());
      if (!candidate) co_return fail(candidate.error());
      if (candidate->mac == *prev) {
        current_g = g;
        current_mac = candidate->mac;
        prev = candidate->body.prev;
        linked = true;
        break;
      }
    }
    if (!linked) co_return fail(err::rollback());
  }
}

}  // namespace kestrin_remote::backup
