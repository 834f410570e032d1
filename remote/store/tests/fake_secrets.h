#pragma once
// A secret store in memory for tests: items by account, an optional failure
// of every lookup, and the accounts asked for.

#include <map>
#include <string>
#include <vector>

#include "remote/store/secrets.h"

namespace kestrin_remote::secrets::testing {

class FakeSource : public Source {
 public:
  std::map<std::string, std::string> items;
  bool failing = false;
  mutable std::vector<std::string> asked;

  Result<std::optional<Secret>> lookup(std::string_view account) const override {
    asked.emplace_back(account);
    if (failing) return std::unexpected(Failure{});
    auto it = items.find(std::string(account));
    if (it == items.end()) return std::optional<Secret>{};
    return std::optional<Secret>(Secret(it->second));
  }
};

}  // namespace kestrin_remote::secrets::testing
