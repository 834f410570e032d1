// The search-word exchange: the member's ask, the answer of the device that
// holds the content, and the owner's filling of its own missing lists.

#include "sync/service/words_exchange.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "sync/blocks/paths.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/search/search.h"
#include "sync/words/words.h"

namespace kestrin_sync::service::words_exchange {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

char lower_hex(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view h) {
  std::string out(h);
  std::transform(out.begin(), out.end(), out.begin(), lower_hex);
  return out;
}

// A stored list read back: split at single blanks, empty pieces dropped.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The words of the regular file `rel` under `root`, reached without
// following a symbolic link anywhere on the way; none when there is no such
// file. The extractor reads the very file that was checked, through its open
// descriptor, so a link swapped in meanwhile is never read.
std::optional<std::vector<std::string>> extract_held(const fs::path& root, std::string_view rel) {
  auto fd = folder::open_regular(root, rel);
  if (!fd) return std::nullopt;
  const fs::path through = "/proc/self/fd/" + std::to_string(fd->get());
  return words::extract(through, rel);
}

}  // namespace

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool word_hash(std::string_view h) {
  return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::expected<void, IoError> ask_words(net::Channel& channel, search::SearchIndex& idx) {
  auto wanted = idx.wanting_words(kAskLimit);
  if (!wanted || wanted->empty()) return {};
  // Only answers for what was asked are taken: a peer cannot fill the
  // database with lists of contents this device never named.
  std::set<std::string> asked;
  msg::GetWords ask;
  ask.hs.reserve(wanted->size());
  for (auto& [p, h] : *wanted) {
    asked.insert(lowered(h));
    ask.hs.emplace_back(std::move(p), std::move(h));
  }
  if (auto r = send(channel, Msg(std::move(ask))); !r) return r;
  auto reply = recv(channel);
  if (!reply) return std::unexpected(reply.error());
  auto* answer = reply->get_if<msg::Words>();
  if (answer == nullptr) {
    return std::unexpected(IoError::custom(base::IoKind::InvalidData, "expected words"));
  }
  const std::size_t n = std::min(answer->list.size(), kAskLimit);
  for (std::size_t i = 0; i < n; ++i) {
    auto& [h, list] = answer->list[i];
    if (!word_hash(h)) continue;
    const std::string key = lowered(h);
    // Each asked hash is stored once; a repeated entry is ignored.
    if (asked.erase(key) == 0) continue;
    if (list.size() > kWordsPerEntry) list.resize(kWordsPerEntry);
    (void)idx.set_words(key, list);
  }
  return {};
}

msg::Words answer_words(const fs::path& root, const std::map<std::string, folder::Entry>& files,
                        search::SearchIndex* idx, const std::vector<PathHash>& asked,
                        const Clock& clock, std::chrono::milliseconds budget) {
  const std::int64_t start = clock();
  const std::int64_t budget_ns = std::chrono::nanoseconds(budget).count();
  msg::Words out;
  const std::size_t n = std::min(asked.size(), kAnswerLimit);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [p, h] = asked[i];
    if (!folder::safe_rel(p)) continue;
    const auto it = files.find(p);
    if (it == files.end() || it->second.h != h || !word_hash(h)) continue;
    const std::string key = lowered(h);
    if (idx != nullptr) {
      auto stored = idx->words(key);
      if (stored && *stored) {
        out.list.emplace_back(key, split_words(**stored));
        continue;
      }
    }
    if (clock() - start > budget_ns) continue;
    auto got = extract_held(root, p);
    if (!got) continue;
    if (idx != nullptr) (void)idx->set_words(key, *got);
    out.list.emplace_back(key, std::move(*got));
  }
  return out;
}

void fill_words(const fs::path& root, const std::map<std::string, folder::Entry>& files,
                search::SearchIndex& idx, const Clock& clock) {
  auto wanted = idx.wanting_words(kFillLimit);
  if (!wanted || wanted->empty()) return;
  std::vector<PathHash> pairs(std::make_move_iterator(wanted->begin()),
                              std::make_move_iterator(wanted->end()));
  (void)answer_words(root, files, &idx, pairs, clock);
}

}  // namespace kestrin_sync::service::words_exchange
