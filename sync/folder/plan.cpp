#include "sync/folder/plan.h"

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
      out.emplace_back(Fetch{e});
    }
  }
  return out;
}

}  // namespace kestrin_sync::folder
