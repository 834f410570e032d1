#pragma once
// What the console's routes share: answers, and reading the sync service's
// status view, in which a missing or mistyped key reads as empty, false or 0.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/json.h"
#include "view/console.h"

namespace kestrin_view::console {

inline Answer ok(json::Value body) { return {std::move(body), 200}; }
inline Answer fail(std::uint16_t status, std::string_view text) {
  return {json::Object{{"error", json::Value(text)}}, status};
}

// The text at `key`, or null when it is missing or not a text.
inline const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* at = v.find(key);
  return at == nullptr ? nullptr : at->as_string();
}
inline std::string text_or_empty(const json::Value& v, std::string_view key) {
  const std::string* s = text_at(v, key);
  return s == nullptr ? std::string() : *s;
}
inline bool bool_at(const json::Value& v, std::string_view key) {
  const json::Value* at = v.find(key);
  return at != nullptr && at->as_bool() != nullptr && *at->as_bool();
}
inline std::uint64_t u64_at(const json::Value& v, std::string_view key) {
  const json::Value* at = v.find(key);
  return at == nullptr || at->as_u64() == nullptr ? 0 : *at->as_u64();
}
inline const json::Array& array_at(const json::Value& v, std::string_view key) {
  static const json::Array kNone;
  const json::Value* at = v.find(key);
  const json::Array* a = at == nullptr ? nullptr : at->as_array();
  return a == nullptr ? kNone : *a;
}

// The answer to a NAS folder the sync service would not share.
Answer nas_add_refusal(const kestrin::base::IoError& error);

// A path as text, each ill-formed sequence replaced.
std::string plain_text(const std::filesystem::path& path);
// `text` without Unicode white space at either end.
std::string trim_unicode(std::string_view text);
// a × b, or the largest value when that overflows.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);

}  // namespace kestrin_view::console
