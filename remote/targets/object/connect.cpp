#include "remote/targets/object/connect.h"

#include "remote/targets/object/local_client.h"

namespace kestrin_remote::connect {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// A field's value (or the kind's default), trimmed; empty when it has none.
std::string field(const profile::Profile& p, std::string_view name) {
  auto v = p.value(name);
  return v ? std::string(trim(*v)) : std::string();
}

std::unexpected<SetupError> fail(SetupError::Kind kind) {
  return std::unexpected(SetupError{kind, {}});
}

}  // namespace

std::string_view SetupError::reason_word() const {
  switch (kind) {
    case Kind::secret_store:
      return "secret_store";
    case Kind::unsupported:
      return "unsupported";
    case Kind::config_invalid:
      return "config_invalid";
    case Kind::word:
      return word;
  }
  return "config_invalid";
}

std::expected<std::shared_ptr<object::ObjectClient>, SetupError> operator_(
    const profile::Profile& profile, const secrets::JobSecrets&, std::optional<std::string> root,
    const secrets::Source&) {
  const std::string& kind = profile.kind;
  if (kind == "share") {
    const std::string folder = root ? *root : field(profile, "path");
    // Only an absolute folder names one place whatever the working folder.
    if (folder.empty() || folder.front() != '/') return fail(SetupError::Kind::config_invalid);
    return object::local_client(folder);
  }
  return fail(SetupError::Kind::unsupported);
}

}  // namespace kestrin_remote::connect
