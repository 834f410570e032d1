#pragma once
// Whole files between two devices: the answering side sends a `file`
// message and the file's bytes as file data frames, compressed with zstd
// when the asker allows it and a sample shows it is worth it; the asking
// side keeps up to 32 `get` requests in flight, takes the answers in request
// order and lands each body through a landing file, checking its hash.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "sync/msg/records.h"
#include "sync/transfer/frames.h"
#include "sync/transfer/incoming.h"

namespace kestrin_sync::transfer {

// Requests the asking side keeps in flight.
inline constexpr std::size_t kGetsInFlight = 32;

// The sending rate of one answering exchange, over the bodies already sent.
struct SendTally {
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds busy{0};
};

// One file the asking device fetches.
struct Want {
  folder::Entry entry;     // as the other device listed it
  std::string path;        // where it lands here
  std::string local_hash;  // of the local file at `path` when planned; empty if none
  std::vector<std::pair<std::string, std::string>> similar;  // (path, hash)
};

// Counters of one round's transfers with one device.
struct Stats {
  std::uint64_t whole = 0;
  std::uint64_t by_blocks = 0;
  std::uint64_t blocks_reused = 0;
  std::uint64_t blocks_received = 0;
  std::uint64_t wire = 0;
  std::uint64_t manifest = 0;

  static constexpr std::string_view json_name = "struct Stats";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("whole", &Stats::whole),
                                 field("by_blocks", &Stats::by_blocks),
                                 field("blocks_reused", &Stats::blocks_reused),
                                 field("blocks_received", &Stats::blocks_received),
                                 field("wire", &Stats::wire),
                                 field("manifest", &Stats::manifest)};
  }
  bool operator==(const Stats&) const = default;
};

// Whether the extension of the last component is a compressed file type.
bool compressed_type(std::string_view name);
// Whether a file seems worth compressing; leaves it at its start.
Result<bool> worth_compressing(std::string_view name, int fd, std::uint64_t size);

// Sends `file` {entry, z} and the body of the open file (at its start). The
// body bytes sent.
Result<std::uint64_t> send_file(net::Channel& channel, const folder::Entry& entry, int fd, bool z,
                                SendTally& tally);

// One body taken in from the link: its bytes, and why they did not all
// reach the landing file when writing failed (the rest of the body was
// then read and dropped, so the link is at the next answer all the same).
struct Body {
  std::uint64_t received = 0;
  std::optional<IoError> unwritten;
};

// Receives one body into the landing file. No body may give more than
// `size` bytes (raw or once decompressed): "the file is larger than
// announced", refused before the excess is written. An error is the link's
// or the sender's: the link is then left in the middle of the body.
Result<Body> receive_body(net::Channel& channel, Incoming& incoming, bool z, std::uint64_t size);

// Reads one body to its end and drops it, under the same bounds; the body
// bytes received.
Result<std::uint64_t> skip_body(net::Channel& channel, bool z, std::uint64_t size);

using OnBytes = std::function<void(std::uint64_t)>;
using OnLanded = std::function<void(const Want&, const std::string&, const folder::Entry&)>;
using OnUnlanded = std::function<void(const Want&, const IoError&)>;

// Fetches the wants whole. A file that arrives but cannot be landed (its
// landing file cannot be made or written, its bytes do not match its hash,
// it cannot be put in place) is told to `on_unlanded` and the others go on.
// On an error of the link or of the sender, every file received whole and
// checked before it is landed first. Each landing is told to `notes` (when
// given) as it is put in place.
Result<void> fetch_whole(net::Channel& channel, const std::filesystem::path& root,
                         const std::vector<Want>& wants, std::string_view conflict_label,
                         Stats& stats, const OnBytes& on_bytes, const OnLanded& on_landed,
                         const OnUnlanded& on_unlanded = {}, PlaceNotes* notes = nullptr);

}  // namespace kestrin_sync::transfer
