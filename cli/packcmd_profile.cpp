// `profile-export` and `profile-import`: this computer's sharing identity
// (its device key) with its pairing list, carried in an export file of kind
// "profile" from one installation to another.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "base/file.h"
#include "base/path.h"
#include "cli/lib.h"
#include "cli/packcmd.h"
#include "cli/sync_data.h"
#include "pack/pack.h"
#include "sync/service/profile.h"

namespace kestrin_cli::packcmd {

namespace json = kestrin::json;
namespace sync = kestrin_sync::service;
using kestrin::base::IoError;
using kestrin::base::IoKind;

namespace {

constexpr std::string_view kKeyEntry = "device.key";
constexpr std::string_view kPairingsEntry = "sync.json";
constexpr std::uint64_t kProfileChunk = std::uint64_t{1} << 20;

std::int64_t now_or_zero() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since).count();
  if (secs >= std::numeric_limits<std::int64_t>::max() / 1'000'000'000) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return duration_cast<nanoseconds>(since).count();
}

// Writes the profile into the temporary file, forces it to the device and
// reads it back whole.
Outcome<void> write_profile(const ProfileRequest& request, const sync::Profile& profile,
                            const std::string& device_id, kestrin::base::TempFile& temp) {
  kestrin_pack::Options options;
  options.kind = "profile";
  options.app = std::string(kApp);
  options.level = 19;
  options.chunk_size = kProfileChunk;
  if (request.password) options.password = kestrin::base::SecretString(*request.password);
  // No write buffer of its own: the file is two small entries.
  kestrin_pack::FdSink sink(temp.fd(), 0);
  auto writer = kestrin_pack::Writer::create(sink, std::move(options));
  if (!writer) return std::unexpected(Fail::pack(writer.error()));
  if (auto r = writer->add_bytes(kKeyEntry, 0, profile.key, std::nullopt); !r) {
    return std::unexpected(Fail::pack(r.error()));
  }
  if (auto r = writer->add_bytes(kPairingsEntry, 0, profile.pairings, std::nullopt); !r) {
    return std::unexpected(Fail::pack(r.error()));
  }
  auto summary = writer->finish(now_or_zero(), json::Object{{"device_id", device_id}});
  if (!summary) return std::unexpected(Fail::pack(summary.error()));
  if (auto r = kestrin::base::sync_fd(temp.fd()); !r) return std::unexpected(Fail::io(r.error()));
  temp.close();
  return read_back(temp.path(), request.password, summary->files + summary->folders);
}

}  // namespace

Outcome<json::Object> profile_export(const ProfileRequest& request) {
  // The key's bytes live in a wiped buffer and go when `profile` does.
  auto profile = sync::profile_read(request.sync_dir);
  if (!profile) {
    const std::string key_file = kestrin::base::plain_path(request.sync_dir / kKeyEntry);
    if (profile.error().kind == IoKind::NotFound) {
      return std::unexpected(Fail{no_identity(key_file), "not_found"});
    }
    // A file that cannot be read is named; a key of the wrong size is
    // named by its own words already.
    if (profile.error().os_code != 0) {
      return std::unexpected(Fail::io(profile.error().context(key_file)));
    }
    return std::unexpected(Fail::io(profile.error()));
  }
  auto summary = sync::profile_check(profile->key, profile->pairings);
  if (!summary) return std::unexpected(Fail::io(summary.error()));

  auto temp = atomic_target(request.file, request.replace);
  if (!temp) return std::unexpected(temp.error());
  // The file carries the device's private key: it is the user's alone from
  // before its first byte is written.
  if (::fchmod(temp->fd(), 0600) != 0) return std::unexpected(Fail::io(IoError::last()));
  // On any failure the temporary file goes with `temp`.
  if (auto r = write_profile(request, *profile, summary->device_id, *temp); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = publish(*temp, request.file, request.replace); !r) return std::unexpected(r.error());
  return json::Object{{"devices", summary->peers},
                      {"shares", summary->shares},
                      {"protected", request.password.has_value()}};
}

std::string no_identity(std::string_view key_file) {
  return "no device key at " + std::string(key_file) +
         ": sharing has not started on this computer yet";
}

std::string sync_running(const fs::path& sync_dir) {
  std::error_code ec;
  const fs::path real = fs::canonical(sync_dir, ec);
  return "Kestrin is running with the sync data folder " +
         kestrin::base::plain_path(ec ? sync_dir : real) + ": stop it, then import the profile";
}

Outcome<kestrin::base::UniqueFd> hold_vault(const fs::path& vault) {
  auto held = hold_vault_lock(vault);
  if (!held) {
    if (held.error().is(kestrin::error::Error::Busy)) {
      return std::unexpected(Fail{std::string(kVaultRunning), "in_use"});
    }
    return std::unexpected(Fail::vault(held.error()));
  }
  return std::move(*held);
}

Outcome<json::Object> profile_import(const ProfileRequest& request) {
  auto input = kestrin_pack::FdInput::open(request.file);
  if (!input) return std::unexpected(Fail::io(input.error()));
  auto reader = kestrin_pack::Reader::open(std::move(*input), request.password);
  if (!reader) return std::unexpected(Fail::pack(reader.error()));
  const kestrin_pack::Index& index = reader->index();
  if (index.kind != "profile") {
    return std::unexpected(Fail{"this file is not a sharing profile", "wrong_kind"});
  }
  // The first current entry of each name; saved versions do not count.
  auto find = [&](std::string_view name) -> std::optional<std::uint64_t> {
    for (std::uint64_t i = 0; i < index.entries.size(); ++i) {
      const kestrin_pack::Entry& e = index.entries[i];
      if (e.p == name && !e.rev) return i;
    }
    return std::nullopt;
  };
  const auto key_at = find(kKeyEntry);
  const auto pairings_at = find(kPairingsEntry);
  if (!key_at || !pairings_at) {
    return std::unexpected(Fail{"the profile is incomplete", "damaged"});
  }

  kestrin::base::SecretBytes key;
  {
    auto bytes = reader->read_vec(*key_at);
    if (!bytes) return std::unexpected(Fail::pack(bytes.error()));
    key.assign(bytes->begin(), bytes->end());
    kestrin::base::wipe(bytes->data(), bytes->size());
  }
  auto pairings = reader->read_vec(*pairings_at);
  if (!pairings) return std::unexpected(Fail::pack(pairings.error()));

  auto summary = sync::profile_check(key, *pairings);
  if (!summary) return std::unexpected(Fail::io(summary.error()));
  // Held until the new identity and pairing list are in place; a service
  // that starts meanwhile waits for them.
  auto claimed = sync::claim_data_dir(request.sync_dir);
  if (!claimed) {
    if (claimed.error().kind == IoKind::WouldBlock) {
      return std::unexpected(Fail{sync_running(request.sync_dir), "in_use"});
    }
    return std::unexpected(Fail::io(claimed.error()));
  }
  auto installed = sync::profile_install(request.sync_dir, key, *pairings, request.replace);
  if (!installed) {
    if (installed.error().kind == IoKind::AlreadyExists) {
      return std::unexpected(Fail{installed.error().text, "paired"});
    }
    return std::unexpected(Fail::io(installed.error()));
  }
  return json::Object{{"device_id", summary->device_id},
                      {"devices", summary->peers},
                      {"shares", summary->shares},
                      {"backup", installed->has_value()}};
}

}  // namespace kestrin_cli::packcmd
