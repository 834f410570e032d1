#pragma once
// The three-way plan: for each file another device listed, what this device
// does, judged from its own index, the other device's entry and the base
// both last agreed on. Hashes are compared as texts; sizes and times never.

#include <string>
#include <variant>
#include <vector>

#include "sync/folder/folder.h"

namespace kestrin_sync::folder {

struct Fetch {
  Entry e;
  bool operator==(const Fetch&) const = default;
};
struct Conflict {
  Entry e;
  bool operator==(const Conflict&) const = default;
};
struct Delete {
  std::string p;
  std::string h;  // what the local file is expected to hold
  bool operator==(const Delete&) const = default;
};
struct Agree {
  std::string p;
  std::string h;
  bool operator==(const Agree&) const = default;
};
using Action = std::variant<Fetch, Conflict, Delete, Agree>;

// At most one action per element of `peer`, in its order; paths that
// safe_rel refuses are left out.
std::vector<Action> plan(const std::map<std::string, Entry>& local, const std::vector<Entry>& peer,
                         const BaseMap& base);

}  // namespace kestrin_sync::folder
