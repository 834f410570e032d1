#pragma once
// A table-driven check of one record's reading and writing rules: its exact
// written form, which keys may be missing, which array lengths read, what a
// null does in place of each field, repeated, reordered and unknown keys.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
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

json::Value tree(std::string_view text);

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

// The rules checked for one record, which reach the record only through
// these operations: the checks are compiled once, in record_table.cpp,
// rather than once per record in every test file.
struct RecordRules {
  std::string_view name;  // the record's expectation text
  const void* full;
  std::string_view full_text;
  const std::vector<std::string_view>& required;
  std::string_view required_only_text;
  const std::vector<std::pair<std::size_t, std::string_view>>& arrays;
  const std::vector<std::pair<std::string_view, std::string_view>>& nulls;

  // The compact text of a record.
  std::string (*write)(const void* record);
  // Reads a record from a tree: "ok" or the error's line; a record read is
  // kept in `out` when given.
  std::string (*read)(const json::Value& v, std::shared_ptr<void>* out);
  bool (*equal)(const void* a, const void* b);
};

void check_record_rules(const RecordRules& rules);

template <class T>
void check_record_table(const RecordTable<T>& t) {
  check_record_rules(RecordRules{
      T::json_name,
      &t.full,
      t.full_text,
      t.required,
      t.required_only_text,
      t.arrays,
      t.nulls,
      [](const void* record) { return json::to_json(*static_cast<const T*>(record)); },
      [](const json::Value& v, std::shared_ptr<void>* out) {
        auto read = std::make_shared<T>();
        std::string outcome = read_tree<T>(v, read.get());
        if (out != nullptr) *out = std::move(read);
        return outcome;
      },
      [](const void* a, const void* b) {
        return *static_cast<const T*>(a) == *static_cast<const T*>(b);
      },
  });
}

}  // namespace kestrin_worker::testing
