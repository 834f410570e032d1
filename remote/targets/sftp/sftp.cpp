#include "remote/targets/sftp/sftp.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>

#include "remote/targets/blocking.h"

namespace kestrin_remote::sftp {

namespace {

using store::Bytes;
using store::Result;
using store::StoreError;
using K = StoreError::Kind;

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kReadChunk = 196608;
// Each write waits for its reply, so writes are large; OpenSSH takes SFTP
// messages up to 256 KiB.
constexpr std::size_t kWriteChunk = 196608;

std::string base64(const Pin& bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kB64[(acc << (6 - bits)) & 63]);
  return out;
}

// A control character (U+0000-U+001F, U+007F-U+009F) anywhere in the text;
// U+0080-U+009F are the two-byte sequences C2 80 to C2 9F.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

StoreError bad_key() { return StoreError::other("bad_key"); }

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace

store::Result<std::optional<Pin>> parse_pin(std::string_view text) {
  if (text.empty()) return std::optional<Pin>{};
  const auto invalid = std::unexpected(StoreError::other("config_invalid"));
  if (text.size() < 7 || text.substr(0, 7) != "SHA256:") return invalid;
  const std::string_view rest = text.substr(7);
  Pin pin{};
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : rest) {
    const auto at = kB64.find(c);
    if (at == std::string_view::npos) return invalid;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= pin.size()) return invalid;
      pin[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  if (n != pin.size() || base64(pin) != rest) return invalid;
  return std::optional<Pin>(pin);
}

std::string fingerprint_text(const Pin& digest) { return "SHA256:" + base64(digest); }

store::Result<void> key_ok(std::string_view key) {
  if (key.empty() || key.front() == '/') return std::unexpected(bad_key());
  if (key.find('\\') != std::string_view::npos || has_control(key)) {
    return std::unexpected(bad_key());
  }
  std::size_t segments = 0, start = 0;
  while (true) {
    const auto slash = key.find('/', start);
    const std::string_view seg =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    ++segments;
    if (seg.empty() || seg == "." || seg == ".." || (seg.size() >= 5 && seg.ends_with(".part"))) {
      return std::unexpected(bad_key());
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (key.size() > store::kMaxKeyBytes || segments > 64) return std::unexpected(K::too_large);
  return {};
}

store::Result<void> path_ok(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\\') != std::string_view::npos ||
      has_control(path)) {
    return std::unexpected(bad_key());
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto seg = path.substr(start, slash - start);
    if (seg == "." || seg == "..") return std::unexpected(bad_key());
    start = slash + 1;
  }
  return {};
}

bool Handler::check_server_key(const Pin& key_digest) const {
  const std::string text = fingerprint_text(key_digest);
  const auto read = parse_pin(text);
  if (pin && read && *read && **read == *pin) return true;
  seen->set(text);
  return false;
}

struct SftpStore::Conn {
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
  // A second SFTP session, spoken directly, for the extended request
  // libssh has no call for (OpenSSH's POSIX rename).
  ssh_channel raw = nullptr;
  std::uint32_t raw_id = 0;
  int timeout_ms = 10000;
  std::string base;  // the remote folder, trailing "/" removed

  ~Conn() {
    if (raw) {
      ssh_channel_close(raw);
      ssh_channel_free(raw);
    }
    if (sftp) sftp_free(sftp);
    if (ssh) {
      ssh_disconnect(ssh);
      ssh_free(ssh);
    }
  }

  // The store's error for the last failed request.
  StoreError fail() const {
    if (ssh == nullptr || !ssh_is_connected(ssh) || sftp == nullptr) return K::connect;
    switch (sftp_get_error(sftp)) {
      case SSH_FX_OK:
      case SSH_FX_NO_CONNECTION:
      case SSH_FX_CONNECTION_LOST:
      case SSH_FX_BAD_MESSAGE:
        return K::connect;
      case SSH_FX_NO_SUCH_FILE:
        return K::not_found;
      case SSH_FX_PERMISSION_DENIED:
        return K::denied;
      case SSH_FX_OP_UNSUPPORTED:
        return K::unsupported;
      default:
        return StoreError::other("server_error");
    }
  }
};

namespace {

using Conn = SftpStore::Conn;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
std::uint32_t get_u32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

bool raw_write(Conn& c, const std::string& body) {
  std::string packet;
  put_u32(packet, static_cast<std::uint32_t>(body.size()));
  packet += body;
  return ssh_channel_write(c.raw, packet.data(), static_cast<std::uint32_t>(packet.size())) ==
         static_cast<int>(packet.size());
}

// Reads exactly n bytes of the raw session; false on failure or time-out.
bool raw_read_exact(Conn& c, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const int r = ssh_channel_read_timeout(c.raw, out.data() + got,
                                           static_cast<std::uint32_t>(n - got), 0, c.timeout_ms);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// One packet of the raw session (at most 256 KiB).
std::optional<std::string> raw_read(Conn& c) {
  std::string head;
  if (!raw_read_exact(c, head, 4)) return std::nullopt;
  const std::uint32_t len = get_u32(head, 0);
  if (len == 0 || len > 262144) return std::nullopt;
  std::string body;
  if (!raw_read_exact(c, body, len)) return std::nullopt;
  return body;
}

// Opens the raw session: the "sftp" subsystem on a channel of its own,
// INIT and VERSION of protocol 3.
bool raw_open(Conn& c) {
  c.raw = ssh_channel_new(c.ssh);
  if (c.raw == nullptr || ssh_channel_open_session(c.raw) != SSH_OK ||
      ssh_channel_request_subsystem(c.raw, "sftp") != SSH_OK) {
    return false;
  }
  std::string init(1, '\x01');
  put_u32(init, 3);
  if (!raw_write(c, init)) return false;
  const auto version = raw_read(c);
  return version && !version->empty() && static_cast<unsigned char>((*version)[0]) == 2;
}

// OpenSSH's POSIX rename on the raw session: the new name is replaced in
// one step when it exists.
Result<void> posix_rename(Conn& c, const std::string& from, const std::string& to) {
  const std::uint32_t id = ++c.raw_id;
  std::string req(1, static_cast<char>(200));  // SSH_FXP_EXTENDED
  put_u32(req, id);
  put_string(req, "posix-rename@openssh.com");
  put_string(req, from);
  put_string(req, to);
  if (!raw_write(c, req)) return std::unexpected(K::connect);
  const auto reply = raw_read(c);
  if (!reply) return std::unexpected(ssh_is_connected(c.ssh) ? K::timeout : K::connect);
  if (reply->size() < 9 || static_cast<unsigned char>((*reply)[0]) != 101 ||
      get_u32(*reply, 1) != id) {
    return std::unexpected(StoreError::other("server_error"));
  }
  switch (get_u32(*reply, 5)) {
    case SSH_FX_OK:
      return {};
    case SSH_FX_NO_SUCH_FILE:
      return std::unexpected(K::not_found);
    case SSH_FX_PERMISSION_DENIED:
      return std::unexpected(K::denied);
    case SSH_FX_OP_UNSUPPORTED:
      return std::unexpected(K::unsupported);
    default:
      return std::unexpected(StoreError::other("server_error"));
  }
}

// Runs a request on the store's thread and waits for it without blocking
// the run time. Abandoned (by a deadline), it stops waiting; a request
// already running ends on its thread, and its result is dropped.
template <class T>
asio::awaitable<Result<T>> on_lane(std::shared_ptr<targets::Lane> lane, std::shared_ptr<Conn> conn,
                                   std::function<Result<T>(Conn&)> job) {
  std::function<Result<T>()> body = [conn, job = std::move(job)]() -> Result<T> {
    // A connection that dropped while idle fails at once, as lost (the
    // connect request itself starts without one).
    if (conn->ssh != nullptr && !ssh_is_connected(conn->ssh)) {
      return std::unexpected(StoreError(K::connect));
    }
    return job(*conn);
  };
  co_return co_await lane->run<T>(std::move(body));
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether every folder of an absolute path exists (making missing ones when
// asked): true, false when one is missing, or an error.
Result<bool> dirs(Conn& c, const std::string& path, bool create) {
  if (!path_ok(path)) return std::unexpected(bad_key());
  std::string prefix;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string seg = path.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty()) continue;
    prefix += "/" + seg;
    if (sftp_attributes a = sftp_lstat(c.sftp, prefix.c_str())) {
      const bool folder = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
      sftp_attributes_free(a);
      if (!folder) return std::unexpected(bad_key());
      continue;
    }
    const StoreError e = c.fail();
    if (e != K::not_found) return std::unexpected(e);
    if (!create) return false;
    if (sftp_mkdir(c.sftp, prefix.c_str(), 0755) == 0) continue;
    const StoreError made = c.fail();
    // Another writer may have made it meanwhile.
    if (sftp_attributes a = sftp_lstat(c.sftp, prefix.c_str())) {
      const bool folder = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
      sftp_attributes_free(a);
      if (folder) continue;
      return std::unexpected(made);
    }
    return std::unexpected(c.fail());
  }
  return true;
}

// Whether a regular file is at the path (false: nothing is there).
Result<bool> regular(Conn& c, const std::string& path) {
  sftp_attributes a = sftp_lstat(c.sftp, path.c_str());
  if (a == nullptr) {
    const StoreError e = c.fail();
    if (e == K::not_found) return false;
    return std::unexpected(e);
  }
  const bool file = a->type == SSH_FILEXFER_TYPE_REGULAR;
  sftp_attributes_free(a);
  if (!file) return std::unexpected(bad_key());
  return true;
}

Result<std::optional<Bytes>> get_body(Conn& c, const std::string& key) {
  const std::string path = c.base + "/" + key;
  auto d = dirs(c, parent_of(path), false);
  if (!d) return std::unexpected(d.error());
  if (!*d) return std::optional<Bytes>{};
  auto r = regular(c, path);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<Bytes>{};
  sftp_file f = sftp_open(c.sftp, path.c_str(), O_RDONLY, 0);
  if (f == nullptr) {
    const StoreError e = c.fail();
    if (e == K::not_found) return std::optional<Bytes>{};
    return std::unexpected(e);
  }
  Bytes out;
  std::vector<std::uint8_t> buf(kReadChunk);
  while (true) {
    const ssize_t n = sftp_read(f, buf.data(), buf.size());
    if (n < 0) {
      sftp_close(f);
      return std::unexpected(K::connect);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxObject) {
      sftp_close(f);
      return std::unexpected(K::too_large);
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  sftp_close(f);
  return std::optional<Bytes>(std::move(out));
}

Result<void> put_body(Conn& c, const std::string& key, const Bytes& bytes) {
  const std::string path = c.base + "/" + key;
  const std::string part = path + ".part";
  auto d = dirs(c, parent_of(path), true);
  if (!d) return std::unexpected(d.error());
  for (const auto* p : {&path, &part}) {
    auto r = regular(c, *p);
    if (!r) return std::unexpected(r.error());
  }
  const auto failed = [&](StoreError e) -> Result<void> {
    sftp_unlink(c.sftp, part.c_str());
    return std::unexpected(e);
  };
  sftp_file f = sftp_open(c.sftp, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (f == nullptr) return failed(c.fail());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        sftp_write(f, bytes.data() + done, std::min(kWriteChunk, bytes.size() - done));
    if (n <= 0) {
      sftp_close(f);
      return failed(K::connect);
    }
    done += static_cast<std::size_t>(n);
  }
  if (sftp_close(f) != 0) return failed(K::connect);
  if (auto moved = posix_rename(c, part, path); !moved) return failed(moved.error());
  return {};
}

Result<std::vector<std::string>> list_body(Conn& c, const std::string& prefix) {
  auto d = dirs(c, c.base + "/", false);
  if (!d) return std::unexpected(d.error());
  if (!*d) return std::vector<std::string>{};
  std::vector<std::pair<std::string, std::size_t>> stack{{"", 0}};
  std::vector<std::string> keys;
  std::size_t count = 0;
  while (!stack.empty()) {
    auto [rel, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > kMaxDepth) return std::unexpected(K::too_large);
    const std::string folder = c.base + "/" + rel;
    sftp_dir dir = sftp_opendir(c.sftp, folder.c_str());
    if (dir == nullptr) return std::unexpected(c.fail());
    std::optional<StoreError> bad;
    while (sftp_attributes a = sftp_readdir(c.sftp, dir)) {
      const std::string name = a->name ? a->name : "";
      const std::uint32_t type =
          (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? (a->permissions & 0xF000) : 0;
      sftp_attributes_free(a);
      if (name == "." || name == "..") continue;
      if (++count > kMaxEntries) {
        bad = K::too_large;
        break;
      }
      if (name.size() >= 5 && name.ends_with(".part")) continue;
      if (auto ok = key_ok(name); !ok) {
        bad = ok.error();
        break;
      }
      std::string child = rel.empty() ? name : rel + "/" + name;
      if (type == 0x8000) {
        if (child.starts_with(prefix)) keys.push_back(std::move(child));
      } else if (type == 0x4000) {
        stack.emplace_back(std::move(child), depth + 1);
      }
    }
    if (!bad && !sftp_dir_eof(dir)) bad = c.fail();
    sftp_closedir(dir);
    if (bad) return std::unexpected(*bad);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<void> remove_body(Conn& c, const std::string& key) {
  const std::string path = c.base + "/" + key;
  auto d = dirs(c, parent_of(path), false);
  if (!d) return std::unexpected(d.error());
  if (!*d) return {};
  auto r = regular(c, path);
  if (!r) return std::unexpected(r.error());
  if (!*r) return {};
  if (sftp_unlink(c.sftp, path.c_str()) != 0) {
    const StoreError e = c.fail();
    if (e != K::not_found) return std::unexpected(e);
  }
  return {};
}

}  // namespace

SftpStore::~SftpStore() {
  // The thread finishes what was handed to it before the connection closes.
  lane_.reset();
  conn_.reset();
}

StoreError SftpStore::classify(StoreError e) const {
  if (seen_ && seen_->get()) return K::host_key_changed;
  return e;
}

template <class T>
asio::awaitable<Result<T>> SftpStore::frame(std::function<Result<T>(Conn&)> body) {
  // The time limit starts once the operation holds the connection.
  co_await gate_.acquire();
  Result<T> r = std::unexpected(StoreError::other("failed"));
  try {
    r = co_await store::within(std::chrono::duration_cast<store::Duration>(timeout_),
                               on_lane<T>(lane_, conn_, std::move(body)));
  } catch (...) {
    gate_.release();
    throw;
  }
  gate_.release();
  if (!r) co_return std::unexpected(classify(r.error()));
  co_return r;
}

// Keys pass the rule every store keeps, then this store's own.
Result<void> SftpStore::check(std::string_view key) {
  if (auto ok = store::valid_key(key); !ok) return ok;
  return key_ok(key);
}

asio::awaitable<Result<void>> SftpStore::put(std::string key, Bytes bytes) {
  if (auto ok = check(key); !ok) co_return std::unexpected(ok.error());
  if (bytes.size() > kMaxObject) co_return std::unexpected(K::too_large);
  auto shared = std::make_shared<Bytes>(std::move(bytes));
  // Named first: g++ 12 mishandles a lambda temporary in a co_await.
  std::function<Result<void>(Conn&)> body = [key = std::move(key), shared](Conn& c) {
    return put_body(c, key, *shared);
  };
  co_return co_await frame<void>(std::move(body));
}

asio::awaitable<Result<std::optional<Bytes>>> SftpStore::get(std::string key) {
  if (auto ok = check(key); !ok) co_return std::unexpected(ok.error());
  std::function<Result<std::optional<Bytes>>(Conn&)> body = [key = std::move(key)](Conn& c) {
    return get_body(c, key);
  };
  co_return co_await frame<std::optional<Bytes>>(std::move(body));
}

asio::awaitable<Result<std::vector<std::string>>> SftpStore::list(std::string prefix) {
  std::string_view trimmed = prefix;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (!prefix.empty()) {
    if (trimmed.empty()) co_return std::unexpected(bad_key());
    if (auto ok = check(trimmed); !ok) co_return std::unexpected(ok.error());
  }
  std::function<Result<std::vector<std::string>>(Conn&)> body =
      [prefix = std::move(prefix)](Conn& c) { return list_body(c, prefix); };
  co_return co_await frame<std::vector<std::string>>(std::move(body));
}

asio::awaitable<Result<void>> SftpStore::remove(std::string key) {
  if (auto ok = check(key); !ok) co_return std::unexpected(ok.error());
  std::function<Result<void>(Conn&)> body = [key = std::move(key)](Conn& c) {
    return remove_body(c, key);
  };
  co_return co_await frame<void>(std::move(body));
}

asio::awaitable<Result<store::StorePtr>> open_seen(const profile::Profile& profile,
                                                   const secrets::JobSecrets& secrets,
                                                   std::shared_ptr<Seen> seen,
                                                   const secrets::Source& source) {
  auto pin = parse_pin(profile.value("ssh_pin").value_or(""));
  if (!pin) co_return std::unexpected(pin.error());
  std::string folder = profile.value("path").value_or("/Kestrin");
  if (auto ok = path_ok(folder); !ok) co_return std::unexpected(ok.error());
  const std::string host = profile.value("host").value_or("");
  std::string_view port_text;
  const auto port_field = profile.value("port");
  if (port_field) port_text = *port_field;
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port_text)) == 0 || std::stoul(std::string(port_text)) > 65535) {
    co_return std::unexpected(StoreError::other("out_of_range"));
  }
  const unsigned int port = static_cast<unsigned int>(std::stoul(std::string(port_text)));
  auto password = secrets::resolve(profile, secrets, "password", source);
  if (!password) co_return std::unexpected(StoreError::other("secret_store"));
  secrets::Secret pw = *password ? std::move(**password) : secrets::Secret();
  const std::string user = profile.value("user").value_or("");
  const auto timeout = profile.timeout();
  if (!seen) seen = std::make_shared<Seen>();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder == "/") folder.clear();

  auto lane = std::make_shared<targets::Lane>("kestrin-sftp");
  auto conn = std::make_shared<SftpStore::Conn>();
  conn->base = folder;
  Handler handler{seen, *pin};
  std::function<Result<void>(Conn&)> connect = [=, pw = std::move(pw)](Conn& c) -> Result<void> {
    init_once();
    c.ssh = ssh_new();
    if (c.ssh == nullptr) return std::unexpected(K::connect);
    const long secs = static_cast<long>(timeout.count());
    const bool no = false;
    const std::uint64_t rekey_bytes = 1073741824;
    const std::uint32_t rekey_secs = 3600;
    const int nodelay = 1;  // requests wait on replies one by one
    ssh_options_set(c.ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(c.ssh, SSH_OPTIONS_NODELAY, &nodelay);
    ssh_options_set(c.ssh, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(c.ssh, SSH_OPTIONS_PORT, &port);
    ssh_options_set(c.ssh, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(c.ssh, SSH_OPTIONS_TIMEOUT, &secs);
    ssh_options_set(c.ssh, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    // In seconds: libssh keeps it in milliseconds, and a value past what an
    // int holds there would start a new key exchange before every packet.
    ssh_options_set(c.ssh, SSH_OPTIONS_REKEY_TIME, &rekey_secs);
    // The algorithm preferences; a name the client does not know is refused.
    if (ssh_options_set(c.ssh, SSH_OPTIONS_KEY_EXCHANGE,
                        "curve25519-sha256,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
                        "ecdh-sha2-nistp521") != SSH_OK ||
        ssh_options_set(c.ssh, SSH_OPTIONS_HOSTKEYS,
                        "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
                        "ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512") != SSH_OK) {
      return std::unexpected(K::unsupported);
    }
    if (ssh_connect(c.ssh) != SSH_OK) return std::unexpected(K::connect);
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(c.ssh, &key) != SSH_OK) return std::unexpected(K::connect);
    unsigned char* hash = nullptr;
    std::size_t hash_len = 0;
    const int hashed = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len);
    ssh_key_free(key);
    if (hashed != 0 || hash_len != 32) {
      if (hash) ssh_clean_pubkey_hash(&hash);
      return std::unexpected(K::connect);
    }
    Pin digest{};
    std::copy(hash, hash + 32, digest.begin());
    ssh_clean_pubkey_hash(&hash);
    if (!handler.check_server_key(digest)) {
      return std::unexpected(handler.pin ? K::host_key_changed : K::no_pin);
    }
    if (ssh_userauth_password(c.ssh, nullptr, std::string(pw.view()).c_str()) != SSH_AUTH_SUCCESS) {
      return std::unexpected(K::denied);
    }
    c.sftp = sftp_new(c.ssh);
    if (c.sftp == nullptr || sftp_init(c.sftp) != SSH_OK) return std::unexpected(K::connect);
    if (sftp_extension_supported(c.sftp, "posix-rename@openssh.com", "1") != 1) {
      return std::unexpected(K::unsupported);
    }
    c.timeout_ms = static_cast<int>(secs * 1000);
    if (!raw_open(c)) return std::unexpected(K::connect);
    return {};
  };
  auto made = co_await on_lane<void>(lane, conn, std::move(connect));
  if (!made) co_return std::unexpected(made.error());
  std::unique_ptr<SftpStore> s(new SftpStore());
  s->conn_ = std::move(conn);
  s->lane_ = std::move(lane);
  s->seen_ = std::move(seen);
  s->timeout_ = timeout;
  co_return store::StorePtr(std::move(s));
}

}  // namespace kestrin_remote::sftp
