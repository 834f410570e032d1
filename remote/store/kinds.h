#pragma once
// The target kind table: the kinds of backup target, their fields, the
// fields' types and defaults. Built anew on every call; the texts are static.

#include <optional>
#include <string_view>
#include <vector>

namespace kestrin_remote::kinds {

struct FieldSpec {
  std::string_view name;
  std::string_view type;  // "text", "number", "secret", "select", "path", "url", "bool"
  std::optional<std::string_view> default_value;
  std::string_view placeholder;
  std::vector<std::string_view> options;
  std::string_view help;
  bool flag1 = false;
  bool flag2 = false;
};

struct KindInfo {
  std::string_view id;
  std::string_view group;   // "share", "server", "database" or "cloud"
  std::string_view status;  // "ready" or "cloud_approval"
  std::vector<FieldSpec> fields;
  bool flag1 = false;
  bool flag2 = false;

  // The field of that name, or null.
  const FieldSpec* field(std::string_view name) const;
};

// The 14 kinds in table order.
std::vector<KindInfo> kinds();
// The kind whose id equals the text exactly, or none.
std::optional<KindInfo> kind(std::string_view id);

}  // namespace kestrin_remote::kinds
