// server: the always-on server. Lays out its data folder, creates and
// protects its vault on the first start, settles its name, console port and
// NAS folder, and runs the vault host in server mode with the web console.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/path.h"
#include "base/utf8.h"
#include "cli/lib.h"
#include "cli/server.h"
#include "engine/vault/vault.h"
#include "host/host.h"
#include "host/sync_service.h"
#include "view/setup.h"

namespace kestrin_cli {

namespace {

using kestrin::base::IoError;
using kestrin::base::IoKind;

constexpr std::string_view kDefaultName = "Kestrin Server";
constexpr std::uint16_t kDefaultPort = 47'111;

Error io_at(int code, const fs::path& where) {
  return Error::io(IoError::from_errno(code).context(kestrin::base::plain_path(where)));
}

// Makes one of the server's own folders when it is missing: 0700 whatever
// the umask, since it holds the vault, its key or the devices' files. Missing
// folders above it are made as any program makes them; a folder that is
// already there keeps its mode (the console warns when others can read the
// data folder).
Result<void> make_folder(const fs::path& folder) {
  const fs::path path = folder.has_filename() ? folder : folder.parent_path();
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_at(ec.value(), path.parent_path()));
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::unexpected(io_at(errno, path));
    if (!fs::is_directory(path, ec)) return std::unexpected(io_at(ENOTDIR, path));
    return {};
  }
  // The umask may have taken bits away; the mode is set whole.
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(io_at(errno, path));
  const int changed = ::fchmod(dir, 0700);
  const int e = errno;
  ::close(dir);
  if (changed != 0) return std::unexpected(io_at(e, path));
  return {};
}

// The key backup folder holds what opens the vault: nobody but this user may
// list it or read its files, whatever the umask was when it was made or a
// file was put there by hand.
Result<void> lock_keys(const fs::path& keys) {
  const int dir = ::open(keys.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(io_at(errno, keys));
  if (::fchmod(dir, 0700) != 0) {
    const int e = errno;
    ::close(dir);
    return std::unexpected(io_at(e, keys));
  }
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    const int e = errno;
    ::close(dir);
    return std::unexpected(io_at(e, keys));
  }
  int failed = 0;
  fs::path failed_at;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const int f = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) continue;  // a link or something unreadable: not a key file of ours
    struct stat st {};
    if (::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
        ::fchmod(f, st.st_mode & 0700) != 0 && failed == 0) {
      failed = errno;
      failed_at = keys / name;
    }
    ::close(f);
  }
  ::closedir(d);
  if (failed != 0) return std::unexpected(io_at(failed, failed_at));
  return {};
}

// Whether the vault already protects `folder`; read without the vault's lock.
Result<bool> protects(const KeyOptions& keys, const fs::path& vault, const fs::path& folder) {
  auto dir = canonicalize(vault);
  if (!dir) return std::unexpected(dir.error());
  auto root = volume_root_for(*dir);
  if (!root) return std::unexpected(root.error());
  const KeySet key_set(keys);
  auto opened = kestrin::vault::Vault::open_read_only(*dir, *root, key_set.sources());
  if (!opened) return std::unexpected(opened.error());
  for (const auto& f : opened->folders()) {
    if (kestrin::base::same_path(f, folder)) return true;
  }
  return false;
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The first code point of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> first_scalar(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {b, 1};
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x7F >> n);
  for (std::size_t i = 1; i < n && i < s.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return {c, n};
}

}  // namespace

std::string trim_white(std::string_view text) {
  // Leading: walk forward one scalar at a time.
  while (!text.empty()) {
    const auto [c, n] = first_scalar(text);
    if (!white(c)) break;
    text.remove_prefix(std::min(n, text.size()));
  }
  // Trailing: find where the last scalar starts.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [c, n] = first_scalar(text.substr(start));
    (void)n;
    if (!white(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return std::string(text);
}

std::string server_name(const std::optional<std::string>& given,
                        const std::optional<std::string>& host_name) {
  if (given) {
    std::string t = trim_white(*given);
    return t.empty() ? std::string(kDefaultName) : t;
  }
  if (!host_name || !kestrin::base::is_valid_utf8(*host_name)) return std::string(kDefaultName);
  std::string t = trim_white(*host_name);
  return t.empty() ? std::string(kDefaultName) : t;
}

std::uint16_t console_port(const char* value) {
  if (value == nullptr) return kDefaultPort;
  std::string_view v(value);
  if (!kestrin::base::is_valid_utf8(v)) return kDefaultPort;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultPort;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultPort;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65'535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(n);
}

std::expected<fs::path, std::string> nas_check(const fs::path& nas, const fs::path& folders) {
  const fs::path data = folders.has_parent_path() && folders.parent_path() != folders
                            ? folders.parent_path()
                            : folders;
  std::error_code ec;
  const fs::path c = fs::canonical(nas, ec);
  if (ec) return std::unexpected("it is not there");
  if (!fs::is_directory(c, ec)) return std::unexpected("it is not a folder");
  if (kestrin::base::within(c, data) || kestrin::base::within(data, c)) {
    return std::unexpected("it must not be the data folder, inside it or hold it");
  }
  return c;
}

Result<int> execute_server(const Command::Server& server, Writer& out, Writer& err,
                           const std::atomic<bool>& halt) {
  // 1. The layout.
  const fs::path data(server.data);
  const fs::path vault = data / "vault";
  const fs::path folders = data / "folders";
  const fs::path keys_dir = data / "keys";
  if (auto r = make_folder(data); !r) return std::unexpected(r.error());
  if (auto r = make_folder(folders); !r) return std::unexpected(r.error());
  if (auto r = make_folder(keys_dir); !r) return std::unexpected(r.error());
  if (auto r = lock_keys(keys_dir); !r) return std::unexpected(r.error());

  // The server keeps its vault's key in its own data folder and nowhere else.
  KeyOptions keys;
  keys.key_backup = keys_dir.native();
  keys.key_store = KeyStoreChoice::None;

  // 2, 3. The vault, created on the first start. A start that failed after
  // creating it left `folders` unprotected: every start makes sure it is.
  struct stat st {};
  const bool exists = ::stat((vault / "kestrin.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  bool protect = !exists;
  if (!exists) {
    if (auto r = make_folder(vault); !r) return std::unexpected(r.error());
    Command::Create create{vault.native(), std::string(kDefaultName), false};
    if (auto r = execute_create(keys, create, out, err); !r) return std::unexpected(r.error());
    // The key backup file was just written; keep it to this user as well.
    if (auto r = lock_keys(keys_dir); !r) return std::unexpected(r.error());
  } else {
    auto canonical_folders = canonicalize(folders);
    if (!canonical_folders) return std::unexpected(canonical_folders.error());
    // A vault that cannot be read here is left to the vault host, which
    // reports why it cannot open it.
    auto held = protects(keys, vault, *canonical_folders);
    protect = held && !*held;
  }
  if (protect) {
    Command::Protect change{vault.native(), folders.native(), false};
    if (auto r = execute_protect(keys, change, out); !r) return std::unexpected(r.error());
  }

  // 4. The device name.
  std::optional<std::string> host_name;
  if (!server.name) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) host_name = std::string(name);
  }
  const std::string name = server_name(server.name, host_name);

  // 5. The start line.
  auto canonical_folders = canonicalize(folders);
  if (!canonical_folders) return std::unexpected(canonical_folders.error());
  if (auto w = write_line(out, "kestrin-server " + std::string(kVersion) + " started"); !w) {
    return std::unexpected(w.error());
  }

  // 6. The console port.
  const std::uint16_t port = console_port(std::getenv("KESTRIN_SETUP_PORT"));

  // 7. The NAS folder.
  std::optional<std::string> nas_given = server.nas;
  if (!nas_given) {
    if (const char* env = std::getenv("KESTRIN_NAS"); env != nullptr) nas_given = env;
  }
  std::optional<std::string> nas;
  if (nas_given && !nas_given->empty()) {
    auto checked = nas_check(fs::path(*nas_given), *canonical_folders);
    if (!checked) {
      if (auto w = write_line(out,
                              "NAS folders: off, the NAS folder (--nas / KESTRIN_NAS) is not "
                              "usable: " +
                                  checked.error());
          !w) {
        return std::unexpected(w.error());
      }
    } else {
      std::error_code ec;
      fs::directory_iterator it(*checked, ec);
      if (ec) return std::unexpected(io_at(ec.value(), *checked));
      std::uint64_t count = 0;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code each;
        if (fs::is_directory(it->path(), each)) ++count;
      }
      if (auto w = write_line(out, "NAS folders: " + std::to_string(count) + " mounted"); !w) {
        return std::unexpected(w.error());
      }
      nas = checked->native();
    }
  }

  // 8. The vault host in server mode.
  kestrin_host::ServerMode mode;
  mode.folders = canonical_folders->native();
  mode.name = name;
  mode.nas = nas;
  mode.port = port;
  return execute_watch_with(keys, vault, std::nullopt, 600, std::nullopt, out, err, halt, &mode);
}

kestrin_host::ConsoleStarter console_starter() {
  return [](const kestrin_host::ConsoleStart& start)
             -> std::expected<std::shared_ptr<void>, std::string> {
    kestrin_view::setup::Options options;
    options.data_folder = start.data_folder;
    options.folders_root = start.folders_root;
    options.sync_data_folder = start.sync_data_folder;
    options.port = start.port;
    options.out = start.out;
    options.sync = start.sync;
    options.host = start.host;
    auto setup = kestrin_view::setup::Setup::start(std::move(options));
    if (!setup) return std::unexpected(setup.error().message());
    return std::shared_ptr<void>(std::move(*setup));
  };
}

}  // namespace kestrin_cli
