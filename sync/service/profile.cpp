#include "sync/service/profile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/utf8.h"
#include "sync/service/helpers.h"
#include "sync/service/store.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyLen = 64;
constexpr std::uint64_t kMaxStateFile = std::uint64_t{64} << 20;
// What a computer that never saved sync.json has paired: nothing.
constexpr std::string_view kEmptyPairings = R"({"peers":[],"shares":[]})";

IoError invalid_data(std::string text) {
  return IoError::custom(base::IoKind::InvalidData, std::move(text));
}
IoError damaged_profile() { return invalid_data("the profile's pairing list is damaged"); }
IoError no_share() { return IoError::custom(base::IoKind::NotFound, "no such shared folder"); }

std::string_view text_of(base::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// sync.json as the service would start with it; missing or damaged is empty.
// Unlike the service's own start, nothing is set aside here.
Store read_store(const fs::path& dir) {
  auto bytes = base::read_file(dir / "sync.json", kMaxStateFile);
  if (!bytes) return {};
  auto store = store_from_text(text_of(*bytes));
  return store ? std::move(*store) : Store{};
}

// Whether one path is the other or lies inside it, by whole components.
bool nested(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& e : p) {
      if (!e.empty()) out.push_back(e.string());
    }
    return out;
  };
  const auto pa = parts(a);
  const auto pb = parts(b);
  const std::size_t n = std::min(pa.size(), pb.size());
  return std::equal(pa.begin(), pa.begin() + static_cast<std::ptrdiff_t>(n), pb.begin());
}

std::expected<void, IoError> private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).context(dir.string()));
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(IoError::last().context(dir.string()));
  return {};
}

// Makes a folder of its own, 0700, named `name`, or `name`-2, -3 and so on
// when that is taken.
std::expected<fs::path, IoError> new_backup_folder(const fs::path& dir, const std::string& name) {
  for (int n = 1; n <= 1000; ++n) {
    const fs::path p = dir / (n == 1 ? name : name + "-" + std::to_string(n));
    if (::mkdir(p.c_str(), 0700) == 0) {
      if (::chmod(p.c_str(), 0700) != 0)
        return std::unexpected(IoError::last().context(p.string()));
      return p;
    }
    if (errno != EEXIST) return std::unexpected(IoError::last().context(p.string()));
  }
  return std::unexpected(IoError::custom(base::IoKind::AlreadyExists, "no free backup folder name")
                             .context(dir.string()));
}

// What a holder of a data folder notes in its in-use file.
constexpr std::string_view kServiceNote = "sync";
constexpr std::string_view kProfileNote = "profile";
// How long a service start waits for a profile being installed, and how
// often it looks again meanwhile.
constexpr auto kProfileWait = std::chrono::seconds(5);
constexpr auto kProfileLook = std::chrono::milliseconds(50);

struct Holder {
  pid_t pid = 0;
  std::string what;
};

// The holder's note in the in-use file: none when it is empty (a holder
// that has not written it yet, or one that writes none) or unreadable.
std::optional<Holder> holder_of(const fs::path& path) {
  auto fd = base::open_fd(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  std::array<std::uint8_t, 64> buf{};
  auto got = base::read_full(fd->get(), buf);
  if (!got) return std::nullopt;
  const std::string_view note(reinterpret_cast<const char*>(buf.data()), *got);
  const std::size_t blank = note.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  Holder h;
  const auto [end, ec] = std::from_chars(note.data(), note.data() + blank, h.pid);
  if (ec != std::errc{} || end != note.data() + blank || h.pid <= 0) return std::nullopt;
  std::string_view what = note.substr(blank + 1);
  if (const std::size_t eol = what.find('\n'); eol != std::string_view::npos) {
    what = what.substr(0, eol);
  }
  h.what = std::string(what);
  return h;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

IoError in_use(const fs::path& data_dir, const std::optional<Holder>& holder) {
  std::error_code ec;
  const fs::path real = fs::canonical(data_dir, ec);
  std::string text = "the sync data folder " + base::plain_path(ec ? data_dir : real) +
                     " is in use by another Kestrin process";
  if (holder) text += " (pid " + std::to_string(holder->pid) + ")";
  return IoError::custom(base::IoKind::WouldBlock, std::move(text));
}

// Notes this process as the holder; the lock is what counts, so a note
// that cannot be written is left out. Written in place: the lock belongs to
// this very file, which is therefore never replaced.
void note_holder(int fd, std::string_view what) {
  const std::string note = std::to_string(::getpid()) + " " + std::string(what) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  (void)base::pwrite_all(fd, base::as_bytes(note), 0);
}

// The data folder's in-use file, opened to be locked. Not through a link
// planted in its place: the lock is the folder's own.
std::expected<base::UniqueFd, IoError> open_in_use(const fs::path& data_dir) {
  const fs::path path = data_dir / kInUseFile;
  auto fd = base::open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error().context(path.string()));
  return std::move(*fd);
}

// Takes the in-use file's lock alone without waiting: true when taken,
// false while another holds it.
std::expected<bool, IoError> try_lock(int fd, const fs::path& data_dir) {
  auto locked = base::lock_fd(fd, LOCK_EX | LOCK_NB);
  if (locked) return true;
  if (locked.error().kind == base::IoKind::WouldBlock) return false;
  return std::unexpected(locked.error().context((data_dir / kInUseFile).string()));
}

}  // namespace

DataDirHold& DataDirHold::operator=(DataDirHold&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

DataDirHold::~DataDirHold() { release(); }

// The note goes before the lock does, so that it never names a process that
// no longer holds the folder while another does.
void DataDirHold::release() {
  if (!fd_) return;
  (void)::ftruncate(fd_.get(), 0);
  fd_.reset();
}

std::expected<DataDirHold, IoError> use_data_dir(const fs::path& data_dir) {
  auto fd = open_in_use(data_dir);
  if (!fd) return std::unexpected(fd.error());
  // A running service is found at once by its note. Any other holder is
  // waited for a little: a profile being installed holds the folder for a
  // moment only, and so does a holder between its lock and its note.
  const auto until = std::chrono::steady_clock::now() + kProfileWait;
  for (;;) {
    auto taken = try_lock(fd->get(), data_dir);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) break;
    const auto holder = holder_of(data_dir / kInUseFile);
    const bool service = holder && holder->what != kProfileNote && alive(holder->pid);
    if (service || std::chrono::steady_clock::now() >= until) {
      return std::unexpected(in_use(data_dir, holder));
    }
    std::this_thread::sleep_for(kProfileLook);
  }
  note_holder(fd->get(), kServiceNote);
  return DataDirHold(std::move(*fd));
}

std::expected<DataDirHold, IoError> claim_data_dir(const fs::path& data_dir) {
  if (auto made = private_folder(data_dir); !made) return std::unexpected(made.error());
  return hold_data_dir(data_dir);
}

std::expected<DataDirHold, IoError> hold_data_dir(const fs::path& data_dir) {
  auto fd = open_in_use(data_dir);
  if (!fd) return std::unexpected(fd.error());
  auto taken = try_lock(fd->get(), data_dir);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::unexpected(in_use(data_dir, holder_of(data_dir / kInUseFile)));
  note_holder(fd->get(), kProfileNote);
  return DataDirHold(std::move(*fd));
}

std::expected<Profile, IoError> profile_read(const fs::path& data_dir) {
  auto raw = base::read_secret_file(data_dir / "device.key", 4096);
  if (!raw && raw.error().text == "file exceeds size limit") {
    return std::unexpected(invalid_data("this computer has no sharing identity yet"));
  }
  if (!raw) return std::unexpected(raw.error());
  Profile p;
  p.key = std::move(*raw);
  if (p.key.size() != kKeyLen) {
    return std::unexpected(invalid_data("this computer has no sharing identity yet"));
  }
  auto pairings = base::read_file(data_dir / "sync.json", kMaxStateFile);
  if (pairings) {
    p.pairings = std::move(*pairings);
  } else {
    p.pairings.assign(kEmptyPairings.begin(), kEmptyPairings.end());
  }
  if (!store_from_text(text_of(p.pairings))) {
    return std::unexpected(invalid_data("the pairing list is damaged"));
  }
  return p;
}

std::expected<ProfileSummary, IoError> profile_check(base::ByteView key, base::ByteView pairings) {
  if (key.size() != kKeyLen)
    return std::unexpected(invalid_data("the profile's identity is damaged"));
  auto store = store_from_text(text_of(pairings));
  if (!store) return std::unexpected(damaged_profile());
  for (const auto& s : store->shares) {
    if (s.id.empty() || s.folder.empty()) return std::unexpected(damaged_profile());
  }
  for (const auto& p : store->peers) {
    // A key text that is not whole hex bytes counts as the empty key.
    base::Bytes public_key = unhex(p.public_key);
    if (public_key.size() * 2 != p.public_key.size()) public_key.clear();
    if (p.id != device_id(public_key)) return std::unexpected(damaged_profile());
  }
  return ProfileSummary{device_id(key.subspan(32, 32)), store->peers.size(), store->shares.size()};
}

std::expected<std::optional<fs::path>, IoError> profile_install(const fs::path& data_dir,
                                                                base::ByteView key,
                                                                base::ByteView pairings,
                                                                bool replace) {
  if (auto checked = profile_check(key, pairings); !checked) {
    return std::unexpected(checked.error());
  }
  // The data folder holds the device's private key: it is the user's alone.
  if (auto made = private_folder(data_dir); !made) return std::unexpected(made.error());

  const Store current = read_store(data_dir);
  if ((!current.peers.empty() || !current.shares.empty()) && !replace) {
    return std::unexpected(IoError::custom(
        base::IoKind::AlreadyExists, "this computer already has paired devices or shared folders"));
  }

  std::optional<fs::path> backup;
  std::error_code ec;
  if (fs::exists(data_dir / "device.key", ec) || fs::exists(data_dir / "sync.json", ec)) {
    // The copies hold the old identity's private key and invitation
    // secrets: private files in a private folder, and always a new one, so
    // a second import in the same second never overwrites the first's.
    auto made = new_backup_folder(data_dir, "backup-" + std::to_string(now()));
    if (!made) return std::unexpected(made.error());
    backup = *made;
    for (const char* name : {"device.key", "sync.json", "invites.json"}) {
      const fs::path from = data_dir / name;
      if (!fs::exists(from, ec)) continue;
      auto bytes = base::read_file(from, kMaxStateFile);
      if (!bytes) return std::unexpected(bytes.error());
      auto written = write_private(*backup / name, *bytes);
      base::wipe(bytes->data(), bytes->size());
      if (!written) return std::unexpected(written.error());
    }
  }

  if (auto w = write_private(data_dir / "device.key", key); !w) return std::unexpected(w.error());
  const fs::path import = data_dir / "sync.json.import";
  if (auto w = write_private(import, pairings); !w) return std::unexpected(w.error());
  fs::rename(import, data_dir / "sync.json", ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).context("sync.json"));
  fs::remove(data_dir / "invites.json", ec);
  return backup;
}

std::expected<ShareFolder, IoError> share_folder(const fs::path& data_dir,
                                                 const std::string& share_id) {
  const Store store = read_store(data_dir);
  for (const auto& s : store.shares) {
    if (s.id == share_id) return ShareFolder{s.folder, s.on_demand, s.owner};
  }
  return std::unexpected(no_share());
}

std::expected<void, IoError> set_share_folder(const fs::path& data_dir, const std::string& share_id,
                                              const fs::path& folder) {
  Store store = read_store(data_dir);
  if (store.shares.empty()) return std::unexpected(no_share());
  for (const auto& s : store.shares) {
    if (s.id != share_id && nested(fs::path(s.folder), folder)) {
      return std::unexpected(
          IoError::custom(base::IoKind::AlreadyExists, "another shared folder is there"));
    }
  }
  auto it = std::find_if(store.shares.begin(), store.shares.end(),
                         [&](const Share& s) { return s.id == share_id; });
  if (it == store.shares.end()) return std::unexpected(no_share());
  it->folder = base::lossy_utf8(folder.string());
  return save_store(data_dir, store);
}

}  // namespace kestrin_sync::service
