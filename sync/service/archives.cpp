// Looking into archives of a shared folder: listing one, and taking one
// entry out into the share's "opened" folder. An archive held here is read
// from the disk; an online-only one through a remote reader over the devices
// that hold it, which fetches only the blocks the archive reader touches.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "base/file.h"
#include "sync/archive/archive.h"
#include "sync/blocks/paths.h"
#include "sync/ondemand/archive_source.h"
#include "sync/ondemand/swarm.h"
#include "sync/service/service.h"
#include "sync/service/views.h"
#include "sync/words/words.h"

namespace kestrin_sync::service {

namespace fs = std::filesystem;
namespace base = kestrin::base;

namespace {

IoError invalid(const char* text) { return IoError::custom(base::IoKind::InvalidInput, text); }

std::optional<archive::Kind> kind_of(std::string_view path) {
  const std::string e = words::ext(path);
  if (e == "zip") return archive::Kind::Zip;
  if (e == "7z") return archive::Kind::SevenZ;
  if (e == "rar") return archive::Kind::Rar;
  return std::nullopt;
}

bool regular_no_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs `use` over the archive's bytes: the file here (reached without
// following a link), or a remote reader over the devices that hold it.
template <class T, class Use>
std::expected<T, IoError> with_archive(SyncService& service, const Share& share,
                                       const folder::Entry& entry, bool here, Use&& use) {
  if (here) {
    auto fd = folder::open_regular(share.folder, entry.p);
    if (!fd) return std::unexpected(fd.error());
    auto source = archive::FileSource::adopt(std::move(*fd));
    if (!source) return std::unexpected(source.error());
    return use(*source);
  }
  // The swarm leases its blocks, so the cache cap leaves them alone while
  // the archive is read; it closes when dropped.
  auto swarm = service.swarm(share, entry, std::make_shared<ondemand::Progress>());
  if (!swarm) return std::unexpected(swarm.error());
  ondemand::RemoteSource source(*swarm);
  return use(source);
}

}  // namespace

std::expected<archive::Listing, IoError> SyncService::archive_list(const std::string& share_id,
                                                                   const std::string& path) {
  const auto kind = kind_of(path);
  if (!kind) return std::unexpected(invalid("not an archive"));
  auto found = entry_of(share_id, path);
  if (!found) return std::unexpected(found.error());
  const auto& [share, entry, here] = *found;
  return with_archive<archive::Listing>(
      *this, share, entry, here, [&](archive::Source& s) { return archive::list(s, *kind); });
}

std::expected<fs::path, IoError> SyncService::archive_open(const std::string& share_id,
                                                           const std::string& path,
                                                           const std::string& wanted) {
  const auto kind = kind_of(path);
  if (!kind) return std::unexpected(invalid("not an archive"));
  auto found = entry_of(share_id, path);
  if (!found) return std::unexpected(found.error());
  const auto& [share, entry, here] = *found;
  const std::string name = entry_file_name(wanted);
  if (name.empty()) return std::unexpected(invalid("bad entry name"));

  auto state = share_dir(share.id);
  if (!state) return std::unexpected(state.error());
  const fs::path folder = *state / "opened" / entry_key(entry.h, wanted);
  const fs::path target = folder / name;
  // Each entry is taken out once per archive content.
  if (regular_no_link(target)) return target;
  if (auto made = base::make_private_dirs(folder); !made) return std::unexpected(made.error());

  auto done = with_archive<bool>(*this, share, entry, here, [&](archive::Source& s) {
    auto r = archive::extract(s, *kind, wanted, target);
    return r ? std::expected<bool, IoError>(true) : std::unexpected(r.error());
  });
  if (!done) return std::unexpected(done.error());
  return target;
}

}  // namespace kestrin_sync::service
