#include "worker/tests/record_table.h"

#include <algorithm>
#include <cctype>

namespace kestrin_worker::testing {

namespace {

json::Object without(json::Object o, std::string_view key) {
  std::erase_if(o, [&](const json::Member& m) { return m.key == key; });
  return o;
}

}  // namespace

json::Value tree(std::string_view text) {
  auto v = json::parse(text, kDepth);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : json::Value();
}

void check_record_rules(const RecordRules& c) {
  const std::string name(c.name);
  SCOPED_TRACE(name);
  auto read = [&](const json::Value& v) { return c.read(v, nullptr); };
  // Writing is canonical and reads back equal.
  EXPECT_EQ(c.write(c.full), c.full_text);
  std::shared_ptr<void> back;
  ASSERT_EQ(c.read(tree(c.full_text), &back), "ok");
  EXPECT_TRUE(c.equal(back.get(), c.full)) << "read back as " << c.write(back.get());

  const json::Value full_tree = tree(c.full_text);
  const json::Object& members = *full_tree.as_object();

  // Each key missing on its own.
  for (const auto& m : members) {
    const bool required = std::ranges::find(c.required, m.key) != c.required.end();
    EXPECT_EQ(read(json::Value(without(members, m.key))),
              required ? "missing field `" + m.key + "`" : "ok")
        << "without " << m.key;
  }

  // Only the required keys: the rest takes defaults.
  json::Object required_only;
  for (const auto& m : members) {
    if (std::ranges::find(c.required, m.key) != c.required.end()) required_only.push_back(m);
  }
  std::shared_ptr<void> minimal;
  ASSERT_EQ(c.read(json::Value(required_only), &minimal), "ok");
  EXPECT_EQ(c.write(minimal.get()), c.required_only_text);

  // Keys in reverse order, undeclared keys of every kind, and a key that
  // differs from a declared one only in letter case, are all ignored.
  json::Object shuffled(members.rbegin(), members.rend());
  shuffled.insert(shuffled.begin() + 1,
                  json::Member{"zz", json::Value(json::Array{1, json::Object{}})});
  shuffled.push_back(json::Member{"extra", json::Value(json::Object{{"a", nullptr}})});
  std::string upper = members.front().key;
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  shuffled.push_back(json::Member{upper, json::Value(json::Array{})});
  std::shared_ptr<void> reordered;
  ASSERT_EQ(c.read(json::Value(shuffled), &reordered), "ok");
  EXPECT_TRUE(c.equal(reordered.get(), c.full)) << "read as " << c.write(reordered.get());

  // Every declared key given twice fails, even with an equal value.
  for (const auto& m : members) {
    json::Object twice = members;
    twice.push_back(m);
    EXPECT_EQ(read(json::Value(twice)), "duplicate field `" + m.key + "`");
  }

  // The array form: all values read; one more fails; shorter prefixes as listed.
  json::Array values;
  for (const auto& m : members) values.push_back(m.value);
  std::shared_ptr<void> from_array;
  ASSERT_EQ(c.read(json::Value(values), &from_array), "ok");
  EXPECT_TRUE(c.equal(from_array.get(), c.full)) << "read as " << c.write(from_array.get());
  json::Array longer = values;
  longer.push_back(json::Value(0));
  EXPECT_EQ(read(json::Value(longer)), "invalid length " + std::to_string(values.size() + 1) +
                                           ", expected " + std::to_string(values.size()) +
                                           " elements in sequence");
  for (const auto& [n, error] : c.arrays) {
    json::Array prefix(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(read(json::Value(prefix)), error.empty() ? "ok" : std::string(error))
        << n << " elements";
  }

  // Null in place of a field.
  for (const auto& [key, error] : c.nulls) {
    json::Object with_null = members;
    for (auto& m : with_null) {
      if (m.key == key) m.value = nullptr;
    }
    if (error.empty()) {
      std::shared_ptr<void> as_null;
      std::shared_ptr<void> as_absent;
      ASSERT_EQ(c.read(json::Value(with_null), &as_null), "ok") << key;
      ASSERT_EQ(c.read(json::Value(without(members, key)), &as_absent), "ok") << key;
      EXPECT_TRUE(c.equal(as_null.get(), as_absent.get()))
          << key << ": " << c.write(as_null.get()) << " against " << c.write(as_absent.get());
    } else {
      EXPECT_EQ(read(json::Value(with_null)), error) << key;
    }
  }

  // Neither an object nor an array.
  EXPECT_EQ(read(json::Value("x")), "invalid type: string \"x\", expected " + name);
  EXPECT_EQ(read(json::Value(5)), "invalid type: integer `5`, expected " + name);
}

}  // namespace kestrin_worker::testing
