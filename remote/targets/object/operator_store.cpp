#include "remote/targets/object/operator_store.h"

#include <algorithm>

#include "remote/store/runtime.h"
#include "remote/store/threads.h"
#include "remote/targets/object/errors.h"

namespace kestrin_remote::store {

namespace {

using object::ClientError;
using object::Entry;

StoreError mapped(const ClientError& e) { return reason(errors::storage_code(e)); }

bool is_not_found(const ClientError& e) { return errors::storage_code(e) == "not_found"; }

// The folder a listing of the prefix walks: the prefix itself when it ends
// with "/", else the part up to and including its last "/", else the root.
std::string list_folder(const std::string& prefix) {
  if (!prefix.empty() && prefix.back() == '/') return prefix;
  const auto slash = prefix.rfind('/');
  if (slash == std::string::npos) return {};
  return prefix.substr(0, slash + 1);
}

}  // namespace

OperatorStore::OperatorStore(std::shared_ptr<object::ObjectClient> client,
                             std::chrono::milliseconds timeout,
                             std::optional<ShareLogin> share_login)
    : client_(std::move(client)), timeout_(timeout), share_login_(std::move(share_login)) {}

Result<void> OperatorStore::login() const {
  if (!share_login_) return {};
  secrets::JobSecrets map;
  map.emplace("password", share_login_->password);
  // A share is a folder the system already reaches at the profile's path:
  // there is nothing to connect first. The map's values wipe themselves.
  map.clear();
  return {};
}

Result<std::optional<Bytes>> OperatorStore::get_body(object::ObjectClient& client,
                                                     const std::string& key,
                                                     const object::Cancel& cancel) {
  auto size = client.stat(key, cancel);
  if (!size) {
    if (is_not_found(size.error())) return std::optional<Bytes>{};
    return std::unexpected(mapped(size.error()));
  }
  if (*size > kMaxObjectBytes) return std::unexpected(StoreError::Kind::too_large);
  // An empty object has no first byte to ask for (services answer such a
  // read differently); it is read as what it is.
  if (*size == 0) return std::optional<Bytes>(Bytes{});
  auto bytes = client.read(key, kMaxObjectBytes + 1, cancel);
  if (!bytes) return std::unexpected(mapped(bytes.error()));
  // The object grew between the two requests.
  if (bytes->size() > kMaxObjectBytes) return std::unexpected(StoreError::Kind::too_large);
  return std::optional<Bytes>(std::move(*bytes));
}

Result<void> OperatorStore::put_body(object::ObjectClient& client, const std::string& key,
                                     const Bytes& bytes, const object::Cancel& cancel) {
  const auto slash = key.rfind('/');
  if (slash != std::string::npos && client.can_create_folders()) {
    if (auto made = client.create_folder(key.substr(0, slash + 1), cancel); !made) {
      return std::unexpected(mapped(made.error()));
    }
  }
  if (auto w = client.write(key, bytes, cancel); !w) return std::unexpected(mapped(w.error()));
  return {};
}

Result<std::vector<std::string>> OperatorStore::list_body(object::ObjectClient& client,
                                                          const std::string& prefix,
                                                          const object::Cancel& cancel) {
  std::vector<std::string> names;
  // Only a prefix of slashes passes the frame with a leading "/"; no key
  // begins with one, so there is nothing to look for.
  if (prefix.starts_with('/')) return names;
  auto listed = client.list(
      list_folder(prefix),
      [&](Entry entry) -> std::expected<void, StoreError> {
        if (names.size() >= kMaxListNames) return std::unexpected(StoreError::Kind::too_large);
        if (entry.type != Entry::Type::file) return {};
        if (!entry.path.starts_with(prefix)) return {};
        if (auto ok = valid_key(entry.path); !ok) return std::unexpected(ok.error());
        names.push_back(std::move(entry.path));
        return {};
      },
      cancel);
  if (!listed) {
    if (const auto* own = std::get_if<StoreError>(&listed.error())) return std::unexpected(*own);
    const auto& e = std::get<ClientError>(listed.error());
    // A folder that is not there has nothing in it. A listing that breaks
    // off part-way is a failure: a partial list would pass for the whole.
    if (!e.in_stream && is_not_found(e)) return std::vector<std::string>{};
    return std::unexpected(mapped(e));
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

Result<void> OperatorStore::remove_body(object::ObjectClient& client, const std::string& key,
                                        const object::Cancel& cancel) {
  if (auto r = client.remove(key, cancel); !r) return std::unexpected(mapped(r.error()));
  return {};
}

// The calls handed to a thread are built as named values before they are
// awaited, so that nothing the thread holds is a temporary of the await.

asio::awaitable<Result<void>> OperatorStore::put(std::string key, Bytes bytes) {
  co_return co_await put_shared(std::move(key), std::make_shared<const Bytes>(std::move(bytes)));
}

asio::awaitable<Result<void>> OperatorStore::put_shared(std::string key, SharedBytes bytes) {
  if (auto ok = valid_key(key); !ok) co_return std::unexpected(ok.error());
  if (bytes->size() > kMaxObjectBytes) co_return std::unexpected(StoreError::Kind::too_large);
  if (auto in = login(); !in) co_return in;
  // The thread holds the bytes until it ends, even past an abandoned
  // deadline; they are read where they are.
  std::function<Result<void>(const object::Cancel&)> call =
      [client = client_, key = std::move(key), bytes = std::move(bytes)](const object::Cancel& c) {
        return put_body(*client, key, *bytes, c);
      };
  auto body = offload(std::move(call));
  co_return co_await within(timeout_, std::move(body));
}

asio::awaitable<Result<std::optional<Bytes>>> OperatorStore::get(std::string key) {
  if (auto ok = valid_key(key); !ok) co_return std::unexpected(ok.error());
  if (auto in = login(); !in) co_return std::unexpected(in.error());
  std::function<Result<std::optional<Bytes>>(const object::Cancel&)> call =
      [client = client_, key = std::move(key)](const object::Cancel& c) {
        return get_body(*client, key, c);
      };
  auto body = offload(std::move(call));
  co_return co_await within(timeout_, std::move(body));
}

asio::awaitable<Result<std::vector<std::string>>> OperatorStore::list(std::string prefix) {
  if (auto ok = valid_prefix(prefix); !ok) co_return std::unexpected(ok.error());
  if (auto in = login(); !in) co_return std::unexpected(in.error());
  std::function<Result<std::vector<std::string>>(const object::Cancel&)> call =
      [client = client_, prefix = std::move(prefix)](const object::Cancel& c) {
        return list_body(*client, prefix, c);
      };
  auto body = offload(std::move(call));
  co_return co_await within(timeout_, std::move(body));
}

asio::awaitable<Result<void>> OperatorStore::remove(std::string key) {
  if (auto ok = valid_key(key); !ok) co_return std::unexpected(ok.error());
  if (auto in = login(); !in) co_return in;
  std::function<Result<void>(const object::Cancel&)> call =
      [client = client_, key = std::move(key)](const object::Cancel& c) {
        return remove_body(*client, key, c);
      };
  auto body = offload(std::move(call));
  co_return co_await within(timeout_, std::move(body));
}

}  // namespace kestrin_remote::store
