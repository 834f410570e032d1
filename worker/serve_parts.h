#pragma once
// Pieces shared by the units that carry out worker requests: the state kept
// for one open vault, the request kinds by position, and the small
// conversions every family of requests uses.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/error.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "worker/protocol/request.h"
#include "worker/protocol/response.h"
#include "worker/protocol/status.h"
#include "worker/serve.h"

namespace kestrin_worker::serve {

namespace fs = std::filesystem;
namespace vault = kestrin::vault;
using protocol::ErrorKind;
using protocol::Reply;
using protocol::Request;
using protocol::Response;

struct Held {
  fs::path root;
  protocol::Keys keys;
  kestrin::vault::Vault vault;
  std::optional<protocol::TickInfo> last_tick;
};

// The position of the kind `K` among the request kinds, usable as a case
// label of a switch on `Request::index()`.
template <class K>
inline constexpr std::size_t kind = [] {
  static_assert(protocol::Request::index_of<K> < protocol::Request::Kinds::size,
                "not a request kind");
  return protocol::Request::index_of<K>;
}();

// The request's kind `K`, which the caller has found by its position.
template <class K>
const K& kind_of(const protocol::Request& request) {
  return *request.get_if<K>();
}

protocol::Response failure(const kestrin::error::Error& e);
// An `ok` answer with the reply kind `kind`, built in place: a reply kind
// passed by value would compile the variant's moves and destructor over
// every kind here.
template <class K>
protocol::Response ok(K&& kind) {
  return protocol::Response::ok(protocol::Reply(std::forward<K>(kind)));
}

// A path as UTF-8 text, bytes that are not UTF-8 replaced.
std::string text_of(const fs::path& p);
// The request's time, or the wall clock's when it names none.
std::int64_t now_or_clock(const std::optional<std::int64_t>& now);

std::unique_ptr<kestrin::namekey::KeyStore> key_store(protocol::KeyStoreKind kind);
std::optional<fs::path> backup_of(const protocol::Keys& keys);

// One tracked file as a listing shows it (serve_browse.cpp).
protocol::FileInfo file_info(const kestrin::vault::FileEntry& e);

// The families of requests that name an open vault. Each answers the kinds
// it carries out and nothing for any other kind.
//
// Protection and capture (serve_capture.cpp).
std::optional<protocol::Response> capture_request(Held& held, const protocol::Request& request);
// What the vault holds (serve_browse.cpp); `name` is the vault's name.
std::optional<protocol::Response> browse_request(Held& held, const std::string& name,
                                                 const protocol::Request& request);
// Figures per folder and for the whole vault (serve_figures.cpp).
std::optional<protocol::Response> figures_request(const kestrin::vault::Vault& v,
                                                  const protocol::Request& request);
// Settings, keys, upkeep and remote backups (serve_settings.cpp).
std::optional<protocol::Response> settings_request(Held& held, const protocol::Request& request);
// The remote backup kinds (serve_backup.cpp).
std::optional<protocol::Response> backup_request(Held& held, const protocol::Request& request);
// Whether a backup job of the vault reads an index snapshot's files now, so
// that upkeep must not delete any of them.
bool backup_holds_upkeep(const fs::path& vault_dir);
// The job of this process's backup slot: running, or ended within 30 min.
std::optional<protocol::BackupJobInfo> backup_job();
// Writes how far the running job of this process's backup slot got into its
// mark (see `backup::Backups::keep_mark`); called at each tick.
void backup_keep_mark();

}  // namespace kestrin_worker::serve
