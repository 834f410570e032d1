#pragma once
// A table-driven check of one record's reading and writing rules: its exact
// written form, which keys may be missing, which array lengths read, what a
// null does in place of each field, repeated, reordered and unknown keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace kestrin_worker::testing {

namespace json = kestrin::json;

inline constexpr std::size_t kDepth = 128;

template <class T>
struct RecordTable {
  T full;                                  // every field given a value of its own
  std::string_view full_text;              // the exact compact text of `full`
  std::vector<std::string_view> required;  // keys whose absence fails the read
  std::string_view required_only_text;     // read from just the required keys, written back
  // Arrays made of the first n values of `full`: n and the error ("" reads).
  std::vector<std::pair<std::size_t, std::string_view>> arrays;
  // A key of `full` replaced by null: the error, or "" when it reads as if
  // the key were absent.
  std::vector<std::pair<std::string_view, std::string_view>> nulls;
};

inline json::Value tree(std::string_view text) {
  auto v = json::parse(text, kDepth);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : json::Value();
}

// The outcome of reading a record from a tree: "ok" or the error's line.
template <class T>
std::string read_tree(const json::Value& v, T* out = nullptr) {
  auto r = T::read_content(v);
  if (!r) return r.error().message();
  if (out) *out = std::move(*r);
  return "ok";
}

template <class T>
std::string read_text(std::string_view text, T* out = nullptr) {
  return read_tree<T>(tree(text), out);
}

inline json::Object without(json::Object o, std::string_view key) {
  std::erase_if(o, [&](const json::Member& m) { return m.key == key; });
  return o;
}

template <class T>
void check_record_table(const RecordTable<T>& t) {
  const std::string name(T::json_name);
  SCOPED_TRACE(name);
  // Writing is canonical and reads back equal.
  EXPECT_EQ(json::to_json(t.full), t.full_text);
  T back{};
  ASSERT_EQ(read_text<T>(t.full_text, &back), "ok");
  EXPECT_EQ(back, t.full);

  const json::Value full_tree = tree(t.full_text);
  const json::Object& members = *full_tree.as_object();

  // Each key missing on its own.
  for (const auto& m : members) {
    const bool required = std::ranges::find(t.required, m.key) != t.required.end();
    EXPECT_EQ(read_tree<T>(json::Value(without(members, m.key))),
              required ? "missing field `" + m.key + "`" : "ok")
        << "without " << m.key;
  }

  // Only the required keys: the rest takes defaults.
  json::Object required_only;
  for (const auto& m : members) {
    if (std::ranges::find(t.required, m.key) != t.required.end()) required_only.push_back(m);
  }
  T minimal{};
  ASSERT_EQ(read_tree<T>(json::Value(required_only), &minimal), "ok");
  EXPECT_EQ(json::to_json(minimal), t.required_only_text);

  // Keys in reverse order, undeclared keys of every kind, and a key that
  // differs from a declared one only in letter case, are all ignored.
  json::Object shuffled(members.rbegin(), members.rend());
  shuffled.insert(shuffled.begin() + 1,
                  json::Member{"zz", json::Value(json::Array{1, json::Object{}})});
  shuffled.push_back(json::Member{"extra", json::Value(json::Object{{"a", nullptr}})});
  std::string upper = members.front().key;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  shuffled.push_back(json::Member{upper, json::Value(json::Array{})});
  T reordered{};
  ASSERT_EQ(read_tree<T>(json::Value(shuffled), &reordered), "ok");
  EXPECT_EQ(reordered, t.full);

  // Every declared key given twice fails, even with an equal value.
  for (const auto& m : members) {
    json::Object twice = members;
    twice.push_back(m);
    EXPECT_EQ(read_tree<T>(json::Value(twice)), "duplicate field `" + m.key + "`");
  }

  // The array form: all values read; one more fails; shorter prefixes as listed.
  json::Array values;
  for (const auto& m : members) values.push_back(m.value);
  T from_array{};
  ASSERT_EQ(read_tree<T>(json::Value(values), &from_array), "ok");
  EXPECT_EQ(from_array, t.full);
  json::Array longer = values;
  longer.push_back(json::Value(0));
  EXPECT_EQ(read_tree<T>(json::Value(longer)),
            "invalid length " + std::to_string(values.size() + 1) + ", expected " +
                std::to_string(values.size()) + " elements in sequence");
  for (const auto& [n, error] : t.arrays) {
    json::Array prefix(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(read_tree<T>(json::Value(prefix)), error.empty() ? "ok" : std::string(error))
        << n << " elements";
  }

  // Null in place of a field.
  for (const auto& [key, error] : t.nulls) {
    json::Object with_null = members;
    for (auto& m : with_null) {
      if (m.key == key) m.value = nullptr;
    }
    if (error.empty()) {
      T as_null{};
      T as_absent{};
      ASSERT_EQ(read_tree<T>(json::Value(with_null), &as_null), "ok") << key;
      ASSERT_EQ(read_tree<T>(json::Value(without(members, key)), &as_absent), "ok") << key;
      EXPECT_EQ(as_null, as_absent) << key;
    } else {
      EXPECT_EQ(read_tree<T>(json::Value(with_null)), error) << key;
    }
  }

  // Neither an object nor an array.
  EXPECT_EQ(read_tree<T>(json::Value("x")), "invalid type: string \"x\", expected " + name);
  EXPECT_EQ(read_tree<T>(json::Value(5)), "invalid type: integer `5`, expected " + name);
}

}  // namespace kestrin_worker::testing
