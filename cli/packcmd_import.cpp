// `import`: an export file back into a folder, every file checked against
// its size and BLAKE3 before it takes its place; saved versions on request
// as dated files in a versions folder beside the target.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "base/utf8.h"
#include "cli/packcmd.h"

namespace kestrin_cli::packcmd {

namespace json = kestrin::json;
using kestrin::base::IoError;
using kestrin::base::IoKind;

namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
constexpr std::int64_t kNs = 1'000'000'000;

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string stamp(std::int64_t rev_ns, bool precise) {
  const std::int64_t secs = floor_div(rev_ns, kNs);
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t in_day = secs - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld%02lld%02lld", static_cast<long long>(y),
                m, d, static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
  std::string out = buf;
  if (precise) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(rev_ns - secs * kNs));
    out += buf;
  }
  return out;
}

// The path of a saved version inside the versions folder.
std::string version_path(std::string_view p, std::int64_t rev, bool precise) {
  const std::size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  const std::string file = version_name(name, rev, precise);
  if (slash == std::string_view::npos) return file;
  return std::string(p.substr(0, slash + 1)) + file;
}

// Version file paths for every saved version of the index. Versions that
// would share a name (captured in the same second) are all named with the
// nanoseconds of their time, so each gets a file of its own, and the same
// one on every import of the file.
std::map<std::uint64_t, std::string> version_paths(const kestrin_pack::Index& index) {
  std::map<std::string, std::uint64_t> uses;
  for (const auto& e : index.entries) {
    if (e.rev) ++uses[kestrin_pack::name_key(version_path(e.p, *e.rev, false))];
  }
  std::map<std::uint64_t, std::string> out;
  for (std::uint64_t i = 0; i < index.entries.size(); ++i) {
    const auto& e = index.entries[i];
    if (!e.rev) continue;
    std::string plain = version_path(e.p, *e.rev, false);
    const bool shared = uses[kestrin_pack::name_key(plain)] > 1;
    out.emplace(i, shared ? version_path(e.p, *e.rev, true) : std::move(plain));
  }
  return out;
}

// Writes one saved version at `dest` through a temporary file beside it;
// true when it was written, false when something is already there.
kestrin_pack::Result<bool> write_version(kestrin_pack::Reader& reader, std::uint64_t entry,
                                         const fs::path& dest) {
  using kestrin_pack::Error;
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return std::unexpected(Error::io(IoError::from_errno(ec.value())));
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0) return false;
  auto temp = kestrin_pack::create_temp(dest.parent_path(), ".kspack-");
  if (!temp) return std::unexpected(Error::io(temp.error()));
  {
    kestrin_pack::FdSink sink(temp->fd(), kWriteBuffer);
    if (auto r = reader.read_to(entry, sink); !r) return std::unexpected(r.error());
    if (auto w = sink.flush(); !w) return std::unexpected(Error::io(w.error()));
  }
  // The dated copy keeps the version's own modification time.
  const std::int64_t m = reader.index().entries[entry].m;
  if (m >= 0) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(m / kNs), static_cast<long>(m % kNs)}};
    (void)::futimens(temp->fd(), times);
  }
  if (auto r = kestrin::base::sync_fd(temp->fd()); !r) return std::unexpected(Error::io(r.error()));
  temp->close();
  if (::rename(temp->path().c_str(), dest.c_str()) != 0) {
    return std::unexpected(Error::io(IoError::last()));
  }
  temp->keep();
  return true;
}

}  // namespace

std::string version_name(std::string_view name, std::int64_t rev_ns, bool precise) {
  const std::size_t dot = name.rfind('.');
  const bool split = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = split ? name.substr(0, dot) : name;
  const std::string_view ext = split ? name.substr(dot) : std::string_view();
  return std::string(stem) + " (" + stamp(rev_ns, precise) + ")" + std::string(ext);
}

fs::path versions_folder(const fs::path& target) {
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  const std::string name = trimmed.filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return target / "Kestrin (versions)";
  }
  return trimmed.parent_path() / (kestrin::base::lossy_utf8(name) + " (versions)");
}

Outcome<json::Object> import(Writer& out, const ImportRequest& request) {
  auto input = kestrin_pack::FdInput::open(request.file);
  if (!input) return std::unexpected(Fail::io(input.error()));
  auto reader = kestrin_pack::Reader::open(std::move(*input), request.password);
  if (!reader) return std::unexpected(Fail::pack(reader.error()));
  if (reader->index().kind != "folder") {
    return std::unexpected(Fail{"this file is not a folder export", "wrong_kind"});
  }
  std::error_code ec;
  fs::create_directories(request.folder, ec);
  if (ec) return std::unexpected(Fail::io(IoError::from_errno(ec.value())));
  const fs::path versions_dir = versions_folder(request.folder);
  std::map<std::uint64_t, std::string> names;
  if (request.versions_folder) names = version_paths(reader->index());

  std::uint64_t written = 0;
  std::uint64_t kept = 0;
  std::uint64_t versions = 0;
  std::uint64_t failed = 0;
  const std::uint64_t count = reader->index().entries.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    const kestrin_pack::Entry& e = reader->index().entries[i];
    kestrin_pack::Result<void> outcome;
    if (!e.rev) {
      auto r = reader->extract(i, request.folder, request.overwrite);
      if (r) {
        if (!e.dir) ++written;
      } else {
        outcome = std::unexpected(r.error());
      }
    } else if (request.versions_folder) {
      auto r = write_version(*reader, i, kestrin_pack::full(versions_dir, names.at(i)));
      if (r) {
        ++versions;
      } else {
        outcome = std::unexpected(r.error());
      }
    }
    if (!outcome) {
      const kestrin_pack::Error& err = outcome.error();
      if (err.kind() == kestrin_pack::Error::WrongPassword) return std::unexpected(Fail::pack(err));
      if (err.kind() == kestrin_pack::Error::Io && err.io_error().kind == IoKind::AlreadyExists) {
        ++kept;
      } else {
        ++failed;
      }
    }
    if (i % 50 == 0 || i + 1 == count) progress(out, "import", i + 1, count);
  }
  return json::Object{
      {"written", written}, {"kept", kept}, {"versions", versions}, {"failed", failed}};
}

}  // namespace kestrin_cli::packcmd
