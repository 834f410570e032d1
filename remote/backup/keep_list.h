#pragma once
// The keep list the vault worker writes beside an index snapshot: which
// stored objects, small-object packs and block packs go with that snapshot.
// A backup carries only the files of those kinds that pass `keeps`; every
// other file passes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "remote/backup/error.h"

namespace kestrin_remote::backup {

struct KeepList {
  std::set<std::string> objects;  // object ids, as the vault names them
  std::set<std::string> packs;    // whole logical keys, "packs/" included
  std::set<std::string> bpacks;   // whole logical keys, "bpacks/" included
  std::uint64_t left_out = 0;

  // The snapshot's path with its extension replaced by "keep.json".
  static std::filesystem::path path_for(const std::filesystem::path& snapshot);
  // None when the keep list file does not exist; "local_io" when it cannot
  // be read, "config_invalid" when it does not parse.
  static Result<std::optional<KeepList>> load(const std::filesystem::path& snapshot);
  // Reads the keep list text itself.
  static Result<KeepList> parse(std::string_view text);
  // Whether the file under this logical key is to be backed up.
  bool keeps(std::string_view key) const;
};

}  // namespace kestrin_remote::backup
