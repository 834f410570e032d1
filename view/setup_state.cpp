// The console's state route, which the page polls, and its pairing routes:
// the pairing window, the answer to the pairing question, and which paired
// devices may add folders on this server.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "base/json.h"
#include "base/version.h"
#include "sync/service/service.h"
#include "view/console.h"
#include "view/console_parts.h"
#include "view/http.h"
#include "view/setup.h"

namespace kestrin_view::setup {

namespace {

namespace json = kestrin::json;
using console::array_at;
using console::bool_at;
using console::text_or_empty;
using console::u64_at;

// How long the console opens the pairing window for.
constexpr std::uint64_t kPairWindowSecs = 300;

Answer json_answer(int status, const json::Value& body) {
  return {status, std::string(http::kJson), json::to_string(body), std::nullopt};
}

Answer error_answer(int status, std::string_view text) {
  return json_answer(status, json::Object{{"error", json::Value(text)}});
}

// The value at `key`, or null.
json::Value value_at(const json::Value& v, std::string_view key) {
  const json::Value* at = v.find(key);
  return at == nullptr ? json::Value(nullptr) : *at;
}

// True only for the JSON value true.
bool flag(const json::Value& body, std::string_view key) { return bool_at(body, key); }

}  // namespace

// Builds the answer in two sizes. A visitor who is not signed in gets just the two flags the page
// needs to choose its form, and the function returns before the sync service or the disk is asked
// anything.
json::Value Setup::state_json(bool signed_in) {
  bool setup_needed = false;
  {
    // Released before the calls to the sync service and the file system, so a slow one does not
    // hold up sign-ins.
    std::lock_guard lock(mutex_);
    setup_needed = !state_.hash.has_value();
  }
  if (!signed_in) return json::Object{{"setup_needed", setup_needed}, {"signed_in", false}};

  const json::Value status = options_.sync ? options_.sync->status() : json::Value(nullptr);
  const json::Value* discovery = status.find("discovery");
  // Something for disc to refer to when the status has no discovery part; it has to live as long
  // as disc does.
  const json::Value none(nullptr);
  const json::Value& disc = discovery != nullptr ? *discovery : none;

  json::Array devices;
  for (const json::Value& d : array_at(status, "devices")) {
    // Fields are copied one by one, so anything else the status says about a device stays out of
    // the answer. A new field for the page has to be added here.
    devices.push_back(json::Object{{"id", text_or_empty(d, "id")},
                                   {"name", text_or_empty(d, "name")},
                                   {"trusted", bool_at(d, "trusted")},
                                   {"admin", bool_at(d, "admin")},
                                   {"reachable", bool_at(d, "reachable")}});
  }
  json::Array shares;
  for (const json::Value& s : array_at(status, "shares")) {
    shares.push_back(json::Object{{"name", text_or_empty(s, "name")},
                                  {"devices", u64_at(s, "devices")},
                                  {"connected", u64_at(s, "connected")},
                                  {"owner", bool_at(s, "owner")}});
  }

  // Both sizes stay null when the file system cannot be asked, which keeps "unknown" apart from a
  // real zero.
  json::Value free_bytes(nullptr);
  json::Value total_bytes(nullptr);
  struct statvfs fs {};
  if (::statvfs(options_.data_folder.c_str(), &fs) == 0) {
    // Block counts are in units of f_frsize: 1,000,000 blocks of 4096 bytes make 4,096,000,000
    // bytes. f_bavail leaves out blocks reserved for privileged processes, while f_blocks below
    // includes them, so free space can read zero before the disk is wholly full.
    free_bytes = console::saturating_product(fs.f_frsize, fs.f_bavail);
  }
  if (::statvfs(options_.data_folder.c_str(), &fs) == 0) {
    total_bytes = console::saturating_product(fs.f_frsize, fs.f_blocks);
  }
  struct stat st {};
  // Tests the three permission bits for users outside owner and group. Mode 0750 gives 0 and so
  // false; 0755 gives 5 and so true. Any one bit is enough, so 0711 also counts, and a failed stat
  // reports false.
  const bool others_can_read =
      ::stat(options_.data_folder.c_str(), &st) == 0 && (st.st_mode & 0007) != 0;

  return json::Object{
      {"setup_needed", setup_needed},
      {"signed_in", true},
      {"name", text_or_empty(status, "device_name")},
      {"version", kestrin::base::kVersion},
      {"listening", bool_at(status, "listening")},
      {"port", u64_at(status, "port")},
      {"window_secs_left", value_at(disc, "window_secs_left")},
      {"pairing", value_at(disc, "pairing")},
      {"devices", std::move(devices)},
      {"shares", std::move(shares)},
      {"free_bytes", std::move(free_bytes)},
      {"total_bytes", std::move(total_bytes)},
      {"others_can_read", others_can_read},
  };
}

// Without a sync service the route answers as if it did not exist; a refusal by the service
// becomes a 409 with its message.
Answer Setup::pair_open() {
  if (!options_.sync) return error_answer(404, "not found");
  if (auto r = options_.sync->pair_window_open(kPairWindowSecs); !r) {
    return error_answer(409, r.error().message());
  }
  return json_answer(200, json::Object{});
}

Answer Setup::pair_answer(const json::Value& body) {
  if (!options_.sync) return error_answer(404, "not found");
  // A missing "allow", or one that is not the JSON value true, is passed on as false, so
  // acceptance has to be explicit.
  if (auto r = options_.sync->pair_confirm(flag(body, "allow")); !r) {
    return error_answer(409, r.error().message());
  }
  return json_answer(200, json::Object{});
}

Answer Setup::device_admin(const json::Value& body) {
  if (!options_.sync) return error_answer(404, "not found");
  // The same rule holds for "admin": leaving it out asks for the right to be taken away, not left
  // as it was. A failure here is answered with 404, unlike the 409 of the pairing routes.
  if (auto r = options_.sync->set_admin(text_or_empty(body, "device"), flag(body, "admin")); !r) {
    return error_answer(404, r.error().message());
  }
  return json_answer(200, json::Object{});
}

// Built anew on each call from the options. The sync service in it may be null, as the routes
// above allow for.
console::Console Setup::console() const {
  return console::Console{options_.sync, options_.folders_root, options_.data_folder,
                          options_.host};
}

}  // namespace kestrin_view::setup
