/*
 * Builds the table of backup target kinds as plain data: each kind carries its group, status and
 * an ordered list of field descriptions. Small helpers make the fields and the layouts that
 * several kinds share, kinds puts the entries together in a fixed order, and kind picks one of
 * them by id. Nothing is cached, so each call hands the caller a table of its own. The texts are
 * views of string literals, which is why entries can be copied and moved freely without owning any
 * characters.
 */
#include "remote/store/kinds.h"

namespace kestrin_remote::kinds {

namespace {

using Options = std::vector<std::string_view>;

constexpr std::string_view kHost = "nas.example.com";

// Shorthand for a field without help text. A `def` of nullopt means the field has no default,
// which differs from an empty one; the placeholder is a separate text and never stands in for it.
// The two flags are positional and of the same type, so swapping them compiles without complaint.
// The views are stored as they come, so callers must pass texts that outlive the table, such as
// literals.
FieldSpec f(std::string_view name, std::string_view type, std::optional<std::string_view> def,
            std::string_view placeholder, bool flag1, bool flag2, Options options = {}) {
  return FieldSpec{name, type, def, placeholder, std::move(options), "", flag1, flag2};
}

// Written out in full because f leaves the help text empty and this field has one. The default
// "auto" must stay among the options listed below it.
FieldSpec compression() {
  return FieldSpec{"compression",
                   "select",
                   "auto",
                   "",
                   {"auto", "none", "fast", "strong"},
                   "Auto compresses metadata; Fast and Strong compress all backup files.",
                   false,
                   false};
}

FieldSpec timeout() { return f("timeout", "number", "10", "10", false, true); }

// host, port, database, user, password, table of the two SQL kinds that
// share their layout.
std::vector<FieldSpec> sql_fields(std::string_view port) {
  // The port serves both as default and as placeholder. It is kept as a view, so it has to be a
  // literal or live as long as one.
  return {f("host", "text", std::nullopt, kHost, true, false),
          f("port", "number", port, port, false, false),
          f("database", "text", "kestrin", "kestrin", true, false),
          f("user", "text", std::nullopt, "kestrin", true, false),
          f("password", "secret", std::nullopt, "", true, false),
          f("table", "text", "kestrin_objects", "kestrin_objects", false, true),
          timeout(),
          compression()};
}

// Cloud kinds differ in id and fields alone; group, status and both flags are fixed here, so a
// change to them reaches all the cloud entries at once.
KindInfo cloud(std::string_view id, std::vector<FieldSpec> fields) {
  return KindInfo{id, "cloud", "cloud_approval", std::move(fields), true, false};
}

std::vector<FieldSpec> folder_only() {
  return {f("folder", "path", "/Kestrin", "/Kestrin", false, false)};
}

}  // namespace

// The pointer leads into this object's own `fields`, so it is valid only while the KindInfo lives
// and the vector is not changed. Calling this on a temporary KindInfo leaves a dangling pointer
// once the statement ends. Names are compared exactly, and the first match wins.
const FieldSpec* KindInfo::field(std::string_view name) const {
  for (const auto& spec : fields) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::vector<KindInfo> kinds() {
  std::vector<KindInfo> out;
  // Eight entries written out below and six made by cloud. The number only saves reallocations,
  // but it should follow when a kind is added.
  out.reserve(14);
  out.push_back({"share",
                 "share",
                 "ready",
                 {f("path", "path", std::nullopt,
                    "/mnt/nas/backups  or  /media/usb-disk/Kestrin", true, false),
                  compression()},
                 true,
                 false});
  // The path has no default, only a placeholder showing two sample locations, so a caller that
  // falls back on defaults finds nothing for it. This entry has no timeout field, unlike the
  // server and database kinds.
  out.push_back({"ftp",
                 "server",
                 "ready",
                 {f("host", "text", std::nullopt, kHost, true, false),
                  f("security", "select", "ftps", "", true, false, {"ftps", "ftp"}),
                  f("port", "number", "21", "21", false, false),
                  f("user", "text", std::nullopt, "backup", true, false),
                  f("password", "secret", std::nullopt, "", true, false),
                  f("folder", "path", "/Kestrin", "/Kestrin", false, false),
                  f("tls_pin", "text", std::nullopt, "SHA-256", false, true), timeout(),
                  compression()},
                 true,
                 false});
  out.push_back({"webdav",
                 "server",
                 "ready",
                 {f("url", "url", std::nullopt, "https://nas.example.com:5006", true, false),
                  f("user", "text", std::nullopt, "backup", true, false),
                  f("password", "secret", std::nullopt, "", true, false),
                  f("folder", "path", "/Kestrin", "/Kestrin", false, false), timeout(),
                  compression()},
                 true,
                 false});
  // The folder defaults to "/" here, not to "/Kestrin" as for the ftp and webdav kinds. The field
  // `virtual_host` is a bool, yet its default is the text "false", since every default is held as
  // text.
  out.push_back({"s3",
                 "server",
                 "ready",
                 {f("url", "url", std::nullopt, "http://nas.example.com:9000", true, false),
                  f("bucket", "text", std::nullopt, "kestrin", true, false),
                  f("access_key", "text", std::nullopt, "", true, false),
                  f("secret_key", "secret", std::nullopt, "", true, false),
                  f("folder", "path", "/", "/", false, false),
                  f("region", "text", "us-east-1", "us-east-1", false, true),
                  f("virtual_host", "bool", "false", "", false, true), timeout(), compression()},
                 true,
                 false});
  // The remote directory is named `path` here, where ftp, webdav and s3 call it `folder`; looking
  // up `folder` on this kind gives null.
  out.push_back({"sftp",
                 "server",
                 "ready",
                 {f("host", "text", std::nullopt, kHost, true, false),
                  f("port", "number", "22", "22", false, false),
                  f("user", "text", std::nullopt, "backup", true, false),
                  f("password", "secret", std::nullopt, "", true, false),
                  f("path", "path", "/Kestrin", "/Kestrin", true, false),
                  f("ssh_pin", "text", std::nullopt, "SHA256:base64 host-key fingerprint", false,
                    true),
                  timeout(), compression()},
                 true,
                 false});
  // The two kinds share one field layout and differ only in id and default port.
  out.push_back({"mysql", "database", "ready", sql_fields("3306"), false, true});
  out.push_back({"postgresql", "database", "ready", sql_fields("5432"), false, true});
  // Spelled out instead of using sql_fields, because it adds `schema`, `tls` and `tls_pin` and its
  // table defaults to "kestrin_backup", not "kestrin_objects". Its first flag is also true where
  // the two kinds above have false.
  out.push_back({"mssql",
                 "database",
                 "ready",
                 {f("host", "text", std::nullopt, kHost, true, false),
                  f("port", "number", "1433", "1433", false, false),
                  f("database", "text", "kestrin", "kestrin", true, false),
                  f("user", "text", std::nullopt, "kestrin", true, false),
                  f("password", "secret", std::nullopt, "", true, false),
                  f("schema", "text", "dbo", "dbo", false, true),
                  f("table", "text", "kestrin_backup", "kestrin_backup", false, true),
                  f("tls", "select", "required", "", true, true, {"required", "off"}),
                  f("tls_pin", "text", std::nullopt, "SHA-256 certificate fingerprint", false,
                    true),
                  timeout(), compression()},
                 true,
                 true});
  // The region has another default than in the s3 entry and sets the first flag, not the second.
  // There is no url field, and like the other cloud kinds it has neither timeout nor compression.
  out.push_back(cloud("aws_s3", {f("bucket", "text", std::nullopt, "my-backups", true, false),
                                 f("region", "text", "eu-central-1", "eu-central-1", true, false),
                                 f("access_key", "text", std::nullopt, "", true, false),
                                 f("secret_key", "secret", std::nullopt, "", true, false),
                                 f("folder", "path", "/Kestrin", "/Kestrin", false, false)}));
  out.push_back(cloud("azure_blob", {f("account", "text", std::nullopt, "mystorage", true, false),
                                     f("container", "text", std::nullopt, "kestrin", true, false),
                                     f("account_key", "secret", std::nullopt, "", true, false),
                                     f("folder", "path", "/", "/", false, false)}));
  out.push_back(cloud("gdrive", folder_only()));
  out.push_back(cloud("onedrive", folder_only()));
  out.push_back(cloud("dropbox", folder_only()));
  out.push_back(cloud("pcloud", folder_only()));
  return out;
}

std::optional<KindInfo> kind(std::string_view id) {
  // The loop keeps the temporary vector alive until it ends, and the table belongs to this call
  // alone, so the match can be moved out instead of copied. Each lookup builds all the entries
  // first, so keep the result when several fields of one kind are needed.
  for (auto& k : kinds()) {
    if (k.id == id) return std::move(k);
  }
  return std::nullopt;
}

}  // namespace kestrin_remote::kinds
