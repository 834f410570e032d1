#pragma once
// The search-word exchange of a shared folder. Word lists are keyed by
// content hash: a device that holds the content extracts them, and a member
// asks its owner for the lists its search database still lacks, so that it
// can search the content of files it has not read itself.
//
//   member: get_words {hs: [(path, hash)...]}   (at most 200 pairs)
//   owner:  words {list: [(hash, [word...])...]}
//
// Every failure of the search database is dropped here: the exchange then
// yields fewer word lists, never a failed round.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "sync/msg/msg.h"
#include "sync/msg/records.h"
#include "sync/net/net.h"

namespace kestrin_sync::search {
class SearchIndex;
}

namespace kestrin_sync::service::words_exchange {

using kestrin::base::IoError;

// Pairs a member asks for per round, and answer entries it stores.
inline constexpr std::size_t kAskLimit = 200;
// Asked pairs an answering device handles per ask.
inline constexpr std::size_t kAnswerLimit = 200;
// Pairs the owner fills after a round.
inline constexpr std::size_t kFillLimit = 100;
// Words kept of one answer entry.
inline constexpr std::size_t kWordsPerEntry = 400;
// After this long an answer only gives lists that are stored already.
inline constexpr std::chrono::milliseconds kExtractBudget{2500};

// A monotonic clock in nanoseconds; tests replace it.
using Clock = std::function<std::int64_t()>;
std::int64_t steady_ns();

// 64 characters, each a digit or a letter a to f in either case.
bool word_hash(std::string_view h);

// The member's side, on its round's link: asks for the lists its database
// lacks and stores the answers for the hashes it asked, in lower case.
// Fails only with the link's failure or "expected words".
std::expected<void, IoError> ask_words(net::Channel& channel, search::SearchIndex& idx);

// The answer to an ask, over this device's folder and entry map: one entry
// per asked pair that names a file held here with that hash, from the
// stored list or by extraction. `idx` may be null (no usable database):
// lists are then extracted and not stored.
msg::Words answer_words(const std::filesystem::path& root,
                        const std::map<std::string, folder::Entry>& files, search::SearchIndex* idx,
                        const std::vector<PathHash>& asked, const Clock& clock = steady_ns,
                        std::chrono::milliseconds budget = kExtractBudget);

// The owner's side after a round: extracts and stores up to 100 missing
// lists of its own files.
void fill_words(const std::filesystem::path& root,
                const std::map<std::string, folder::Entry>& files, search::SearchIndex& idx,
                const Clock& clock = steady_ns);

}  // namespace kestrin_sync::service::words_exchange
