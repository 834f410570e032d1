/*
 * Speaks version 3 of the SFTP protocol over one libssh channel, blocking until the server answers
 * or the timeout passes. Requests go out through send and come back through receive; call pairs
 * one request with one reply, while lstat, read and write keep several requests in flight and
 * match the replies by id. ReadPlan does no input or output itself: it picks the offsets for read
 * and assembles the answers. Whatever leaves the byte stream in doubt sets broken_, after which
 * send and receive refuse to work. Files and folders are opened first, and the handle returned is
 * passed to the later calls until close.
 */
#include "remote/targets/sftp/client.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

namespace kestrin_remote::sftp::client {

namespace {

using K = StoreError::Kind;

// Packet types.
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kOpen = 3;
constexpr std::uint8_t kClose = 4;
constexpr std::uint8_t kReadRequest = 5;
constexpr std::uint8_t kWriteRequest = 6;
constexpr std::uint8_t kLstat = 7;
constexpr std::uint8_t kOpendir = 11;
constexpr std::uint8_t kReaddir = 12;
constexpr std::uint8_t kRemove = 13;
constexpr std::uint8_t kMkdir = 14;
constexpr std::uint8_t kExtended = 200;
constexpr std::uint8_t kExtendedReply = 201;
constexpr std::uint8_t kStatus = 101;
constexpr std::uint8_t kHandle = 102;
constexpr std::uint8_t kData = 103;
constexpr std::uint8_t kName = 104;
constexpr std::uint8_t kAttrs = 105;

// Status codes.
constexpr std::uint32_t kOk = 0;
// Ends a read or a folder listing normally, so read and read_dir look for it before they hand a
// code to status_error.
constexpr std::uint32_t kEof = 1;
constexpr std::uint32_t kNoSuchFile = 2;
constexpr std::uint32_t kPermissionDenied = 3;
constexpr std::uint32_t kOpUnsupported = 8;

// Attribute flags.
constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrOwner = 0x2;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kAttrTimes = 0x8;
constexpr std::uint32_t kAttrExtended = 0x80000000;

// A handle is at most 256 bytes long.
constexpr std::size_t kMaxHandle = 256;

// Appends the most significant byte first, the order get_u32 expects: 5 becomes 00 00 00 05.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}
// The length goes out as four bytes ahead of the text, without a terminator, so a string may hold
// any byte.
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
// The caller must have four bytes at p. Each byte is widened to an unsigned type before the shift,
// because a plain byte would be promoted to int and a high first byte would overflow it.
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Reads the fields of a reply body; any read past its end clears `ok`.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}

  bool ok() const { return ok_; }
  bool empty() const { return rest_.empty(); }
  std::size_t left() const { return rest_.size(); }

  std::uint32_t u32() {
    if (rest_.size() < 4) return fail();
    const auto v = get_u32(reinterpret_cast<const std::uint8_t*>(rest_.data()));
    rest_.remove_prefix(4);
    return v;
  }
  // The high half is read in its own statement because the operands of | have no fixed order of
  // evaluation. After a failed read the value means nothing, so callers check ok().
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  // The result points into the reply body and is valid only as long as that body; callers that
  // keep it make a copy.
  std::string_view string() {
    const std::uint32_t n = u32();
    if (!ok_ || rest_.size() < n) {
      fail();
      return {};
    }
    const std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }

 private:
  // Dropping the rest makes later reads fail as well, so a caller can read several fields and
  // check ok() once at the end. It also makes empty() true, which ends loops that run until the
  // body is used up.
  std::uint32_t fail() {
    ok_ = false;
    rest_ = {};
    return 0;
  }

  std::string_view rest_;
  bool ok_ = true;
};

// A field is present only when its flag is set, and the fields come in the order tested here.
// Flags 0x5, for example, mean eight bytes of size and then four of permissions. Unwanted fields
// must still be read, or the next entry of a folder listing would start in the wrong place.
// Without permissions the type stays as it was, and on false the attributes may be half filled.
bool read_attrs(Reader& r, Attrs& a) {
  const std::uint32_t flags = r.u32();
  if (flags & kAttrSize) a.size = r.u64();
  if (flags & kAttrOwner) {
    r.u32();
    r.u32();
  }
  if (flags & kAttrPermissions) {
    // The top four of the sixteen mode bits give the file type: 0x81A4, a regular file with mode
    // 0644, leaves 0x8000.
    switch (r.u32() & 0xF000) {
      case 0x8000:
        a.type = Attrs::Type::regular;
        break;
      case 0x4000:
        a.type = Attrs::Type::folder;
        break;
      case 0xA000:
        a.type = Attrs::Type::link;
        break;
      default:
        a.type = Attrs::Type::other;
    }
  }
  if (flags & kAttrTimes) {
    r.u32();
    r.u32();
  }
  if (flags & kAttrExtended) {
    const std::uint32_t n = r.u32();
    // Each pair takes at least its two lengths.
    if (n > r.left() / 8) return false;
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
      r.string();
      r.string();
    }
  }
  return r.ok();
}

// Attributes that carry only the permission bits.
std::string mode_attrs(std::uint32_t mode) {
  std::string out;
  put_u32(out, kAttrPermissions);
  put_u32(out, mode);
  return out;
}

}  // namespace

// Codes without a case of their own, including kOk and kEof, become server_error, so a caller for
// which those are not failures must test for them first.
StoreError status_error(std::uint32_t code) {
  switch (code) {
    case kNoSuchFile:
      return K::not_found;
    case kPermissionDenied:
      return K::denied;
    case kOpUnsupported:
      return K::unsupported;
    default:
      return StoreError::other("server_error");
  }
}

Result<std::unique_ptr<Channel>> Channel::open(ssh_session session, int timeout_ms) {
  ssh_channel raw = ssh_channel_new(session);
  if (raw == nullptr) return std::unexpected(K::connect);
  // The object owns the raw channel before the first step that can fail, so the early returns
  // below free it through the destructor.
  std::unique_ptr<Channel> c(new Channel(session, raw, timeout_ms));
  if (ssh_channel_open_session(raw) != SSH_OK ||
      ssh_channel_request_subsystem(raw, "sftp") != SSH_OK) {
    return std::unexpected(K::connect);
  }
  // INIT carries the version where other requests carry their id.
  std::string init;
  // The length leaves out its own four bytes: one for the type and four for the version make 5.
  // The packet is written directly because send would put a request id into it.
  put_u32(init, 5);
  init.push_back(static_cast<char>(kInit));
  put_u32(init, 3);
  if (ssh_channel_write(raw, init.data(), static_cast<std::uint32_t>(init.size())) !=
      static_cast<int>(init.size())) {
    return std::unexpected(K::connect);
  }
  auto version = c->receive();
  if (!version) return std::unexpected(version.error());
  if (version->type != kVersion) return std::unexpected(c->protocol());
  // receive stores the four bytes after the type as the id, and in this reply they are the
  // server's version. Any version but 3 is refused, since the packets here are laid out for that
  // one.
  if (version->id != 3) return std::unexpected(K::unsupported);
  Reader r(version->body);
  // The rest of the body is pairs of name and data with no count in front, so the loop runs until
  // nothing is left. A truncated pair also empties the reader, which is why ok() is checked again
  // afterwards.
  while (!r.empty() && r.ok()) {
    const std::string_view name = r.string();
    const std::string_view data = r.string();
    if (r.ok()) c->extensions_.emplace_back(name, data);
  }
  if (!r.ok()) return std::unexpected(c->protocol());
  return c;
}

// The session is borrowed and must outlive the channel, as it is still asked here whether it is
// connected. A broken channel gets no close message, but its memory is freed all the same.
Channel::~Channel() {
  // Only a channel the server opened is closed: a close names the server's
  // end of it.
  if (ssh_is_connected(session_) && !broken_ && ssh_channel_is_open(channel_)) {
    ssh_channel_close(channel_);
  }
  ssh_channel_free(channel_);
}

// Both name and version must match exactly; a later version of the same extension does not count.
bool Channel::has_extension(std::string_view name, std::string_view version) const {
  return std::any_of(extensions_.begin(), extensions_.end(),
                     [&](const auto& e) { return e.first == name && e.second == version; });
}

// After a lost or partial transfer nobody knows where the next packet starts, so the channel
// cannot be used again and a new one has to be opened.
StoreError Channel::fail(bool timed_out) {
  broken_ = true;
  return timed_out ? K::timeout : K::connect;
}

// For replies that break the protocol. The caller sees the same connect error as for a lost
// connection, and the channel is finished in the same way.
StoreError Channel::protocol() {
  broken_ = true;
  return K::connect;
}

// Builds the packet as length, type, id, fields, data and returns the id without waiting for an
// answer. With 10 bytes of fields and no data the length says 15 and 19 bytes go out. data is
// appended without a length of its own, so a caller that needs one puts it at the end of fields.
// packet_ is a member so that its buffer is reused from one request to the next.
Result<std::uint32_t> Channel::send(std::uint8_t type, std::string_view fields,
                                    std::span<const std::uint8_t> data) {
  if (broken_) return std::unexpected(K::connect);
  const std::uint32_t id = ++next_id_;
  packet_.clear();
  put_u32(packet_, static_cast<std::uint32_t>(5 + fields.size() + data.size()));
  packet_.push_back(static_cast<char>(type));
  put_u32(packet_, id);
  packet_.append(fields);
  packet_.append(reinterpret_cast<const char*>(data.data()), data.size());
  const auto n = static_cast<std::uint32_t>(packet_.size());
  const int wrote = ssh_channel_write(channel_, packet_.data(), n);
  if (wrote != static_cast<int>(n)) {
    // A write that stopped short waited in vain for the server to take more.
    return std::unexpected(fail(wrote >= 0 && ssh_is_connected(session_)));
  }
  return id;
}

// The timeout applies to each wait and not to the whole transfer, so a slow server that keeps
// sending is not cut off. Asking for zero bytes succeeds at once, which an empty reply body relies
// on.
Result<void> Channel::read_exact(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const int r = ssh_channel_read_timeout(channel_, out + got, static_cast<std::uint32_t>(n - got),
                                           0, timeout_ms_);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // A read that brought nothing while the channel is still up is a timeout; an error, an end of
    // file or a closed channel is a lost connection.
    const bool up = ssh_is_connected(session_) && !ssh_channel_is_eof(channel_) &&
                    !ssh_channel_is_closed(channel_);
    return std::unexpected(fail(up && r != SSH_ERROR));
  }
  return {};
}

Result<Channel::Reply> Channel::receive() {
  if (broken_) return std::unexpected(K::connect);
  std::uint8_t head[9];
  if (auto ok = read_exact(head, 4); !ok) return std::unexpected(ok.error());
  const std::uint32_t length = get_u32(head);
  // The length covers the type and the id, so less than 5 would make the body size below wrap
  // around. The upper bound is checked before memory is set aside for the body. A length of 13
  // gives a body of 8 bytes.
  if (length < 5 || length > kMaxPacket) return std::unexpected(protocol());
  if (auto ok = read_exact(head + 4, 5); !ok) return std::unexpected(ok.error());
  Reply reply;
  reply.type = head[4];
  reply.id = get_u32(head + 5);
  reply.body.resize(length - 5);
  auto* body = reinterpret_cast<std::uint8_t*>(reply.body.data());
  if (auto ok = read_exact(body, reply.body.size()); !ok) return std::unexpected(ok.error());
  return reply;
}

// Takes the very next reply, so no other request may be waiting for its answer; a reply left over
// from an earlier request would have the wrong id and break the channel.
Result<Channel::Reply> Channel::call(std::uint8_t type, std::string_view fields) {
  auto id = send(type, fields);
  if (!id) return std::unexpected(id.error());
  auto reply = receive();
  if (!reply) return reply;
  if (reply->id != *id) return std::unexpected(protocol());
  return reply;
}

// Callers come here once a reply is not of the type they hoped for, so anything other than a
// status breaks the channel. Text after the code is left unread.
Result<std::uint32_t> Channel::status_of(const Reply& reply) {
  Reader r(reply.body);
  const std::uint32_t code = r.u32();
  if (reply.type != kStatus || !r.ok()) return std::unexpected(protocol());
  return code;
}

Result<void> Channel::expect_ok(std::uint8_t type, std::string_view fields) {
  auto reply = call(type, fields);
  if (!reply) return std::unexpected(reply.error());
  auto code = status_of(*reply);
  if (!code) return std::unexpected(code.error());
  if (*code != kOk) return std::unexpected(status_error(*code));
  return {};
}

// The handle is opaque bytes, copied because the reply is gone on return. A status of kOk without
// a handle answers nothing and counts as a breach of the protocol.
Result<std::string> Channel::expect_handle(std::uint8_t type, std::string_view fields) {
  auto reply = call(type, fields);
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == kHandle) {
    Reader r(reply->body);
    const std::string_view handle = r.string();
    if (!r.ok() || handle.size() > kMaxHandle) return std::unexpected(protocol());
    return std::string(handle);
  }
  auto code = status_of(*reply);
  if (!code) return std::unexpected(code.error());
  if (*code == kOk) return std::unexpected(protocol());
  return std::unexpected(status_error(*code));
}

// Gives one result per path, in the order of the paths. All requests are sent before the first
// reply is read, which saves a round trip per path. A path that does not exist is an empty
// optional, not an error, and a refusal such as permission denied affects its own path alone. An
// empty list causes no traffic.
std::vector<Result<std::optional<Attrs>>> Channel::lstat(const std::vector<std::string>& paths) {
  std::vector<Result<std::optional<Attrs>>> out(paths.size(), std::unexpected(K::connect));
  std::vector<bool> answered(paths.size(), false);
  // Results already received are kept when the channel fails midway; the paths still open get the
  // error.
  const auto give_up = [&](StoreError e) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!answered[i]) out[i] = std::unexpected(e);
    }
    return out;
  };
  // The ids of one batch follow each other.
  const std::uint32_t first = next_id_ + 1;
  std::string fields;
  for (const std::string& path : paths) {
    fields.clear();
    put_string(fields, path);
    if (auto id = send(kLstat, fields); !id) return give_up(id.error());
  }
  for (std::size_t left = paths.size(); left > 0; --left) {
    auto reply = receive();
    if (!reply) return give_up(reply.error());
    // Replies may come in any order, and the distance from the first id is the index of the path.
    // With first at 8, id 10 is path 2, while id 7 wraps to 4294967295 and is rejected by the
    // range check. The answered check catches a second reply for the same path.
    const std::size_t at = reply->id - first;
    if (at >= paths.size() || answered[at]) return give_up(protocol());
    // Marked before the body is parsed: if parsing fails, the slot keeps its initial connect
    // error, which is also what protocol() returns.
    answered[at] = true;
    if (reply->type == kAttrs) {
      Reader r(reply->body);
      Attrs a;
      if (!read_attrs(r, a)) return give_up(protocol());
      out[at] = std::optional<Attrs>(a);
      continue;
    }
    auto code = status_of(*reply);
    if (!code) return give_up(code.error());
    if (*code == kOk) return give_up(protocol());
    if (*code == kNoSuchFile) {
      out[at] = std::optional<Attrs>{};
    } else {
      out[at] = std::unexpected(status_error(*code));
    }
  }
  return out;
}

Result<void> Channel::mkdir(const std::string& path, std::uint32_t mode) {
  std::string fields;
  put_string(fields, path);
  fields += mode_attrs(mode);
  return expect_ok(kMkdir, fields);
}

Result<void> Channel::remove(const std::string& path) {
  std::string fields;
  put_string(fields, path);
  return expect_ok(kRemove, fields);
}

Result<void> Channel::posix_rename(const std::string& from, const std::string& to) {
  std::string fields;
  put_string(fields, "posix-rename@openssh.com");
  put_string(fields, from);
  put_string(fields, to);
  auto reply = call(kExtended, fields);
  if (!reply) return std::unexpected(reply.error());
  // The id matched and the packet was read whole, so the stream is still in step; an unexpected
  // type is reported without breaking the channel.
  if (reply->type != kStatus) return std::unexpected(StoreError::other("server_error"));
  auto code = status_of(*reply);
  if (!code) return std::unexpected(code.error());
  if (*code != kOk) return std::unexpected(status_error(*code));
  return {};
}

// Asks for the space open to the logged-in user, which can be less than all free space. The fields
// come in a fixed order, so those not needed are read and dropped.
Result<std::uint64_t> Channel::free_bytes(const std::string& path) {
  std::string fields;
  put_string(fields, "statvfs@openssh.com");
  put_string(fields, path);
  auto reply = call(kExtended, fields);
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == kStatus) {
    auto code = status_of(*reply);
    if (!code) return std::unexpected(code.error());
    return std::unexpected(*code == kOk ? StoreError::other("server_error") : status_error(*code));
  }
  if (reply->type != kExtendedReply) return std::unexpected(StoreError::other("server_error"));
  // Block size, fragment size, blocks, free blocks, blocks free for the
  // user, then the file counts, id, flags and longest name.
  Reader r(reply->body);
  r.u64();
  const std::uint64_t fragment = r.u64();
  r.u64();
  r.u64();
  const std::uint64_t available = r.u64();
  if (!r.ok()) return std::unexpected(StoreError::other("server_error"));
  // Dividing first tests for overflow without causing it. 1000 blocks of 4096 give 4096000 bytes;
  // 2^52 such blocks would be 2^64, one more than fits, so the largest value is returned instead.
  // The zero test guards the division.
  if (fragment != 0 && available > std::numeric_limits<std::uint64_t>::max() / fragment) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return available * fragment;
}

// The request ends with an attribute block even when no mode is given; in that case its flags are
// zero and nothing follows them.
Result<std::string> Channel::open_file(const std::string& path, std::uint32_t flags,
                                       std::optional<std::uint32_t> mode) {
  std::string fields;
  put_string(fields, path);
  put_u32(fields, flags);
  if (mode) {
    fields += mode_attrs(*mode);
  } else {
    put_u32(fields, 0);  // no attributes
  }
  return expect_handle(kOpen, fields);
}

Result<std::string> Channel::open_dir(const std::string& path) {
  std::string fields;
  put_string(fields, path);
  return expect_handle(kOpendir, fields);
}

Result<void> Channel::close(const std::string& handle) {
  std::string fields;
  put_string(fields, handle);
  return expect_ok(kClose, fields);
}

// Returns one batch per call. The caller repeats it until the optional is empty, which marks the
// end; an empty vector does not. Names are passed on as the server sent them, so "." and ".." are
// not filtered out.
Result<std::optional<std::vector<Entry>>> Channel::read_dir(const std::string& handle) {
  std::string fields;
  put_string(fields, handle);
  auto reply = call(kReaddir, fields);
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != kName) {
    auto code = status_of(*reply);
    if (!code) return std::unexpected(code.error());
    if (*code == kEof) return std::optional<std::vector<Entry>>{};
    if (*code == kOk) return std::unexpected(protocol());
    return std::unexpected(status_error(*code));
  }
  Reader r(reply->body);
  // The count is checked against the bytes present before reserve uses it: 24 bytes left can hold
  // at most 2 entries.
  const std::uint32_t count = r.u32();
  // Each entry takes at least its two lengths and its flags.
  if (!r.ok() || count > r.left() / 12) return std::unexpected(protocol());
  std::vector<Entry> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Entry e;
    e.name = std::string(r.string());
    r.string();  // the long name
    if (!read_attrs(r, e.attrs)) return std::unexpected(protocol());
    entries.push_back(std::move(e));
  }
  if (!r.ok()) return std::unexpected(protocol());
  return std::optional<std::vector<Entry>>(std::move(entries));
}

// Writes the whole span from offset 0 of the file, with up to kWriteDepth pieces in flight. If a
// chunk were 4 bytes, 10 bytes would go out as 4 at offset 0, 4 at offset 4 and 2 at offset 8.
// Empty input sends nothing and succeeds. After an error some pieces may already be in the file.
Result<void> Channel::write(const std::string& handle, std::span<const std::uint8_t> bytes) {
  std::string fields;
  std::vector<std::uint32_t> pending;  // ids of the pieces not answered yet
  pending.reserve(kWriteDepth);
  std::optional<StoreError> failed;
  std::size_t next = 0;
  while (true) {
    // After a refusal no new piece is sent, but the replies still on their way are collected, or
    // the next call on this channel would receive them. The first refusal is the one reported.
    while (!failed && pending.size() < kWriteDepth && next < bytes.size()) {
      const std::size_t n = std::min(kWriteChunk, bytes.size() - next);
      fields.clear();
      put_string(fields, handle);
      put_u64(fields, next);
      put_u32(fields, static_cast<std::uint32_t>(n));
      auto id = send(kWriteRequest, fields, bytes.subspan(next, n));
      if (!id) return std::unexpected(id.error());
      pending.push_back(*id);
      next += n;
    }
    if (pending.empty()) break;
    auto reply = receive();
    if (!reply) return std::unexpected(reply.error());
    const auto at = std::find(pending.begin(), pending.end(), reply->id);
    if (at == pending.end()) return std::unexpected(protocol());
    pending.erase(at);
    auto code = status_of(*reply);
    if (!code) return std::unexpected(code.error());
    if (*code != kOk && !failed) failed = status_error(*code);
  }
  if (failed) return std::unexpected(*failed);
  return {};
}

// end_ starts at the largest value, meaning that the end of the file has not been seen yet.
ReadPlan::ReadPlan(std::uint64_t expected, std::uint64_t max, std::uint32_t chunk)
    : expected_(expected),
      max_(max),
      chunk_(chunk),
      end_(std::numeric_limits<std::uint64_t>::max()) {
  // A size beyond what may be read is not taken on trust for the buffer.
  out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({expected, max, 1u << 25})));
}

// Remainders of short reads go first, even when the end is already known, because they are gaps in
// the result. No piece now does not mean finished: replies still pending may add remainders or
// show that the file is longer.
std::optional<ReadPlan::Piece> ReadPlan::next() {
  if (too_large_) return std::nullopt;
  if (!again_.empty()) {
    const Piece p = again_.back();
    again_.pop_back();
    return p;
  }
  // Pieces up to the expected size, then one that finds the end; past it
  // only when the file turned out longer.
  const std::uint64_t planned = expected_ >= max_ ? max_ + 1 : expected_ + chunk_;
  if (next_ >= end_ || next_ > max_ || (!longer_ && next_ >= planned)) return std::nullopt;
  const std::uint64_t n =
      next_ < expected_ ? std::min<std::uint64_t>(chunk_, expected_ - next_) : chunk_;
  const Piece p{next_, static_cast<std::uint32_t>(n)};
  next_ += n;
  return p;
}

// Pieces may arrive in any order, so the buffer grows to the furthest byte seen and gaps stay zero
// until their piece arrives. If 3 bytes come back for a piece of 4 at offset 0, one byte at offset
// 3 is asked for again. An empty answer is taken as the end of the file, since asking again might
// go on forever.
void ReadPlan::data(Piece piece, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    end(piece);
    return;
  }
  const std::uint64_t stop = piece.offset + bytes.size();
  if (stop > max_) {
    too_large_ = true;
    return;
  }
  if (out_.size() < stop) out_.resize(static_cast<std::size_t>(stop));
  std::memcpy(out_.data() + piece.offset, bytes.data(), bytes.size());
  if (bytes.size() < piece.length) {
    again_.push_back(Piece{stop, static_cast<std::uint32_t>(piece.length - bytes.size())});
  }
  if (stop > expected_) longer_ = true;
}

// Several pieces can lie past the end and be answered in any order; the lowest offset counts, so
// ends at 14 and 10 give 10.
void ReadPlan::end(Piece piece) { end_ = std::min(end_, piece.offset); }

// Call it once, when no piece is pending, as it gives the buffer away. A file shorter than
// expected is not an error: the result is simply shorter.
Result<Bytes> ReadPlan::finish() {
  if (too_large_) return std::unexpected(K::too_large);
  // Every piece below the end came back whole.
  if (out_.size() > end_) out_.resize(static_cast<std::size_t>(end_));
  return std::move(out_);
}

// Keeps up to kReadDepth requests in flight and remembers which piece each id asked for. It is
// done when the plan offers nothing more and no reply is outstanding. After a failure or an
// oversized file the outstanding replies are still read, which keeps the channel usable for the
// next call.
Result<Bytes> Channel::read(const std::string& handle, std::uint64_t expected, std::uint64_t max) {
  ReadPlan plan(expected, max, kReadChunk);
  std::map<std::uint32_t, ReadPlan::Piece> pending;
  std::optional<StoreError> failed;
  std::string fields;
  while (true) {
    while (!failed && pending.size() < kReadDepth) {
      const auto piece = plan.next();
      if (!piece) break;
      fields.clear();
      put_string(fields, handle);
      put_u64(fields, piece->offset);
      put_u32(fields, piece->length);
      auto id = send(kReadRequest, fields);
      if (!id) return std::unexpected(id.error());
      pending.emplace(*id, *piece);
    }
    if (pending.empty()) break;
    auto reply = receive();
    if (!reply) return std::unexpected(reply.error());
    const auto at = pending.find(reply->id);
    if (at == pending.end()) return std::unexpected(protocol());
    const ReadPlan::Piece piece = at->second;
    pending.erase(at);
    if (reply->type == kData) {
      Reader r(reply->body);
      const std::string_view data = r.string();
      // More bytes than were asked for would overwrite those of the neighbouring piece, so such a
      // reply is refused before it reaches the plan.
      if (!r.ok() || data.size() > piece.length) return std::unexpected(protocol());
      plan.data(piece, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
      continue;
    }
    auto code = status_of(*reply);
    if (!code) return std::unexpected(code.error());
    if (*code == kEof) {
      plan.end(piece);
    } else if (!failed) {
      failed = *code == kOk ? protocol() : status_error(*code);
    }
  }
  if (failed) return std::unexpected(*failed);
  return plan.finish();
}

}  // namespace kestrin_remote::sftp::client
