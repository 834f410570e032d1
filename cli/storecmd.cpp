#include "cli/storecmd.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/bytes.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "cli/sync_data.h"
#include "engine/upkeep/relocate.h"
#include "host/place.h"
#include "host/protection.h"
#include "ipc/service_client.h"

namespace kestrin_cli::storecmd {

namespace protection = kestrin_host::protection;

namespace {

bool absolute(std::string_view raw) { return !raw.empty() && raw.front() == '/'; }

std::unexpected<std::string> usage() { return std::unexpected(std::string(kUsage)); }

}  // namespace

bool is_store_word(std::string_view word) {
  return word == "store-list" || word == "service-move-back" || word == "prepare-protection";
}

std::string_view word(const Command& command) {
  switch (command.value.index()) {
    case 0:
      return "store-list";
    case 1:
      return "service-move-back";
    default:
      return "prepare-protection";
  }
}

std::expected<Command, std::string> parse(std::string_view word,
                                          std::span<const std::string> args) {
  using kestrin::base::is_valid_utf8;
  if (word == "service-move-back") {
    if (args.size() != 2 || args[0] != "--target") return usage();
    if (!is_valid_utf8(args[1]) || !absolute(args[1])) return usage();
    return Command{Command::MoveBack{args[1]}};
  }
  if (word == "prepare-protection") {
    if (args.size() != 2 || !absolute(args[0]) || !absolute(args[1])) return usage();
    return Command{Command::Prepare{args[0], args[1]}};
  }
  if (word != "store-list" || args.empty()) return usage();

  std::optional<std::string> under;
  std::optional<std::string> out;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (!is_valid_utf8(option) || i + 1 >= args.size()) return usage();
    const std::string& value = args[i + 1];
    if (option == "--under" && !under) {
      if (!is_valid_utf8(value) || !kestrin_ipc::service_client::validate_under(value)) {
        return usage();
      }
      under = value;
    } else if (option == "--out" && !out) {
      if (!absolute(value)) return usage();
      out = value;
    } else {
      return usage();
    }
  }
  if (!under || !out) return usage();
  return Command{Command::List{std::move(*under), std::move(*out)}};
}

namespace {

namespace fs = std::filesystem;
namespace json = kestrin::json;
namespace protocol = kestrin_worker::protocol;
using kestrin::base::IoError;
using kestrin::base::IoKind;
using Failed = std::unexpected<IoError>;
using kestrin::error::Error;
using kestrin::error::Result;

// The marker and the access records say which folders are protected and
// where: readable by their owner only.
constexpr mode_t kPrivateFile = 0600;

IoError other(std::string text) { return IoError::custom(IoKind::Other, std::move(text)); }

// An I/O failure as the commands report it.
std::unexpected<Error> io_failed(IoError e) { return std::unexpected(Error::io(std::move(e))); }
std::unexpected<Error> failed(std::string text) { return io_failed(other(std::move(text))); }

// What the user is told about a service call that gave no reply: the kind
// the service (or the client's own pause) named, else "service_down".
std::unexpected<Error> service_failure(const protection::ClientError& e) {
  if (e.kind == protection::ClientError::Kind::Vault) return failed(e.error_kind);
  return failed("service_down");
}

// The data folder's marker, to be merged into: "vault" is only set when
// the marker is new.
std::expected<json::Object, IoError> data_marker(const fs::path& marker, const std::string& vault) {
  auto bytes = kestrin::base::read_file(marker, protection::kMarkerLimit - 1);
  if (!bytes) {
    if (bytes.error().kind == IoKind::NotFound) return json::Object{{"vault", vault}};
    return Failed(other("location marker unavailable"));
  }
  auto value = json::parse(kestrin::base::as_text(*bytes), 64);
  if (!value) return Failed(other(value.error().message()));
  json::Value merged = json::merge_repeated_keys(*value);
  json::Object* object = merged.as_object();
  if (object == nullptr) return Failed(other("location marker invalid"));
  return std::move(*object);
}

Result<int> prepare(const Command::Prepare& prepare, const TreeMove& move) {
  const fs::path data(prepare.data);
  const fs::path target = data / "sync";
  // The vault and its sync data folder, found as a watcher finds them: any
  // other folder is refused before anything is made.
  auto place = vault_place(fs::path(prepare.vault));
  if (!place) return std::unexpected(place.error());
  const fs::path& vault = place->vault;
  // Marker values are text: paths that are not UTF-8 cannot be recorded.
  if (!kestrin::base::is_valid_utf8(vault.native()) ||
      !kestrin::base::is_valid_utf8(target.native())) {
    return io_failed(
        IoError::custom(IoKind::InvalidInput, "the location marker needs UTF-8 paths"));
  }
  // Nothing moves from under a watcher or server, which would go on with
  // the folder gone, nor while other vaults use it; a marker that cannot be
  // merged into stops it before anything changes either.
  auto held = hold_place(*place);
  if (!held) return std::unexpected(held.error());
  const fs::path& current = place->sync;
  std::error_code ec;
  const bool moves = !kestrin::base::same_path(current, target, kestrin::base::Dots::Skipped) &&
                     fs::is_directory(current, ec);
  if (moves) {
    if (auto own = sync_data_is_its_own(*place); !own) return std::unexpected(own.error());
  }
  const fs::path marker = data / protection::kMarkerName;
  auto object = data_marker(marker, vault.native());
  if (!object) return io_failed(std::move(object.error()));

  // The data folder is the system's own: private from its creation (one
  // the user made is left as it is).
  if (auto made = kestrin::base::make_private_dirs(data); !made) {
    return io_failed(std::move(made.error()));
  }
  if (moves) {
    if (!move(current, target)) return failed("sharing state move failed");
    // The access records travel with the sync data, but never over records
    // the data folder already has.
    const fs::path parent = protection::parent_folder(current);
    const fs::path records = parent / "access.json";
    const fs::path copy = data / "access.json";
    if (parent != current && fs::is_regular_file(records, ec) &&
        !fs::exists(fs::symlink_status(copy, ec))) {
      auto bytes = kestrin::base::read_file(records);
      if (!bytes) return io_failed(std::move(bytes.error()));
      if (auto w = kestrin::base::create_file_new(copy, *bytes, {.mode = kPrivateFile}); !w)
        return io_failed(std::move(w.error()));
    }
  }

  const std::string sync_text = target.native();
  if (auto it = std::ranges::find(*object, std::string_view("sync"), &json::Member::key);
      it != object->end()) {
    it->value = sync_text;
  } else {
    object->push_back({"sync", sync_text});
  }
  const std::string text = json::to_string(json::Value(std::move(*object)));
  kestrin::base::WriteOptions options;
  options.temp_prefix = "location.json.next.";
  options.mode = kPrivateFile;
  if (auto w = kestrin::base::replace_file(marker, kestrin::base::as_bytes(text), options); !w) {
    return io_failed(std::move(w.error()));
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> move_tree(const fs::path& from, const fs::path& to) {
  auto moved = kestrin::relocate::move_tree(from, to, {});
  if (!moved) return std::unexpected(moved.error().message());
  return {};
}

Result<int> execute(Command command) {
  const std::unique_ptr<protection::WorkerClient> service = protection::service_client();
  return execute(std::move(command), *service);
}

Result<int> execute(Command command, protection::WorkerClient& service, const TreeMove& move) {
  using Request = protocol::Request;
  if (const auto* list = std::get_if<Command::List>(&command.value)) {
    auto reply = service.call(Request{Request::StoreList{list->under}});
    if (!reply) return service_failure(reply.error());
    if (!reply->holds<protocol::Reply::StoreListing>()) {
      return failed("unexpected service reply");
    }
    std::string bytes;
    reply->to_json(bytes);
    if (auto w = kestrin_ipc::service_client::write_store_output(fs::path(list->out),
                                                                 kestrin::base::as_bytes(bytes));
        !w) {
      return io_failed(std::move(w.error()));
    }
    return 0;
  }
  if (const auto* back = std::get_if<Command::MoveBack>(&command.value)) {
    auto reply = service.call(Request{Request::MoveBack{back->target}});
    if (!reply) return service_failure(reply.error());
    if (!reply->holds<protocol::Reply::Done>()) {
      return failed("unexpected service reply");
    }
    return 0;
  }
  return prepare(std::get<Command::Prepare>(command.value), move);
}

}  // namespace kestrin_cli::storecmd
