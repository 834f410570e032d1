#pragma once
// Readers of FTP folder listings: MLSD fact lines, Unix long listing lines
// and DOS listing lines, and the small texts of the FTP store that need no
// connection (pins, argument checks, fingerprints).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin_remote::ftps {

using Pin = std::array<std::uint8_t, 32>;

// One entry of a folder listing.
struct Entry {
  enum class Type : std::uint8_t {
    file,
    folder,
    link,
    other,
    skip,  // the folder itself, its parent, or a line that names no entry
  };
  std::string name;
  Type type = Type::other;
  bool operator==(const Entry&) const = default;
};

// One MLSD line: "fact=value;...; name". None when it does not read.
std::optional<Entry> parse_mlsd(std::string_view line);
// One Unix long listing line ("-rw-r--r-- 1 u g 12 Jan  2 10:00 name").
std::optional<Entry> parse_unix(std::string_view line);
// One DOS listing line ("01-02-23  10:00AM  <DIR>  name").
std::optional<Entry> parse_dos(std::string_view line);

// The pin of a "tls_pin" field: none for an absent or blank field; 64
// hexadecimal digits, alone or as 32 pairs joined by ":", in either case;
// anything else fails (false).
bool read_pin(const std::optional<std::string>& field, std::optional<Pin>& out);

// Whether a text may go into an FTP command: no NUL, CR or LF.
bool safe_arg(std::string_view text);

// Whether a folder path may be sent: absolute, no ".." segment, no NUL, CR
// or LF.
bool sendable_folder(std::string_view path);

// The SHA-256 of a certificate as 32 upper-case hex pairs joined by ":".
std::string fingerprint_text(std::span<const std::uint8_t, 32> digest);

}  // namespace kestrin_remote::ftps
