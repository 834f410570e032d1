#pragma once
// The member's fetch step of a round for a folder kept on demand: files the
// owner adds or changes become online-only entries of the catalog unless
// they are pinned or already held here; those are fetched one at a time,
// whole, with the plain request and answer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "sync/folder/folder.h"
#include "sync/msg/msg.h"
#include "sync/net/net.h"
#include "sync/service/rounds.h"
#include "sync/service/service.h"

namespace kestrin_sync::ondemand {
struct Catalog;
}

namespace kestrin_sync::service {

// Writes down the steps of the agreed versions a fetch is about to take
// (folder/moves.h); its error ends the fetch before anything is done.
using PlannedSteps = std::function<std::expected<void, IoError>(std::vector<folder::Planned>)>;

// Plans the owner's entries against `files` and `base`, applies deletions
// and agreements, records online-only files in `catalog` and fetches what
// is pinned or held here. `files`, `base` and the catalog's placeholders,
// `opened` and `opens` change in place; the caller saves them. The (path,
// hash) pairs now held of the owner's (online-only ones included), in the
// order they were settled, and every step of the agreed versions.
std::expected<rounds::Fetched, IoError> fetch_on_demand(
    net::Channel& channel, const std::filesystem::path& root, const std::filesystem::path& state,
    std::map<std::string, folder::Entry>& files, folder::BaseMap& base, ondemand::Catalog& catalog,
    const std::vector<folder::Entry>& owner_files, std::string_view owner_name, Meter& meter,
    std::uint64_t now_secs, const PlannedSteps& planned = {});

// Removes the placeholder registration of a shared folder; errors are
// ignored.
void clear_placeholders(const std::filesystem::path& root);

// Clears the placeholders of every folder of the sync data folder `data_dir`
// that this device joined on demand and that exists; how many folders. A
// missing or damaged "sync.json" has none.
std::uint64_t cleanup_explorer(const std::filesystem::path& data_dir);

// Placeholders are handed to the provider at most this many at a time.
inline constexpr std::size_t kPlaceholderSlice = 500;

}  // namespace kestrin_sync::service
