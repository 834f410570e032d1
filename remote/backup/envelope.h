#pragma once
// The object envelope "KSB1" that wraps every byte buffer a backup stores:
//
//   offset 0   4 bytes  "KSB1"
//   offset 4   1 byte   flags: 1 = the body is one zstd frame, 2 = encrypted
//   offset 5  24 bytes  XChaCha20-Poly1305 nonce (encrypted envelopes only)
//   then               the body; encrypted: its ciphertext and a 16-byte tag
//
// The associated data of the cipher is the remote name the envelope is
// stored under, so an envelope copied to another name fails to open.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/file.h"
#include "remote/backup/error.h"
#include "remote/backup/options.h"
#include "remote/backup/progress.h"

namespace kestrin_remote::backup {

inline constexpr std::uint64_t kMaxPlain = 16'777'216;     // one envelope's plain input
inline constexpr std::uint64_t kMaxEnvelope = 17'825'792;  // one whole envelope
inline constexpr std::uint64_t kPartSize = 8'388'608;      // the part size of an upload
inline constexpr std::size_t kHeaderLength = 5;
inline constexpr std::size_t kNonceLength = 24;
inline constexpr std::size_t kTagLength = 16;
inline constexpr std::size_t kSealedOverhead = kHeaderLength + kNonceLength + kTagLength;
inline constexpr std::uint8_t kFlagZstd = 1;
inline constexpr std::uint8_t kFlagSealed = 2;

// The zstd level for a logical key under a compression mode; 0 = none.
int compression_level(Compression mode, std::string_view key);

// Wraps `plain` (whose buffer is reused for the result) in an envelope.
// `key` is the logical key that picks the compression level; `progress`, when
// given, carries the compression buffer in its buffered-bytes gauge and
// limits the compressed frame to one part.
Result<kestrin::base::Bytes> encode_buffer(kestrin::base::Bytes plain,
                                           kestrin::base::ByteView associated,
                                           const BackupOptions& options, std::string_view key,
                                           Progress* progress = nullptr);

// The room an envelope's header takes in front of its body under the
// options: what a caller leaves free at the front of a buffer for
// encode_in_place.
std::size_t body_offset(const BackupOptions& options);

// Wraps the plain bytes that follow body_offset(options) bytes of room in
// `buffer` in an envelope within the same buffer, byte for byte what
// encode_buffer makes of them. An uncompressed body is neither moved nor
// copied; give the buffer kTagLength bytes of spare capacity so that the
// tag does not move it either.
Result<void> encode_in_place(kestrin::base::Bytes& buffer, kestrin::base::ByteView associated,
                             const BackupOptions& options, std::string_view key,
                             Progress* progress = nullptr);

struct Decoded {
  kestrin::base::Bytes plain;
  std::uint8_t flags = 0;
};

// Opens an envelope: tampered for anything that fails a check,
// unexpected_plaintext for a plain envelope where encryption is required,
// too_large beyond the limits.
Result<Decoded> decode(kestrin::base::ByteView envelope, kestrin::base::ByteView associated,
                       const BackupOptions& options);

// Reads a file to its end, but never more than limit + 1 bytes: too_large
// beyond the limit, "local_io" for a read error. The file is closed.
Result<kestrin::base::Bytes> read_bounded(kestrin::base::UniqueFd file, std::uint64_t limit);

// The remote name of part n of an object: the name itself for part 0, else
// the name, "~p" and n.
std::string part_key(std::string_view name, std::uint32_t n);

}  // namespace kestrin_remote::backup
