#pragma once
// Other shapes of one normal-form JSON object, for tests that read every
// shape a peer may send and expect the same normal form back.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestrin_worker::protocol::testing {

inline kestrin::json::Object members_of(std::string_view normal) {
  auto v = kestrin::json::parse(normal, 128);
  EXPECT_TRUE(v && v->as_object()) << normal;
  if (!v || !v->as_object()) return {};
  return *v->as_object();
}

// The same members in reverse order: the tag comes last.
inline std::string reversed(std::string_view normal) {
  auto m = members_of(normal);
  std::reverse(m.begin(), m.end());
  return kestrin::json::to_string(kestrin::json::Value(std::move(m)));
}

// The positional form: the values in member order, the tag's value first.
inline std::string positional(std::string_view normal) {
  kestrin::json::Array a;
  for (auto& m : members_of(normal)) a.push_back(std::move(m.value));
  return kestrin::json::to_string(kestrin::json::Value(std::move(a)));
}

// The members with keys no reader knows around them, one holding a nested
// object that names the tag itself, and a tag key spelled in another case.
inline std::string with_extra_keys(std::string_view normal, std::string_view tag) {
  auto m = members_of(normal);
  kestrin::json::Object out;
  auto nested = kestrin::json::parse(R"({"deep":[1,{"op":"x","kind":"y"}],"n":null})", 8);
  out.push_back({"x_first", *nested});
  for (std::size_t i = 0; i < m.size(); ++i) {
    out.push_back(m[i]);
    if (i == 0) out.push_back({"x_second", kestrin::json::Value(1.5)});
  }
  std::string upper(tag);
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  out.push_back({upper, kestrin::json::Value("ignored")});
  out.push_back({"x_first", kestrin::json::Value(nullptr)});
  return kestrin::json::to_string(kestrin::json::Value(std::move(out)));
}

}  // namespace kestrin_worker::protocol::testing
