// The vault's side of remote backups: its list of backup targets, kept in
// the backup state folder, and the preparation of a backup job (an index
// snapshot, and the seed the job derives its keys from). The job itself runs
// in the host's job slot.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "base/file.h"
#include "base/path.h"
#include "base/random.h"
#include "base/secret.h"
#include "engine/index/index.h"
#include "engine/index/sqlite.h"
#include "remote/store/profile.h"
#include "remote/store/secrets.h"
#include "remote/targets/settings.h"
#include "worker/backup.h"
#include "worker/backup_exclude.h"
#include "worker/serve_parts.h"

namespace kestrin_worker::serve {

namespace base = kestrin::base;

namespace {

// The vault's backup seed: 32 random bytes, made once.
constexpr std::string_view kSeedFile = "seed.key";
// An index snapshot older than this holds nothing back: its job is gone.
constexpr std::int64_t kHoldSecs = 48 * 3600;

fs::path backup_folder(const Held& held) { return backup::state_dir(held.vault.dir()); }

Response io_error(std::string_view what) {
  return Response::error(ErrorKind::Io, std::string(what));
}

Response remotes(const Held& held) {
  auto bytes = base::read_file(backup_folder(held) / backup::kRemotesFile, backup::kMaxRemotesFile);
  if (!bytes) {
    if (bytes.error().kind == base::IoKind::NotFound) return ok(Reply::Remotes{"[]"});
    return io_error("the backup target list cannot be read");
  }
  auto profiles = kestrin_remote::profile::read_profiles(base::as_text(*bytes));
  if (!profiles) return ok(Reply::Remotes{"[]"});
  // A list written before secrets were refused may still hold one: it is
  // never shown.
  for (auto& p : *profiles) {
    for (const auto& field : kestrin_remote::secrets::in_clear(p)) p.fields.erase(field);
  }
  return ok(Reply::Remotes{kestrin_remote::profile::write_profiles(*profiles)});
}

Response set_remotes(const Held& held, const Request::SetRemotes& r) {
  auto profiles = kestrin_remote::profile::read_profiles(r.list);
  if (!profiles) {
    // The start stays for callers that match it; the rest names the target
    // and the key at fault.
    return Response::error(ErrorKind::BadRequest, "invalid backup target list: " +
                                                      kestrin_remote::profile::list_fault(r.list));
  }
  for (const auto& p : *profiles) {
    // Secrets live in the secret store, where the jobs read them; one typed
    // into the list would only lie in the clear in the file.
    if (const auto clear = kestrin_remote::secrets::in_clear(p); !clear.empty()) {
      const std::string account = p.id + "/" + clear.front();
      return Response::error(ErrorKind::BadRequest,
                             "backup target " + p.id + " holds its " + clear.front() +
                                 " in the list: store it in the secret store (service \"" +
                                 std::string(kestrin_remote::secrets::kService) + "\", account \"" +
                                 account + "\") and leave the field empty");
    }
    // An S3 or WebDAV target takes only a certificate the system trusts; a
    // pin in its list would be kept and never looked at.
    if ((p.kind == "s3" || p.kind == "webdav") && p.value("tls_pin")) {
      return Response::error(ErrorKind::BadRequest,
                             "backup target " + p.id + " has a tls_pin, which a " + p.kind +
                                 " target does not use: it takes only a certificate the system "
                                 "trusts; leave the field out");
    }
  }
  // A list that reads but holds a target that could never run (a kind
  // without a store, a field its kind cannot do without or does not take, a
  // schedule that never starts) is refused as a list that does not read.
  if (auto fault = kestrin_remote::settings::list_fault(*profiles)) {
    return Response::error(ErrorKind::BadRequest, "invalid backup target list: " + *fault);
  }
  const fs::path dir = backup_folder(held);
  if (!backup::make_state_dir(dir)) return io_error("the backup folder cannot be made");
  const std::string text = kestrin_remote::profile::write_profiles(*profiles);
  base::WriteOptions options;
  options.mode = 0600;
  if (!base::replace_file(dir / backup::kRemotesFile, base::as_bytes(text), options)) {
    return io_error("the backup target list cannot be written");
  }
  return ok(Reply::Remotes{text});
}

// The seed, made on first use; none when it cannot be read or made.
std::optional<base::SecretArray<32>> seed_of(const fs::path& dir) {
  const fs::path path = dir / kSeedFile;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bytes = base::read_file(path, 64);
    if (bytes && bytes->size() == 32) {
      base::SecretArray<32> seed(std::span<const std::uint8_t, 32>(bytes->data(), 32));
      base::wipe(bytes->data(), bytes->size());
      return seed;
    }
    if (bytes) {
      base::wipe(bytes->data(), bytes->size());
      return std::nullopt;  // a seed file of another length is not replaced
    }
    if (bytes.error().kind != base::IoKind::NotFound) return std::nullopt;
    base::SecretArray<32> fresh;
    base::random_bytes(fresh.span());
    base::WriteOptions options;
    options.mode = 0600;
    // Never overwrites: a seed made meanwhile by another process wins.
    (void)base::create_file_new(path, base::ByteView(fresh.data(), 32), options);
  }
  return std::nullopt;
}

// Writes the index snapshot of a job to `snapshot_to` (nothing for an empty
// path) and answers the vault's folder and seed.
Response prepare(Held& held, const Request::BackupPrepare& r) {
  const fs::path dir = backup_folder(held);
  if (!backup::make_state_dir(dir)) return io_error("the backup folder cannot be made");
  // What jobs cut short left is recorded and cleared before the next one.
  (void)backup::clear_ended_jobs(dir);
  if (!r.snapshot_to.empty()) {
    // The snapshot goes into this vault's backup folder and nowhere else,
    // under a new name.
    const fs::path to(r.snapshot_to);
    const std::string leaf = to.filename().string();
    if (!base::same_path(to.parent_path(), dir) || !leaf.starts_with("index-") ||
        !leaf.ends_with(".sqlite") || leaf.find('/') != std::string::npos) {
      return Response::error(ErrorKind::BadRequest,
                             "the snapshot path is not in the backup folder");
    }
    // Made here, empty and private, before the index is copied into it:
    // the copy is never readable by others, not even while it is written.
    std::error_code ec;
    auto made = base::open_fd(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!made) {
      if (made.error().kind == base::IoKind::AlreadyExists) {
        return Response::error(ErrorKind::BadRequest, "the snapshot file exists already");
      }
      return io_error("the index snapshot cannot be made");
    }
    made->reset();
    auto done = held.vault.index().connection().execute("VACUUM INTO ?", to.string());
    if (!done) {
      fs::remove(to, ec);
      return failure(done.error());
    }
    // The target's exclude list takes its files out of the snapshot, and the
    // keep list beside it holds back what only they need.
    if (!r.exclude.empty()) {
      if (auto applied = backup::apply_exclude(held.vault, to, r.exclude); !applied) {
        fs::remove(to, ec);
        fs::remove(backup::keep_list_path(to), ec);
        return failure(applied.error());
      }
    }
  }
  auto seed = seed_of(dir);
  if (!seed) return io_error("the backup seed cannot be read");
  static constexpr char kDigits[] = "0123456789abcdef";
  Reply::BackupReady ready;
  ready.vault_dir = text_of(held.vault.dir());
  ready.seed.reserve(64);
  for (std::uint8_t b : seed->array()) {
    ready.seed.push_back(kDigits[b >> 4]);
    ready.seed.push_back(kDigits[b & 15]);
  }
  return ok(std::move(ready));
}

// The job slot of this process: jobs that come whole, with their target's
// secrets (`backup_run`), run here one at a time.
backup::Backups& job_slot() {
  static backup::Backups slot;
  return slot;
}

std::int64_t unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : ns;
}

// A whole job: the snapshot and the seed as for `backup_prepare`, then the
// job in this process's slot with the secrets that came with it.
Response run(Held& held, const Request::BackupRun& r) {
  kestrin::base::SecretString secret = r.secret;
  auto profile = kestrin_remote::profile::read_profile(r.profile);
  if (!profile) return Response::error(ErrorKind::BadRequest, "invalid backup target");
  if (!backup::known_action(r.action)) {
    return Response::error(ErrorKind::BadRequest, std::string(backup::kUnknownAction));
  }
  if (job_slot().busy()) {
    return Response::error(ErrorKind::BadRequest, "a backup is running: wait for it or stop it");
  }
  std::string snapshot;
  if (r.action != "verify") {
    const fs::path path = backup_folder(held) /
                          ("index-" + profile->id + "-" + std::to_string(unix_nanos()) + ".sqlite");
    snapshot = path.string();
  }
  Response prepared =
      prepare(held, Request::BackupPrepare{r.vault, profile->id, snapshot, profile->exclude});
  const Reply* reply = prepared.reply();
  const auto* ready = reply != nullptr ? reply->get_if<Reply::BackupReady>() : nullptr;
  if (ready == nullptr) return prepared;
  auto seed = backup::seed_from_hex(ready->seed.view());
  if (!seed) return io_error("the backup seed cannot be read");
  const auto drop_snapshot = [&] {
    if (snapshot.empty()) return;
    std::error_code ec;
    fs::remove(backup::keep_list_path(snapshot), ec);
    fs::remove(snapshot, ec);
  };
  auto started = job_slot().start_with_secret(
      r.action, std::move(*profile),
      backup::Prepared{ready->vault_dir, r.vault,
                       snapshot.empty() ? std::nullopt : std::optional<fs::path>(snapshot),
                       std::move(*seed)},
      std::move(secret));
  if (!started) {
    drop_snapshot();
    if (started.error() == backup::kThreadStartFailed) {
      return Response::error(ErrorKind::Io, std::string(backup::kNoJobThread));
    }
    return Response::error(ErrorKind::BadRequest, started.error());
  }
  return ok(Reply::Done{});
}

}  // namespace

std::optional<protocol::BackupJobInfo> backup_job() { return job_slot().info(); }

void backup_keep_mark() { job_slot().keep_mark(); }

bool backup_holds_upkeep(const fs::path& vault_dir) {
  const fs::path dir = backup::state_dir(vault_dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  bool held = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!name.starts_with("index-") || !name.ends_with(".sqlite")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && now_s - st.st_mtim.tv_sec < kHoldSecs) {
      held = true;
      break;
    }
  }
  ::closedir(d);
  return held;
}

std::optional<Response> backup_request(Held& held, const Request& request) {
  switch (request.index()) {
    case kind<Request::Remotes>:
      return remotes(held);
    case kind<Request::SetRemotes>:
      return set_remotes(held, kind_of<Request::SetRemotes>(request));
    case kind<Request::BackupPrepare>:
      return prepare(held, kind_of<Request::BackupPrepare>(request));
    case kind<Request::BackupRun>:
      return run(held, kind_of<Request::BackupRun>(request));
    case kind<Request::BackupCancel>:
      job_slot().cancel();
      return ok(Reply::Done{});
    default:
      return std::nullopt;
  }
}

}  // namespace kestrin_worker::serve
