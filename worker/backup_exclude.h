#pragma once
// A backup target's exclude list applied to the index snapshot of a job:
// the files it names leave the snapshot, and the keep list written beside
// it names only the stored objects, small-object packs and block packs that
// the files left in it need (delta bases included).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/error.h"

namespace kestrin::vault {
class Vault;
}

namespace kestrin_worker::backup {

// Whether a file below a protected folder is excluded: some component of
// its relative path matches a pattern as a whole name ("*" any run, "?" one
// character, ASCII letters in either case).
bool excluded(const std::filesystem::path& relative, const std::vector<std::string>& patterns);

// Takes the excluded files of the vault out of its snapshot and writes the
// snapshot's keep list (private). Answers the number of files left out.
kestrin::error::Result<std::uint64_t> apply_exclude(const kestrin::vault::Vault& vault,
                                                    const std::filesystem::path& snapshot,
                                                    const std::vector<std::string>& patterns);

}  // namespace kestrin_worker::backup
