/*
 * Keeps secrets in the desktop's secret service through libsecret's blocking calls, found by
 * service and account. get, put and remove each build an attribute table that borrows their
 * strings, make one call with the shared schema, and pass a GError on to from_gerror, which
 * separates a service that cannot be reached from one that refused. A missing item is not an
 * error: get returns an empty optional and remove returns false.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace kestrin::platform {

namespace {

// Items are matched on "service" and "account" only, whatever schema name
// wrote them, the way a keychain matches generic passwords.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    // Zeroing ends the attribute list: the first entry without a name is the end.
    SecretSchema x{};
    x.name = "org.kestrin.Secret";
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0].name = "service";
    x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    x.attributes[1].name = "account";
    x.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return x;
  }();
  return &s;
}

// The table has no destroy functions, so this frees the table but not its strings.
struct HashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The attribute table borrows the strings, which outlive every call below.
std::unique_ptr<GHashTable, HashTableFree> attributes(const std::string& service,
                                                      const std::string& account) {
  std::unique_ptr<GHashTable, HashTableFree> t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return t;
}

bool means_no_service(const GError* e) {
  // Codes only have meaning within their domain, so that is compared first. Every I/O error counts
  // as unreachable; on D-Bus only the listed codes do, so access denied, for example, ends up as
  // Failed.
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
    case G_DBUS_ERROR_NOT_SUPPORTED:
      return true;
    default:
      return false;
  }
}

// Takes ownership of the error, which must not be null.
Error from_gerror(GError* raw) {
  std::unique_ptr<GError, ErrorFree> e(raw);
  return Error(means_no_service(e.get()) ? Error::Unavailable : Error::Failed,
               e->message != nullptr ? e->message : "");
}

}  // namespace

std::string Error::message() const {
  if (kind_ == Unavailable) return "OS secret store unavailable";
  return "OS secret store failed: " + detail_;
}

Result<std::optional<base::SecretBytes>> SecretStore::get(std::string_view account) const {
  // Provides the terminated string the table points to. Declared before the table, it outlives it.
  std::string acc(account);
  auto attrs = attributes(service_, acc);
  GError* err = nullptr;
  std::unique_ptr<SecretValue, ValueFree> value(
      secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &err));
  if (err != nullptr) return std::unexpected(from_gerror(err));
  // Only with no error set does a null value mean that no item matched.
  if (!value) return std::optional<base::SecretBytes>{};
  gsize len = 0;
  const gchar* data = secret_value_get(value.get(), &len);
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  // Copies the bytes before the value is released on return. The length is explicit, so zero bytes
  // inside are kept.
  return std::optional<base::SecretBytes>(base::SecretBytes(p, p + len));
}

Result<void> SecretStore::put(std::string_view account, base::ByteView secret) const {
  std::string acc(account);
  auto attrs = attributes(service_, acc);
  std::unique_ptr<SecretValue, ValueFree> value(
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream"));
  // For service "app" and account "bob" the label is "app (bob)". It is for display; lookups use
  // the attributes.
  std::string label = service_ + " (" + acc + ")";
  GError* err = nullptr;
  gboolean ok = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                   label.c_str(), value.get(), nullptr, &err);
  if (err != nullptr) return std::unexpected(from_gerror(err));
  // Covers a refusal that comes without a GError.
  if (!ok) return std::unexpected(Error(Error::Failed, "the item was not stored"));
  return {};
}

Result<bool> SecretStore::remove(std::string_view account) const {
  std::string acc(account);
  auto attrs = attributes(service_, acc);
  GError* err = nullptr;
  gboolean removed = secret_password_clearv_sync(schema(), attrs.get(), nullptr, &err);
  if (err != nullptr) return std::unexpected(from_gerror(err));
  return removed != FALSE;
}

}  // namespace kestrin::platform
