#pragma once
// The three-way plan: for each file another device listed, what this device
// does, judged from its own index, the other device's entry and the base
// both last agreed on. Hashes are compared as texts; sizes and times never.

#include <span>
#include <string>
#include <utility>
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

// The got list the other device sends at the end of its turn: the versions
// of this device's files it now holds, (path, hash), a deleted file's with
// the empty hash. The base of every path whose local hash it names moves to
// that hash.
//
// When the other device's entries were listed before its turn and are
// planned after it (`listed`, or none), the entries that turn superseded are
// brought up to date first, so that no plan takes back what the turn did: a
// path it fetched, or deleted, while it listed the file deleted or as the
// version both had agreed on, now holds what it took. Planned as listed,
// such a deletion would be taken for a deletion of the version this device
// changed, such a copy fetched back over it, and a file it deleted asked
// for again. A copy it changed itself keeps its entry: it took this device's
// version as a conflict copy, and its own version goes on to this device.
//
// Got lists of the protocol's earlier versions name the files taken only;
// read as one of them (`deletions` false), a deleted file's entry moves the
// base alone, as those versions read it.
void take_got(std::span<const std::pair<std::string, std::string>> got,
              const std::map<std::string, Entry>& local, BaseMap& base, std::vector<Entry>* listed,
              bool deletions = true);

}  // namespace kestrin_sync::folder
