/*
 * Checks a backup target's settings and schedule before use, and words what went wrong when a job
 * fails. A check gives nothing when the value passes, or a Fault holding the key at fault and the
 * reason, and the first fault found ends the search. target_fault runs in a fixed order: the kind,
 * then the presence of required fields, then their contents, and the later steps rely on the
 * earlier ones. list_fault applies this to a whole list, and failure_text runs it again after a
 * failure to find the setting to blame. Nothing is stored between calls.
 */
#include "remote/targets/settings.h"

#include <algorithm>

#include "base/json.h"
#include "remote/store/check.h"
#include "remote/store/secrets.h"
#include "remote/targets/ftps/listing.h"
#include "remote/targets/object/connect.h"
#include "remote/targets/object/http.h"
#include "remote/targets/sftp/sftp.h"

namespace kestrin_remote::settings {

namespace {

using profile::Profile;

// Written as a JSON string, so control characters in a bad value show up escaped in the message.
std::string quoted(std::string_view text) {
  std::string out;
  kestrin::json::write_string(out, text);
  return out;
}

bool runnable(std::string_view kind) {
  return std::find(kRunnableKinds.begin(), kRunnableKinds.end(), kind) != kRunnableKinds.end();
}

std::string runnable_words() {
  std::string out;
  for (std::size_t i = 0; i < kRunnableKinds.size(); ++i) {
    // The last kind is joined by " or ", the others by commas: three kinds a, b, c give "a, b or
    // c".
    if (i > 0) out += i + 1 == kRunnableKinds.size() ? " or " : ", ";
    out += kRunnableKinds[i];
  }
  return out;
}

// The fields of each kind its jobs cannot run without (secrets aside).
std::vector<std::string_view> required(std::string_view kind) {
  if (kind == "share") return {"path"};
  if (kind == "s3") return {"url", "bucket", "access_key"};
  if (kind == "webdav") return {"url", "user"};
  // The fallback for every kind not named above, so the kind has to be checked before this is
  // called.
  return {"host", "user"};  // ftp, sftp, mysql, mssql
}

// The key gets the prefix "fields.", so a bad port is reported as "fields.port"; faults of the
// kind or the schedule build their keys themselves.
Fault field(std::string_view name, std::string why) {
  return Fault{"fields." + std::string(name), std::move(why)};
}

// A missing field and one of blanks alone both come back as "", so callers that must tell them
// apart ask p.value() instead.
std::string trimmed(const Profile& p, std::string_view name) {
  const auto v = p.value(name);
  return v ? std::string(check::trim_blanks(*v)) : std::string();
}

// A port as the server stores read it (untrimmed unless `trim`): 1 to 65535.
std::optional<Fault> port_fault(const Profile& p, bool trim) {
  // A missing port is no fault. When trim is false, blanks around the number reach the parser as
  // they are, so a value is not passed here that the store would read differently.
  const auto v = p.value("port");
  if (!v) return std::nullopt;
  const std::string text = trim ? std::string(check::trim_blanks(*v)) : *v;
  const auto port = check::port_number(text);
  // Zero parses as a number but is no port to connect to, so it is refused separately.
  if (port && *port != 0) return std::nullopt;
  return field("port", quoted(*v) + " is not a port number (1 to 65535)");
}

// A certificate pin, blanks around it allowed.
std::optional<Fault> tls_pin_fault(const Profile& p) {
  // A pin that is missing or blank is accepted. Past the next line the pin is not empty, so the
  // field exists and can be dereferenced for the message.
  const std::string pin = trimmed(p, "tls_pin");
  if (pin.empty() || check::valid_tls_pin(pin)) return std::nullopt;
  return field("tls_pin", quoted(*p.value("tls_pin")) +
                              " is not a certificate fingerprint: 64 hexadecimal digits, or 32 "
                              "pairs of them joined by \":\"");
}

std::optional<Fault> tls_fault(const Profile& p, bool trim) {
  const auto v = p.value("tls");
  if (!v) return std::nullopt;
  const std::string text = trim ? std::string(check::trim_blanks(*v)) : *v;
  // Compared exactly: "Required" or "OFF" is a fault.
  if (text == "required" || text == "off") return std::nullopt;
  return field("tls", quoted(*v) + " is not one of required or off");
}

// A missing name passes; one that is present must be valid, even when it is empty. The message
// quotes the value untrimmed, so stray blanks can be seen.
std::optional<Fault> identifier_fault(const Profile& p, std::string_view name, bool trim) {
  const auto v = p.value(name);
  if (!v) return std::nullopt;
  const std::string text = trim ? std::string(check::trim_blanks(*v)) : *v;
  if (check::is_identifier(text)) return std::nullopt;
  return field(name, quoted(*v) +
                         " is not a name the store takes: 1 to 63 ASCII letters, digits and "
                         "\"_\", not beginning with a digit");
}

// What a sign-in sends as a user name ("user", "access_key").
std::optional<Fault> sign_in_name_fault(const Profile& p, std::string_view name) {
  // A missing field gives "", in which nothing is found, so the dereference below is reached just
  // for a field that exists. Basic sign-in joins name and password with ":", so "a:b" as a name
  // would be split in the wrong place.
  if (trimmed(p, name).find_first_of(":\r\n") == std::string::npos) return std::nullopt;
  return field(name, quoted(*p.value(name)) +
                         " holds a \":\" or a line break, which the sign-in cannot carry");
}

std::optional<Fault> url_fault(const Profile& p) {
  // A missing url is parsed as "", and the message then quotes the empty text.
  if (object::http::parse_endpoint(trimmed(p, "url"))) return std::nullopt;
  return field("url", quoted(p.value("url").value_or("")) +
                          " is not a URL the target takes: http:// or https://, a host, and a "
                          "path without \"?\" or \"#\"");
}

std::optional<Fault> server_folder_fault(const Profile& p) {
  if (connect::server_folder(trimmed(p, "folder"))) return std::nullopt;
  return field("folder", quoted(p.value("folder").value_or("")) +
                             " is not a folder on the server: no part of it may be empty, \".\" "
                             "or \"..\", nor hold a control character");
}

// Expects target_fault to have confirmed the kind and the required fields: host, user, path and
// bucket are dereferenced here without a test. Within a kind the order of the checks decides which
// fault is reported when several fields are bad.
std::optional<Fault> fields_fault(const Profile& p) {
  const std::string& kind = p.kind;
  if (kind == "share") {
    const std::string path = trimmed(p, "path");
    if (!path.starts_with('/')) {
      return field("path", quoted(*p.value("path")) +
                               " is not an absolute folder: it must begin with \"/\"");
    }
    return std::nullopt;
  }
  if (kind == "s3") {
    if (auto f = url_fault(p)) return f;
    // The stricter naming rule applies when virtual_host is exactly "true" after trimming; a
    // missing value or "True" selects the wider one.
    if (!connect::bucket_name_ok(trimmed(p, "bucket"), trimmed(p, "virtual_host") == "true")) {
      return field("bucket", quoted(*p.value("bucket")) +
                                 " is not a bucket name: ASCII letters, digits, \".\", \"-\" and "
                                 "\"_\" (with virtual_host true, lower-case letters, digits, "
                                 "\".\" and \"-\")");
    }
    if (auto f = sign_in_name_fault(p, "access_key")) return f;
    if (auto f = server_folder_fault(p)) return f;
    if (!connect::region_name_ok(trimmed(p, "region"))) {
      return field("region", quoted(p.value("region").value_or("")) +
                                 " is not a region name: ASCII letters, digits, \"-\" and \"_\"");
    }
    return std::nullopt;
  }
  if (kind == "webdav") {
    if (auto f = url_fault(p)) return f;
    if (auto f = sign_in_name_fault(p, "user")) return f;
    return server_folder_fault(p);
  }
  if (kind == "ftp") {
    // Both end up as arguments of FTP commands, where a line break would end the command early.
    for (const std::string_view name : {"host", "user"}) {
      if (!ftps::safe_arg(*p.value(name))) {
        return field(name, quoted(*p.value(name)) +
                               " holds a line break or a NUL, which an FTP command cannot carry");
      }
    }
    if (auto f = port_fault(p, false)) return f;
    // Plain FTP has no certificate, so its pin is not looked at. A missing "security" differs from
    // "ftp" too, so the pin is checked then.
    if (p.value("security") != std::optional<std::string>("ftp")) {
      if (auto f = tls_pin_fault(p)) return f;
    }
    // A missing folder stands for "/", and the default goes through the same check as a given one.
    const std::string folder = p.value("folder").value_or("/");
    if (!ftps::sendable_folder(folder)) {
      return field("folder", quoted(folder) +
                                 " is not a folder the server takes: it must begin with \"/\" "
                                 "and hold no \"..\" part nor a line break");
    }
    return std::nullopt;
  }
  if (kind == "sftp") {
    if (auto f = port_fault(p, false)) return f;
    if (!sftp::parse_pin(p.value("ssh_pin").value_or(""))) {
      return field("ssh_pin", quoted(*p.value("ssh_pin")) +
                                  " is not a host key fingerprint: \"SHA256:\" and 43 base64 "
                                  "digits, as seen_fingerprint shows it");
    }
    const std::string path = p.value("path").value_or("/Kestrin");
    if (!sftp::path_ok(path)) {
      return field("path", quoted(path) +
                               " is not a folder on the server: it must begin with \"/\" and "
                               "hold no \"\\\", \".\" or \"..\" part nor a control character");
    }
    return std::nullopt;
  }
  if (kind == "mysql") {
    // The trim flag is true for this kind and false for mssql below: a port of " 3307 " is read as
    // 3307 here, while there the blanks go to the parser.
    if (auto f = port_fault(p, true)) return f;
    for (const std::string_view name : {"database", "table"}) {
      if (auto f = identifier_fault(p, name, true)) return f;
    }
    if (auto f = tls_fault(p, true)) return f;
    return tls_pin_fault(p);
  }
  // mssql
  if (auto f = port_fault(p, false)) return f;
  // Blanks count here: " dbo" is tested with its leading blank.
  for (const std::string_view name : {"database", "schema", "table"}) {
    if (auto f = identifier_fault(p, name, false)) return f;
  }
  if (auto f = tls_fault(p, false)) return f;
  return tls_pin_fault(p);
}

// The words that say a store refused the target's settings.
bool settings_word(std::string_view word) {
  return word == "config_invalid" || word == "out_of_range" || word == "bad_choice" ||
         word == "bad_identifier";
}

}  // namespace

// The kind comes first because required() and fields_fault() treat an unknown kind like a database
// server and would report misleading fields.
std::optional<Fault> target_fault(const Profile& profile) {
  if (!runnable(profile.kind)) {
    return Fault{"kind",
                 quoted(profile.kind) +
                     " is not a kind of target this build backs up to: " + runnable_words()};
  }
  for (const std::string_view name : required(profile.kind)) {
    if (!profile.value(name)) {
      return field(name, "missing: a target of kind " + profile.kind + " cannot run without it");
    }
  }
  return fields_fault(profile);
}

std::optional<Fault> schedule_fault(const profile::Schedule& s) {
  if (s.every != "off" && s.every != "hourly" && s.every != "daily" && s.every != "weekly") {
    return Fault{"schedule.every", quoted(s.every) + " is not one of off, hourly, daily or weekly"};
  }
  // A day has 24 * 60 = 1440 minutes counted from 0, so 1439 (23:59) is the last one accepted.
  if (s.at >= 1440) {
    return Fault{"schedule.at", std::to_string(s.at) + " is not a minute of the day (0 to 1439)"};
  }
  if (s.weekday > 6) {
    return Fault{"schedule.weekday",
                 std::to_string(s.weekday) + " is not a day of the week (0 Monday to 6 Sunday)"};
  }
  if (s.kind != "incremental" && s.kind != "full") {
    return Fault{"schedule.kind", quoted(s.kind) + " is not one of incremental or full"};
  }
  return std::nullopt;
}

// Gives the first fault as one line of text, with targets counted from 1. Each target is compared
// with those before it, and a repeated id is reported ahead of its other faults: if the first and
// third share an id, the third is named and the text points back to target 1.
std::optional<std::string> list_fault(const std::vector<Profile>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Profile& p = list[i];
    // Ends in "key " so that the fault's key can follow directly, as in "target 2 (x), key
    // fields.port: ...".
    const std::string where = "target " + std::to_string(i + 1) + " (" + p.id + "), key ";
    for (std::size_t j = 0; j < i; ++j) {
      if (list[j].id == p.id) {
        return where + "id: target " + std::to_string(j + 1) + " has the same id";
      }
    }
    auto fault = target_fault(p);
    if (!fault) fault = schedule_fault(p.schedule);
    if (fault) return where + fault->key + ": " + fault->why;
  }
  return std::nullopt;
}

// Turns the short word of a failed job into a sentence for the user, or gives none when there is
// nothing to add to the word. The settings are checked again as they are now, not as they were
// when the job ran.
std::optional<std::string> failure_text(const Profile& profile, std::string_view word) {
  if (settings_word(word)) {
    if (auto fault = target_fault(profile)) {
      // This reason already reads as a full sentence about the kind, so it gets no introduction.
      if (fault->key == "kind") return fault->why;
      return "the target's settings cannot be used: key " + fault->key + ": " + fault->why;
    }
  }
  // Reached when the settings hold no fault, which leaves the files on this computer. The other
  // settings words match nothing further down and end with none.
  if (word == "config_invalid") {
    return "the target's settings pass every check: what the job could not use is a file on "
           "this computer (the record of the target's backups, backup/" +
           profile.id +
           ".json in the vault folder, or a file in the vault that is not a plain file with a "
           "UTF-8 name)";
  }
  if (word == "unsupported") {
    // Dereferenced without a test because target_fault always gives a fault for a kind that is not
    // runnable.
    if (!runnable(profile.kind)) return target_fault(profile)->why;
    if (profile.kind == "sftp") {
      return "the server does not offer what the job needs: SFTP version 3, the extension "
             "posix-rename@openssh.com, and each operation the job asks for";
    }
    return "the server answered that it does not offer an operation the job needs";
  }
  if (word == "secret_store") {
    const std::vector<std::string> names = profile.secret_keys();
    // Without secret fields there is no account to name, so none is given.
    if (names.empty()) return std::nullopt;
    std::string fields;
    std::string accounts;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The two lists grow together: for id "t" and secrets a and b, fields becomes "a and b" and
      // accounts becomes account "t/a", account "t/b".
      if (i > 0) {
        fields += " and ";
        accounts += ", ";
      }
      fields += names[i];
      accounts += "account " + quoted(profile.id + "/" + names[i]);
    }
    return "the secret store could not be read for the target's " + fields + " (service " +
           quoted(secrets::kService) + ", " + accounts +
           "): no Secret Service answers on this session's bus, or it is locked";
  }
  if (word == "connect") {
    std::string where;
    if (profile.kind == "s3" || profile.kind == "webdav") {
      where = trimmed(profile, "url");
    } else if (profile.kind != "share") {
      const std::string host = trimmed(profile, "host");
      const std::string port = trimmed(profile, "port");
      where = host + (port.empty() ? std::string() : " port " + port);
    }
    // Empty for a share, which has no address, and for a target whose url, or host and port, are
    // blank... a sentence naming no place would not help.
    if (where.empty()) return std::nullopt;
    return "no connection to " + where +
           " could be made, or it was lost: check the target's address, and that the server "
           "runs and this computer reaches it";
  }
  return std::nullopt;
}

}  // namespace kestrin_remote::settings
