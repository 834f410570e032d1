/*
 * Compares three hashes per path: the local one (L), the last agreed one (B) and the listed one
 * (P), with a path that has no entry and a deleted file both read as the empty hash. Planning only
 * returns actions and changes nothing, while taking a got list moves the base and the listed
 * entries that a later plan compares.
 */
#include "sync/folder/plan.h"

#include <string_view>
#include <unordered_map>

namespace kestrin_sync::folder {

std::vector<Action> plan(const std::map<std::string, Entry>& local, const std::vector<Entry>& peer,
                         const BaseMap& base) {
  std::vector<Action> out;
  for (const Entry& e : peer) {
    if (!safe_rel(e.p)) continue;
    const auto li = local.find(e.p);
    const std::string& L = li == local.end() ? std::string() : li->second.h;
    const auto bi = base.find(e.p);
    const std::string& B = bi == base.end() ? std::string() : bi->second;
    const std::string& P = e.h;
    if (L == P) {
      if (B != L) out.emplace_back(Agree{e.p, L});
    } else if (B == L) {
      if (!P.empty()) {
        out.emplace_back(Fetch{e});
      } else {
        out.emplace_back(Delete{e.p, L});
      }
    } else if (B == P || P.empty()) {
      // Only this side changed: its version stands.
    } else if (!L.empty()) {
      out.emplace_back(Conflict{e});
    } else {
      // Deleted here but changed there since the base: the version still held wins over the
      // deletion.
      out.emplace_back(Fetch{e});
    }
  }
  return out;
}

void take_got(std::span<const std::pair<std::string, std::string>> got,
              const std::map<std::string, Entry>& local, BaseMap& base, std::vector<Entry>* listed,
              bool deletions) {
  // Where each path stands in the listed entries (a path listed twice is
  // brought up to date at each place).
  std::unordered_map<std::string_view, std::vector<std::size_t>> at;
  if (listed != nullptr && !got.empty()) {
    for (std::size_t i = 0; i < listed->size(); ++i) at[(*listed)[i].p].push_back(i);
  }
  for (const auto& [p, h] : got) {
    if (!safe_rel(p)) continue;
    const auto li = local.find(p);
    const std::string& here = li == local.end() ? std::string() : li->second.h;
    // A file that changed here after the other device took it no longer matches, so its base stays
    // and the next plan still sees the change.
    if (here != h) continue;
    std::string& agreed = base[p];
    if (const auto places = at.find(p); places != at.end() && (deletions || !h.empty())) {
      for (const std::size_t i : places->second) {
        Entry& e = (*listed)[i];
        // `agreed` still holds the old base here, so it must move only after this loop. With base
        // and listing at h1 and h2 taken, the entry becomes h2; left at h1 beside a base of h2, it
        // would be fetched back.
        if (e.h.empty() || e.h == agreed) {
          e = h.empty() ? deleted_entry(p) : Entry{p, h, li->second.s, li->second.m};
        }
      }
    }
    agreed = h;
  }
}

}  // namespace kestrin_sync::folder
