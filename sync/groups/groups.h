#pragma once
// Sync groups: two or more folders on this computer kept identical. This
// header holds the records that describe a group (Group, Member, Role), the
// progress meter its analyses and runs count into, the validation a
// definition passes before it is stored, and the few helpers the modules of
// the group share: the comparable text of a member path, lower-casing, and
// the counted hashing of a file.
//
// Every failure of this library is an I/O-style error (base::IoError): a kind
// that callers tell apart and a text for people.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/json.h"

namespace kestrin_sync::groups {

using Error = kestrin::base::IoError;
template <class T>
using Result = std::expected<T, Error>;

// An error of kind other with a fixed text.
Error other(std::string text);

enum class Role : std::uint8_t { TwoWay, SendOnly, ReceiveOnly, UpdateOnly };

constexpr kestrin::json::EnumNames<4> json_enum(Role) {
  return {"enum Role", {"two_way", "send_only", "receive_only", "update_only"}};
}
std::string_view role_name(Role r);

struct Member {
  std::string id;
  std::string label;
  std::string path;  // bytes as the file system spells them
  Role role = Role::TwoWay;
  std::uint32_t rank = 0;
  std::vector<std::string> excludes;
  std::optional<std::uint32_t> keep_deleted_days = 90;
  bool enabled = true;

  static constexpr std::string_view json_name = "struct Member";
  static constexpr auto json_fields();
};

struct Group {
  std::string id;
  std::string name;
  std::vector<Member> members;
  std::vector<std::string> excludes;
  bool never_download_online_only = false;
  std::optional<std::uint32_t> every_minutes;

  static constexpr std::string_view json_name = "struct Group";
  static constexpr auto json_fields();

  // The first rule the definition breaks, as its message; none when it is
  // acceptable.
  std::optional<std::string> validate() const;

  // The JSON value of the group (keys in declaration order, every key
  // written). Fails only for a member path that is not UTF-8.
  Result<kestrin::json::Value> to_json_value() const;
  // Reads a group from a JSON value; the error text is the reader's.
  static std::expected<Group, std::string> from_json_value(const kestrin::json::Value& v);
};

// The text of the file form of a group list: pretty JSON, two spaces of
// indent, no final line feed.
Result<std::string> groups_to_file_text(const std::vector<Group>& groups);
// Reads the file form; the error text is the reader's.
std::expected<std::vector<Group>, std::string> groups_from_file_text(std::string_view text);

// A group id the groups folder can name files by: 1 to 64 ASCII letters,
// digits and "-".
bool valid_group_id(std::string_view id);

// The comparable text of a member path: invalid UTF-8 replaced, "\" turned
// into "/", trailing "/" removed, lower-cased.
std::string norm(std::string_view path);

// Full Unicode lower-casing of a UTF-8 text (ill-formed bytes become U+FFFD).
std::string lower(std::string_view text);

// The progress of a group's current or last analysis or run. The values are
// read and written by several threads without locks.
struct Meter {
  std::atomic<std::uint64_t> read_bytes{0};
  std::atomic<std::uint64_t> online_bytes{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};

  void reset() {
    stop = false;
    read_bytes = 0;
    online_bytes = 0;
    done = 0;
    total = 0;
  }
};

// The BLAKE3 of the regular file `rel` below the member folder `root` as 64
// lower-case hex digits, every byte read counted into the meter's read_bytes
// (and online_bytes when `online`). A symbolic link anywhere below the root
// is not followed: such a path fails.
Result<std::string> hash_counted(const std::string& root, std::string_view rel, Meter& meter,
                                 bool online);

}  // namespace kestrin_sync::groups
