#pragma once
// The SFTP protocol (version 3, as OpenSSH's server speaks it) on one channel
// of a libssh session, spoken directly: every request carries an id and each
// reply is matched to its request by that id, so that several requests can
// be outstanding at once. A file is written and read with several requests
// in flight, and a batch of attribute queries goes out before the first
// reply is read, so a run pays one round trip where one request at a time
// paid one per request.
//
// A failure of the channel itself (no reply within the time-out, the
// connection lost, a reply that breaks the protocol) may leave replies still
// to come, so the channel is broken from then on: every later request fails
// with connect at once. A status the server answers leaves it usable; a
// pipelined transfer that gets one waits for the replies still outstanding
// before it returns.
//
// One caller at a time: the store runs each connection's requests on one
// thread.

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/store/store.h"

namespace kestrin_remote::sftp::client {

using store::Bytes;
using store::Result;
using store::StoreError;

// The store's error for a status code of the server: no such file is
// not_found, permission denied is denied, operation unsupported is
// unsupported, any other code other "server_error".
StoreError status_error(std::uint32_t code);

// What a link-attribute query tells of a path.
struct Attrs {
  enum class Type : std::uint8_t { unknown, regular, folder, link, other };
  Type type = Type::unknown;
  std::optional<std::uint64_t> size;
};

struct Entry {
  std::string name;
  Attrs attrs;
};

// Open flags of the protocol.
inline constexpr std::uint32_t kRead = 0x01;
inline constexpr std::uint32_t kWrite = 0x02;
inline constexpr std::uint32_t kCreate = 0x08;
inline constexpr std::uint32_t kTruncate = 0x10;

// What a pipelined read of one file asks for, and the file its replies
// make; it does no I/O itself. The pieces up to the size the file's
// attributes gave are asked for first, then one more that finds the end;
// past it only when that one brought bytes (the file is longer). A piece
// answered short is asked again from where its bytes ended. The file ends
// at the lowest offset the server called its end; bytes past that do not
// belong to it.
class ReadPlan {
 public:
  struct Piece {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  ReadPlan(std::uint64_t expected, std::uint64_t max, std::uint32_t chunk);

  // The next piece to ask for; none while nothing more is due (more may be
  // due once the replies outstanding came in).
  std::optional<Piece> next();
  // A reply to a piece: its bytes (at most its length; none calls it the
  // end), or the end of the file.
  void data(Piece piece, std::span<const std::uint8_t> bytes);
  void end(Piece piece);
  // Bytes past `max`: too_large once the replies outstanding came in.
  bool too_large() const { return too_large_; }
  // The file, once every piece asked for was answered and none is due.
  Result<Bytes> finish();

 private:
  std::uint64_t expected_;
  std::uint64_t max_;
  std::uint32_t chunk_;
  std::uint64_t next_ = 0;  // the first offset not asked for yet
  std::uint64_t end_;       // the lowest offset called the end
  bool longer_ = false;     // bytes came from past the expected size
  bool too_large_ = false;
  std::vector<Piece> again_;  // the rest of pieces answered short
  Bytes out_;
};

class Channel {
 public:
  // Requests of a write, and bytes each carries.
  static constexpr std::size_t kWriteDepth = 32;
  static constexpr std::size_t kWriteChunk = 65536;
  // Requests of a read, and bytes each asks for.
  static constexpr std::size_t kReadDepth = 16;
  static constexpr std::size_t kReadChunk = 65536;
  // The largest reply taken from the server.
  static constexpr std::uint32_t kMaxPacket = 262144;

  // Opens a channel on the session, starts the "sftp" subsystem on it and
  // exchanges the protocol versions; every reply is waited for at most
  // `timeout_ms`. A server that offers no version 3 is unsupported.
  static Result<std::unique_ptr<Channel>> open(ssh_session session, int timeout_ms);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool broken() const { return broken_; }
  // Whether the server's version reply announced the extension with
  // exactly this version text.
  bool has_extension(std::string_view name, std::string_view version) const;

  // The attributes of each path, links not followed: none where nothing is
  // there (no such file). All queries are sent before the first reply is
  // read; the answers come in the order of the paths.
  std::vector<Result<std::optional<Attrs>>> lstat(const std::vector<std::string>& paths);
  Result<void> mkdir(const std::string& path, std::uint32_t mode);
  Result<void> remove(const std::string& path);
  // OpenSSH's POSIX rename: the new name is replaced in one step when it
  // exists. A reply that is not a status fails other "server_error".
  Result<void> posix_rename(const std::string& from, const std::string& to);
  // The bytes the file system holding the path has free for its user, by
  // OpenSSH's statvfs extension (version "2", which the caller checks the
  // server announced). A reply that is no statvfs reply fails other
  // "server_error".
  Result<std::uint64_t> free_bytes(const std::string& path);

  // A handle of the opened file or folder; a file made by the open gets
  // the mode when one is given.
  Result<std::string> open_file(const std::string& path, std::uint32_t flags,
                                std::optional<std::uint32_t> mode);
  Result<std::string> open_dir(const std::string& path);
  Result<void> close(const std::string& handle);
  // The next entries of an open folder; none at its end.
  Result<std::optional<std::vector<Entry>>> read_dir(const std::string& handle);

  // Writes the bytes from offset 0 on, each piece at its own offset, with up
  // to kWriteDepth requests outstanding. After a failed status the pieces
  // still outstanding are waited for, and the first failure is returned.
  Result<void> write(const std::string& handle, std::span<const std::uint8_t> bytes);
  // Reads the file to its end. `expected` is the size its attributes gave:
  // the pieces up to it are asked for side by side, and one more to find
  // the end, which is read on when the file is longer. A reply shorter than
  // asked is asked for again from where it ended. More than `max` bytes
  // fails too_large (after the replies outstanding came in).
  Result<Bytes> read(const std::string& handle, std::uint64_t expected, std::uint64_t max);

  struct Reply {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;  // what follows the id
  };

 private:
  Channel(ssh_session session, ssh_channel channel, int timeout_ms)
      : session_(session), channel_(channel), timeout_ms_(timeout_ms) {}

  // The error of a channel that failed now: timeout when the wait for a
  // reply ran out on a connection still up, else connect. Either breaks it.
  StoreError fail(bool timed_out);
  // Sends one request: its type, a new id, the fields, then `data`. The id,
  // or the failure (which breaks the channel).
  Result<std::uint32_t> send(std::uint8_t type, std::string_view fields,
                             std::span<const std::uint8_t> data = {});
  Result<void> read_exact(std::uint8_t* out, std::size_t n);
  // The next reply, whatever its id.
  Result<Reply> receive();
  // Sends a request and waits for its reply, the only one outstanding.
  Result<Reply> call(std::uint8_t type, std::string_view fields);
  // A reply that must be a status: its code.
  Result<std::uint32_t> status_of(const Reply& reply);
  Result<void> expect_ok(std::uint8_t type, std::string_view fields);
  Result<std::string> expect_handle(std::uint8_t type, std::string_view fields);
  // A failure that breaks the protocol: the channel is broken, connect.
  StoreError protocol();

  ssh_session session_;
  ssh_channel channel_;
  int timeout_ms_;
  std::uint32_t next_id_ = 0;
  bool broken_ = false;
  std::vector<std::pair<std::string, std::string>> extensions_;
  // One request's bytes, kept between requests.
  std::string packet_;
};

}  // namespace kestrin_remote::sftp::client
