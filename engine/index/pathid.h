#pragma once
// Lookup keys of file and folder names. Two spellings of a name that the
// protected folder's file system treats as one (letter case on a
// case-insensitive one, Unicode normalisation on a normalisation-insensitive
// one) give the same key, so they lead to the same node of the index. The key
// itself never reaches the index; it is turned into a keyed token first.

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "engine/core/error.h"

namespace kestrin::pathid {

// The raw bytes of one file-system name.
class OsName {
 public:
  // Copies a Unix name's bytes as they are: no decoding, no checks.
  static OsName from_unix_bytes(base::ByteView bytes) {
    OsName n;
    n.bytes_.assign(bytes.begin(), bytes.end());
    return n;
  }
  base::ByteView bytes() const { return bytes_; }
  bool operator==(const OsName&) const = default;

 private:
  base::Bytes bytes_;
};

// How a folder's names are spelled on disk. Only folders whose names are
// UTF-16 units can hold a lone surrogate as a real character; on every other
// folder its UTF-8-like bytes are just undecodable bytes.
enum class PlatformKind : std::uint8_t { WideNames = 0, ByteNames = 1 };

// The kind that goes with a `roots.platform` code.
PlatformKind platform_kind(std::int64_t platform_code);

// The name rules of one protected folder.
struct NameRules {
  bool case_insensitive = false;
  bool normalization_insensitive = false;
  PlatformKind platform = PlatformKind::ByteNames;
};

// The longest name, and the longest key text before case mapping, in bytes.
inline constexpr std::size_t kMaxNameBytes = 8192;

// The lookup key of a name under the folder's rules: the bytes re-encoded
// losslessly as text (undecodable bytes as U+FFFD{bXX}, a literal U+FFFD as
// U+FFFD{lit}, a surrogate on a wide-name folder as U+FFFD{uXXXX}), then NFC
// within fixed limits on a normalisation-insensitive folder, then upper-cased
// character by character on a case-insensitive one (only where a character's
// full upper-case mapping is a single character). Fails with "name exceeds
// normalization limits".
error::Result<std::string> lookup_key(const OsName& name, const NameRules& rules);

}  // namespace kestrin::pathid
