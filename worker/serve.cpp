#include "worker/serve.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "base/path.h"
#include "base/utf8.h"
#include "engine/core/manifest.h"
#include "worker/backup.h"
#include "worker/serve_parts.h"

namespace kestrin_worker::serve {

namespace {

// The watcher's settle time (its default).
constexpr std::int64_t kHintSettledAgeNs = 1'000'000'000;

using kestrin::error::Error;

// The kinds that only the protected-store service answers.
constexpr std::array kServiceOnly{
    kind<Request::ServiceHello>,  kind<Request::Migrate>,      kind<Request::ListPending>,
    kind<Request::CancelPending>, kind<Request::PurgePending>, kind<Request::StoreList>,
    kind<Request::MoveBack>,
};

// The vault a request names, or null for the kinds that name none.
const std::string* vault_name(const Request& request) {
  return request.visit([](const auto& k) -> const std::string* {
    if constexpr (requires { k.vault; }) {
      return &k.vault;
    } else {
      return nullptr;
    }
  });
}

}  // namespace

Response failure(const Error& e) {
  return Response::error(std::string(error_kind(e)), e.message());
}

std::string text_of(const fs::path& p) { return kestrin::base::lossy_utf8(p.native()); }

std::int64_t now_or_clock(const std::optional<std::int64_t>& now) {
  return now ? *now : vault::clock_ns();
}

std::unique_ptr<kestrin::namekey::KeyStore> key_store(protocol::KeyStoreKind kind) {
  if (kind == protocol::KeyStoreKind::Os)
    return std::make_unique<kestrin::namekey::BackupFirstOsStore>();
  return std::make_unique<kestrin::namekey::NoOsStore>();
}

std::optional<fs::path> backup_of(const protocol::Keys& keys) {
  if (!keys.backup_dir) return std::nullopt;
  return fs::path(*keys.backup_dir);
}

std::string_view error_kind(const Error& e) {
  switch (e.kind()) {
    case Error::Io:
      return "io";
    case Error::ManifestJson:
      return "manifest_json";
    case Error::Index:
      return "index";
    case Error::ManifestSchema:
      return "manifest_schema";
    case Error::ManifestField:
      return "manifest_field";
    case Error::TooLarge:
      return "too_large";
    case Error::SecretField:
      return "secret_field";
    case Error::IndexSchemaNewer:
      return "index_schema_newer";
    case Error::NameCollision:
      return "name_collision";
    case Error::InvalidIndex:
      return "invalid_index";
    case Error::NameLimits:
      return "name_limits";
    case Error::ParentComponent:
      return "parent_component";
    case Error::InvalidPath:
      return "invalid_path";
    case Error::ObjectMissing:
      return "object_missing";
    case Error::Damaged:
      return "damaged";
    case Error::KeyMismatch:
      return "key_mismatch";
    case Error::KeyNotFound:
      return "key_not_found";
    case Error::KeyBackupFailed:
      return "key_backup_failed";
    case Error::Frozen:
      return "frozen";
    case Error::SourceChanged:
      return "source_changed";
    case Error::NotRestorable:
      return "not_restorable";
    case Error::TargetExists:
      return "target_exists";
    case Error::PublishRefused:
      return "publish_refused";
    case Error::Busy:
      return "vault_busy";
    case Error::ReadOnly:
      return "read_only";
    case Error::InvalidSettings:
      return "invalid_settings";
    case Error::InjectedCrash:
      return "injected_crash";
    case Error::StillProtected:
      return "still_protected";
  }
  return "io";
}

namespace {

// Takes a freshly opened vault into `vaults` and answers its name.
Response hold(std::map<std::string, std::unique_ptr<Held>>& vaults, vault::Vault v,
              const fs::path& root, const protocol::Keys& keys) {
  // A hinted file untouched for the watcher's settle time has settled: it is
  // captured at the watcher's next pass instead of after the scheduler's
  // settle times. The hint's own pass still only counts it.
  v.set_settled_age(kHintSettledAgeNs, kHintSettledAgeNs / 2);
  // From a backup's preparation to the end of its job, which removes the
  // job's index snapshot, nothing the snapshot names is deleted.
  v.set_upkeep_hold([dir = v.dir()] { return backup_holds_upkeep(dir); });
  // A job whose process ended before it did left its mark and snapshot:
  // its history line is written now, and upkeep is not held back for it.
  (void)backup::clear_ended_jobs(backup::state_dir(v.dir()));
  // The vault id names the vault; a second vault with the same id (a copy
  // of a vault folder) gets a suffix.
  std::string name = v.manifest().vault_id;
  for (int n = 2; vaults.contains(name); ++n)
    name = v.manifest().vault_id + "-" + std::to_string(n);
  Reply::Opened opened;
  opened.vault = name;
  for (const fs::path& f : v.folders()) opened.folders.push_back(text_of(f));
  vaults.emplace(name, std::make_unique<Held>(Held{root, keys, std::move(v), std::nullopt}));
  return ok(std::move(opened));
}

Response open(std::map<std::string, std::unique_ptr<Held>>& vaults, const Request::Open& r) {
  const fs::path root(r.root);
  for (auto& [name, held] : vaults) {
    if (kestrin::base::same_path(held->root, root)) {
      // Already held here: the same name, with the asked frozen state.
      held->vault.set_frozen(r.frozen);
      held->keys = r.keys;
      Reply::Opened opened;
      opened.vault = name;
      for (const fs::path& f : held->vault.folders()) opened.folders.push_back(text_of(f));
      return ok(std::move(opened));
    }
  }
  const auto store = key_store(r.keys.store);
  auto v = vault::Vault::open(root, fs::path(r.volume_root),
                              vault::KeySources{*store, backup_of(r.keys)});
  if (!v) return failure(v.error());
  v->set_frozen(r.frozen);
  return hold(vaults, std::move(*v), root, r.keys);
}

Response create(std::map<std::string, std::unique_ptr<Held>>& vaults, const Request::Create& r) {
  const fs::path root(r.root);
  kestrin::manifest::IndexLocation location;
  if (r.index_location == "beside") {
    location = kestrin::manifest::IndexLocation::Beside;
  } else if (r.index_location == "central") {
    location = kestrin::manifest::IndexLocation::Central;
  } else {
    return Response::error(
        ErrorKind::BadRequest,
        "index_location must be \"beside\" or \"central\", not \"" + r.index_location + "\"");
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return failure(Error::io_errno(ec.value()));
  const auto store = key_store(r.keys.store);
  auto v = vault::Vault::create_with_encryption(
      root, r.vault_id, r.name, r.created, location, fs::path(r.volume_root),
      vault::KeySources{*store, backup_of(r.keys)}, r.encrypt);
  if (!v) return failure(v.error());
  return hold(vaults, std::move(*v), root, r.keys);
}

}  // namespace

Server::Server() = default;
Server::~Server() = default;

void Server::close_all() { vaults_.clear(); }

kestrin::base::SecretString Server::answer(std::string_view bytes) {
  kestrin::base::SecretString out;
  auto request = Request::from_json(bytes);
  if (!request) {
    Response::error(ErrorKind::BadRequest, request.error().message()).to_json(out);
    return out;
  }
  handle(*request).to_json(out);
  return out;
}

std::vector<std::string> Server::open_names() const {
  std::vector<std::string> names;
  for (const auto& [name, held] : vaults_) names.push_back(name);
  return names;
}

Response Server::handle(const Request& request) {
  // Kinds that name no open vault.
  switch (request.index()) {
    case kind<Request::Ping>:
      return ok(Reply::Pong{std::string(protocol::kVersion)});
    case kind<Request::Open>:
      return open(vaults_, kind_of<Request::Open>(request));
    case kind<Request::Create>:
      return create(vaults_, kind_of<Request::Create>(request));
    default:
      break;
  }
  if (std::ranges::find(kServiceOnly, request.index()) != kServiceOnly.end()) {
    return Response::error(ErrorKind::NoService, std::string(kNoService));
  }

  // Every other kind names an open vault first.
  const std::string* name = vault_name(request);
  if (name == nullptr) return Response::error(ErrorKind::BadRequest, "the request names no vault");
  auto found = vaults_.find(*name);
  if (found == vaults_.end()) {
    return Response::error(ErrorKind::NoVault, "no open vault is named " + *name);
  }
  Held& held = *found->second;

  if (request.index() == kind<Request::Close>) {
    vaults_.erase(found);
    return ok(Reply::Done{});
  }
  if (auto answer = capture_request(held, request)) return std::move(*answer);
  if (auto answer = browse_request(held, *name, request)) return std::move(*answer);
  if (auto answer = figures_request(held.vault, request)) return std::move(*answer);
  if (auto answer = settings_request(held, request)) return std::move(*answer);
  return Response::error(ErrorKind::BadRequest, "the request names no vault");
}

}  // namespace kestrin_worker::serve
