// The runner of the folder export commands (JSON lines, exit codes, the
// password line), the safe creation of export files, and `pack-info`.

#include "cli/packcmd.h"
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include "base/time.h"
#include "base/utf8.h"
#include "cli/lib.h"
#include "cli/sync_data.h"
#include "host/marker.h"
#include "pack/pack.h"

namespace kestrin_cli::packcmd {

namespace json = kestrin::json;
using kestrin::base::IoError;
using kestrin::base::IoKind;

// ---- failures -------------------------------------------------------------------------

Fail Fail::io(const IoError& e) {
  // The word stays "io" for every kind the switch doesn't name. Fail keeps only a view of it, so
  // each word has to be a string literal that outlives the Fail.
  std::string_view code = "io";
  switch (e.kind) {
    case IoKind::NotFound:
      code = "not_found";
      break;
    case IoKind::PermissionDenied:
      code = "permission";
      break;
    case IoKind::AlreadyExists:
      code = "exists";
      break;
    case IoKind::StorageFull:
      code = "disk_full";
      break;
    default:
      break;
  }
  return Fail{e.text, code};
}

Fail Fail::pack(const kestrin_pack::Error& e) {
  using E = kestrin_pack::Error;
  std::string_view code = "io";
  switch (e.kind()) {
    case E::Io:
      // Only these two kinds are told apart when the library carries the error.
      if (e.io_error().kind == IoKind::AlreadyExists) code = "exists";
      // A missing or unreadable file that reaches this function as a library error therefore
      // reports "io", whereas the same failure passed to Fail::io reports "not_found" or
      // "permission". The message keeps the library's own wording in either case.
      if (e.io_error().kind == IoKind::StorageFull) code = "disk_full";
      break;
    case E::WrongPassword:
      code = "wrong_password";
      break;
    case E::NeedsPassword:
      code = "needs_password";
      break;
    case E::PasswordShort:
      code = "password_short";
      break;
    case E::Damaged:
      code = "damaged";
      break;
    case E::Refused:
      code = "refused";
      break;
  }
  return Fail{e.message(), code};
}

Fail Fail::vault(const kestrin::error::Error& e) { return Fail{e.message(), "vault"}; }

// ---- output ---------------------------------------------------------------------------

void say(Writer& out, const json::Value& value) {
  std::string line = json::to_string(value);
  // The newline joins the text before the write, so that a line is handed to the writer in one
  // call.
  line.push_back('\n');
  (void)out.write(line);
}

void progress(Writer& out, std::string_view step, std::uint64_t done, std::uint64_t total) {
  say(out,
      json::Object{{"progress", json::Object{{"step", step}, {"done", done}, {"total", total}}}});
}

int run(Writer& out, const Body& body) {
  // The body gets the same writer, so its progress lines come out before the one closing line
  // printed below. Commands report failure by returning a Fail, never by printing the error line
  // themselves.
  auto result = body(out);
  if (result) {
    say(out, json::Object{{"done", std::move(*result)}});
    return kExitOk;
  }
  say(out, json::Object{{"error", json::Object{{"kind", result.error().code},
                                               {"message", result.error().message}}}});
  // Every failure gives the same exit code 2, whatever its kind; a calling program tells failures
  // apart by the "kind" word in the line above.
  return kExitUsage;
}

// ---- the password line --------------------------------------------------------------------

Outcome<std::optional<kestrin::base::SecretString>> read_password(int fd) {
  auto line = read_secret_line(fd);
  if (!line) return std::unexpected(Fail::io(line.error()));
  // Text that isn't UTF-8 is refused here, before any command sees it. InvalidData has no word of
  // its own in Fail::io, so this failure is reported as "io".
  if (!kestrin::base::is_valid_utf8(line->view())) {
    return std::unexpected(
        Fail::io(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  // An empty stream and a blank first line both end here as a success that holds no password,
  // which callers must keep apart from the failures above.
  if (line->empty()) return std::optional<kestrin::base::SecretString>();
  return std::optional<kestrin::base::SecretString>(std::move(*line));
}

// ---- writing an export file safely ------------------------------------------------------------

Outcome<kestrin::base::TempFile> atomic_target(const fs::path& target, bool replace) {
  struct stat st {};
  // This early look spares the work of writing a file that could not be published. It does not
  // settle the matter, since a target may still appear while the file is written; publish decides.
  // Any failure of stat counts as "not there".
  if (!replace && ::stat(target.c_str(), &st) == 0) {
    return std::unexpected(Fail{std::string(kestrin_pack::kAlreadyThere), "exists"});
  }
  fs::path folder = target.parent_path();
  // A bare name such as "a.pack" has an empty parent path, which cannot be created or opened as a
  // folder, so the current folder stands in for it.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Fail::io(IoError::from_errno(ec.value())));
  // A random name created exclusively: nothing planted beside the target
  // can redirect or truncate another file.
  auto temp = kestrin_pack::create_temp(folder, ".ksexport-");
  if (!temp) return std::unexpected(Fail::io(temp.error()));
  return std::move(*temp);
}

Outcome<void> publish(kestrin::base::TempFile& temp, const fs::path& target, bool replace) {
  if (replace) {
    // Rename puts the new file in place of the old one in a single step, so a reader finds one or
    // the other whole. It works only within one file system, which is why atomic_target creates
    // the temporary file in the target's own folder.
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
      // The error is taken before the removal, whose own system calls could change errno.
      const IoError e = IoError::last();
      temp.remove();
      return std::unexpected(Fail::io(e));
    }
    // From here on the file belongs to the target name; without this call, releasing the object
    // would still try to remove the temporary name.
    temp.keep();
    return {};
  }
  // Without --replace nothing that appeared since the check is overwritten.
  if (auto r = kestrin::base::publish_no_replace(temp.path(), target); !r) {
    temp.remove();
    // The message and word match those of atomic_target, so a caller sees one failure whether the
    // target was there from the start or appeared later.
    if (r.error().kind == IoKind::AlreadyExists) {
      return std::unexpected(Fail{std::string(kestrin_pack::kAlreadyThere), "exists"});
    }
    return std::unexpected(Fail::io(r.error()));
  }
  temp.keep();
  return {};
}

Outcome<void> read_back(const fs::path& path, std::optional<std::string_view> password,
                        std::uint64_t expected, const AlreadyRead& already) {
  auto input = kestrin_pack::FdInput::open(path);
  if (!input) return std::unexpected(Fail::io(input.error()));
  auto reader = kestrin_pack::Reader::open(std::move(*input), password);
  if (!reader) return std::unexpected(Fail::pack(reader.error()));
  const kestrin_pack::Index& index = reader->index();
  const std::uint64_t count = index.entries.size();
  // Entries read back from the very records the index names, as the index
  // describes them, were produced from this file and checked already.
  std::uint64_t first = 0;
  // The two bounds come first because the comparison of entries below walks `checked` items in
  // both lists. If any condition fails, `first` stays 0 and the whole file is read, so a wrong
  // claim costs time but skips nothing.
  if (already.checked > 0 && already.checked <= count &&
      already.checked <= already.entries.size() &&
      std::ranges::equal(index.records, already.records) &&
      std::equal(already.entries.begin(),
                 already.entries.begin() + static_cast<std::ptrdiff_t>(already.checked),
                 index.entries.begin())) {
    first = already.checked;
  }
  // Every other entry is produced and checked, side by side on all cores;
  // the first failure in entry order is the one reported.
  std::vector<kestrin_pack::DiscardSink> sinks(count - first);
  // With 120 entries of which 100 were accepted above, 20 jobs are made, for entries 100 to 119.
  // `first` never exceeds `count`, so the subtraction cannot wrap. The jobs point into `sinks`,
  // which must not be resized until read_many has returned.
  std::vector<kestrin_pack::Reader::Job> jobs(count - first);
  for (std::uint64_t i = 0; i < jobs.size(); ++i) {
    jobs[i].entry = first + i;
    jobs[i].sink = &sinks[i];
  }
  const auto results = reader->read_many(jobs, work_threads());
  for (const auto& r : results) {
    if (!r) return std::unexpected(Fail::pack(r.error()));
  }
  // The number is compared last, so a damaged entry is reported by its own error rather than as a
  // wrong count.
  if (count != expected) {
    return std::unexpected(
        Fail{"read back " + std::to_string(count) + " of " + std::to_string(expected) + " entries",
             "damaged"});
  }
  return {};
}

// The lower bound keeps one thread even if the core count comes back as 0; 4 cores give 4 threads,
// 16 give 8.
unsigned work_threads() { return std::clamp(kestrin::base::hardware_threads(), 1u, 8u); }

// ---- pack-info ------------------------------------------------------------------------------

Outcome<json::Object> pack_info(const fs::path& file, std::optional<std::string_view> password) {
  auto input = kestrin_pack::FdInput::open(file);
  if (!input) return std::unexpected(Fail::io(input.error()));
  auto sealed = kestrin_pack::needs_password(**input);
  if (!sealed) return std::unexpected(Fail::pack(sealed.error()));
  // A protected file without a password is an answer, not a failure: the command prints a done
  // line and exits with 0. A password that doesn't fit goes on to the survey and fails there.
  if (*sealed && !password) return json::Object{{"protected", true}, {"opened", false}};

  // The entries are counted as they are read and checked, not kept.
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t versions = 0;
  std::uint64_t bytes = 0;
  auto index =
      kestrin_pack::Reader::survey(std::move(*input), password, [&](const kestrin_pack::Entry& e) {
        // A saved version is tested for first and leaves at once, so it adds nothing to the files,
        // folders or bytes.
        if (e.rev) {
          ++versions;
          return;
        }
        if (e.dir) {
          ++folders;
        } else {
          ++files;
        }
        // A sum too large for the type stays at the maximum instead of wrapping round to a small
        // number.
        bytes = kestrin::base::saturating_add(bytes, e.s);
      });
  if (!index) return std::unexpected(Fail::pack(index.error()));
  return json::Object{{"protected", *sealed}, {"opened", true},
                      {"kind", index->kind},  {"created_ns", index->created_ns},
                      {"app", index->app},    {"files", files},
                      {"folders", folders},   {"versions", versions},
                      {"bytes", bytes},       {"settings", std::move(index->settings)}};
}

// ---- the command line -------------------------------------------------------------------------

namespace {

// The whole word is compared, dashes included.
bool has_flag(const Command::Pack& c, std::string_view flag) {
  return std::ranges::find(c.flags, flag) != c.flags.end();
}

}  // namespace

int execute(const KeyOptions& keys, const Command::Pack& command, Writer& out, Writer& err,
            int input) {
  // The password is read before the command word is looked at, so every command consumes the first
  // input line, and unreadable input ends any of them with an ordinary error line.
  auto password = read_password(input);
  if (!password)
    return run(out,
               [&](Writer&) -> Outcome<json::Object> { return std::unexpected(password.error()); });
  std::optional<std::string_view> pw;
  // This is only a view into the buffer owned by `password`, which must stay alive until the
  // command has finished.
  if (*password) pw = (*password)->view();
  const auto& args = command.positional;

  // The positionals are indexed below without being counted: the parser must have supplied three
  // for export, two for import and the profile commands, and one for pack-info.
  if (command.word == "export") {
    ExportRequest request;
    request.vault = fs::path(args[0]);
    request.folder = fs::path(args[1]);
    request.target = fs::path(args[2]);
    request.versions = has_flag(command, "--versions");
    request.replace = has_flag(command, "--replace");
    request.fast = has_flag(command, "--fast");
    request.password = pw;
    request.keys = &keys;
    return run(out, [&](Writer& w) { return export_command(w, request); });
  }
  if (command.word == "import") {
    ImportRequest request;
    request.file = fs::path(args[0]);
    request.folder = fs::path(args[1]);
    request.overwrite = has_flag(command, "--overwrite");
    request.versions_folder = has_flag(command, "--versions-folder");
    request.password = pw;
    // An import that could not write every file ends with its done line,
    // but is no success.
    bool any_failed = false;
    // If import finishes with "failed" at 3, run prints the done line and returns 0; the flag set
    // here then turns the exit code into 2. An import that fails outright has no members to look
    // at and already carries 2.
    const int code = run(out, [&](Writer& w) {
      auto done = import(w, request);
      if (done) {
        for (const json::Member& m : *done) {
          if (m.key == "failed" && m.value.as_u64() != nullptr) any_failed = *m.value.as_u64() > 0;
        }
      }
      return done;
    });
    return any_failed ? kExitUsage : code;
  }
  if (command.word == "profile-export" || command.word == "profile-import") {
    auto refuse = [&](Fail failed) {
      return run(out, [&](Writer&) -> Outcome<json::Object> { return std::unexpected(failed); });
    };
    // The vault and the sync data folder a watcher of it uses, found as
    // the watcher finds them. Only a vault has a sync data folder: beside
    // any other folder nothing is read, and nothing made.
    auto place = vault_place(fs::path(args[0]));
    if (!place) {
      // A file-system error keeps its precise word, such as "not_found"; anything else from the
      // engine is reported as "vault".
      return refuse(place.error().io_error() != nullptr ? Fail::io(*place.error().io_error())
                                                        : Fail::vault(place.error()));
    }
    const fs::path vault = place->vault;
    ProfileRequest request;
    request.sync_dir = place->sync;
    request.file = fs::path(args[1]);
    request.replace = has_flag(command, "--replace");
    request.password = pw;
    if (command.word == "profile-export") {
      const int code = run(out, [&](Writer&) { return profile_export(request); });
      // The warning follows only a profile that was really written, and goes to `err` so that
      // standard output holds nothing but JSON lines.
      if (code == kExitOk && !request.password) {
        (void)write_line(err, std::string(kUnprotectedProfile));
      }
      return code;
    }
    return run(out, [&](Writer&) -> Outcome<json::Object> {
      // Held until the new identity and pairing list are in place.
      auto held = hold_vault(vault);
      // Without the lock the import never starts, so the current identity and pairing list stay
      // untouched.
      if (!held) return std::unexpected(held.error());
      return profile_import(request);
    });
  }
  // Any word not matched above ends up here, so a new command needs its branch before this line.
  return run(out, [&](Writer&) { return pack_info(fs::path(args[0]), pw); });
}

}  // namespace kestrin_cli::packcmd
