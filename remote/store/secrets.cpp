/*
 * Reads a target's secret fields from a Source, singly or gathered into a map for a job. The id
 * and field become one account text, and get hands it to the source, so a bad id fails before any
 * lookup. resolve and for_job meet in the marker kJobOnly: for_job sets it, and resolve then
 * answers from the map alone. in_clear asks no source and only compares the profile's own fields
 * with the kinds.
 */
#include "remote/store/secrets.h"

#include "base/utf8.h"
#include "platform/secret_store.h"
#include "remote/store/kinds.h"

namespace kestrin_remote::secrets {

namespace {

class SystemSource : public Source {
 public:
  Result<std::optional<Secret>> lookup(std::string_view account) const override {
    const kestrin::platform::SecretStore store{std::string(kService)};
    auto item = store.get(account);
    if (!item) return std::unexpected(Failure{});
    // A missing item is a success without a value, kept apart from the failure above.
    if (!item->has_value()) return std::optional<Secret>{};
    const auto& bytes = **item;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!kestrin::base::is_valid_utf8(text)) return std::unexpected(Failure{});
    return std::optional<Secret>(Secret(text));
  }
};

// A non-empty value of the map under the name.
const Secret* given(const JobSecrets& map, std::string_view name) {
  auto it = map.find(name);
  // An empty value counts as not given, because for_job stores a missing item that way.
  if (it == map.end() || it->second.empty()) return nullptr;
  return &it->second;
}

}  // namespace

const Source& system_source() {
  static const SystemSource source;
  return source;
}

Result<Entry> entry(std::string_view profile_id, std::string_view field) {
  // The id is part of the account text; only a target id may name one.
  if (!profile::valid_id(profile_id) || field.empty()) return std::unexpected(Failure{});
  Entry e;
  e.account.reserve(profile_id.size() + 1 + field.size());
  e.account.append(profile_id).append("/").append(field);
  return e;
}

Result<std::optional<Secret>> get(std::string_view profile_id, std::string_view field,
                                  const Source& source) {
  auto e = entry(profile_id, field);
  if (!e) return std::unexpected(e.error());
  return source.lookup(e->account);
}

Result<std::optional<Secret>> resolve(const profile::Profile& profile, const JobSecrets& map,
                                      std::string_view field, const Source& source) {
  if (const Secret* value = given(map, field)) return std::optional<Secret>(*value);
  // Only the key's presence is tested, since its value is empty. This must come before get, or a
  // job would reach the secret store.
  if (map.contains(kJobOnly)) return std::optional<Secret>{};
  return get(profile.id, field, source);
}

Result<JobSecrets> for_job(const profile::Profile& profile, const Source& source) {
  JobSecrets map;
  map.emplace(std::string(kJobOnly), Secret());
  for (const auto& name : profile.secret_keys()) {
    auto secret = get(profile.id, name, source);
    // On failure the map, and every secret in it, is wiped as it is dropped.
    if (!secret) return std::unexpected(secret.error());
    map.insert_or_assign(name, secret->has_value() ? std::move(**secret) : Secret());
  }
  return map;
}

std::vector<std::string> in_clear(const profile::Profile& profile) {
  std::vector<std::string> out;
  const std::vector<kinds::KindInfo> table = kinds::kinds();
  const auto secret_name = [&](std::string_view name) {
    // Looks through every kind, not just the profile's own.
    for (const auto& k : table) {
      const kinds::FieldSpec* spec = k.field(name);
      if (spec != nullptr && spec->type == "secret") return true;
    }
    return false;
  };
  for (const auto& [name, value] : profile.fields) {
    if (!value.empty() && secret_name(name)) out.push_back(name);
  }
  return out;
}

}  // namespace kestrin_remote::secrets
