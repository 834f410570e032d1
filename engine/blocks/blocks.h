#pragma once
// Large files as content-defined blocks.
//
// A file above the block limit is cut into blocks by FastCDC (2020 form);
// each block is named by the BLAKE3 of its bytes and stored once, however
// many files and revisions hold it, inside a block pack under "bpacks/". A
// block revision keeps only its block list (id and length of every block in
// file order), cut at content-defined points into segments that revisions
// share.
//
// Block pack ("KSBK", version 1), integers little-endian:
//   0     "KSBK", version u32 = 1, zero bytes up to 4096
//   4096  frame 1; every further frame at the next multiple of 4096, the gap
//         zero-filled; the file ends with the last byte of its last frame.
// A frame is the concatenation of its blocks (at most 8 MiB raw), stored raw
// (kind 0) or as one zstd frame (kind 1), and sealed with the content cipher
// (metadata: kind u64, raw length u64) when the vault encrypts content. The
// pack carries no table of contents: the index rows `block_frames` and
// `blocks` say where every frame and block lies.
//
// Everything here runs on the thread that holds the vault, on its one index
// connection; only pure computation (hashing, compressing, sealing and
// checking frames) may be handed to the work pool within one call. Files are written first and read
// back, the index learns of them in one durable transaction, and files are deleted only after the
// index stopped naming them; what a stop leaves over is swept at the next open.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/file.h"
#include "base/json.h"
#include "engine/blocks/block_cap.h"
#include "engine/core/error.h"
#include "engine/index/index.h"

// Handed in by reference only; their headers are left to the code that uses
// them.
namespace kestrin::fsbackend {
class FsBackend;
}
namespace kestrin::sqlite {
class Connection;
class Statement;
}  // namespace kestrin::sqlite
namespace kestrin::store {
class ObjectStore;
}

namespace kestrin::blocks {

namespace fs = std::filesystem;
using error::Error;
using error::Result;

// ---- parameters, ids and block lists -----------------------------------------

// The block-storage parameters kept in the manifest under "blocks".
struct Params {
  std::uint32_t version = 1;
  std::uint64_t threshold = 1073741824;  // files above min(threshold, block cap) become blocks
  std::uint32_t min = 4096;              // FastCDC minimum, average and maximum block sizes
  std::uint32_t avg = 16384;
  std::uint32_t max = 65536;

  // The parameters under "blocks", or the defaults for every field when the
  // set read there is not acceptable; never fails.
  static Params from_extra(const json::Object& extra);
  // {"version", "threshold", "min", "avg", "max"}, in that order.
  json::Value to_value() const;

  bool operator==(const Params&) const = default;
};

// A block id: the BLAKE3 of the block's bytes.
using BlockId = base::Hash32;

// One block of a block list, in file order.
struct Entry {
  BlockId id;
  std::uint32_t len = 0;
  bool operator==(const Entry&) const = default;
};

// Bytes of one encoded entry: id, then len as u32.
inline constexpr std::size_t kEntrySize = 36;
// A segment ends at a block whose id begins with a zero byte, or here.
inline constexpr std::size_t kMaxSegmentEntries = 4096;

base::Bytes encode_entries(std::span<const Entry> entries);
// Appends the blob's entries; a length that is not a multiple of 36 appends
// nothing and is "malformed block list segment".
Result<void> decode_entries(base::ByteView blob, std::vector<Entry>& out);

// One segment of a block list: the BLAKE3 of its encoded entries, and those.
struct Segment {
  BlockId id;
  base::Bytes entries;
};
std::vector<Segment> segments(std::span<const Entry> entries);

// The block list of a block revision, read from `block_revisions` and
// `block_segments` and checked against the row's object id and every
// segment's id. Its total length is the reader's to check.
Result<std::vector<Entry>> block_list(sqlite::Connection& conn, const index::Revision& revision);

// Byte count and BLAKE3 of everything from the file's position to its end,
// read `buffer` bytes at a time; the position is left at the end.
struct Hashed {
  std::uint64_t len = 0;
  base::Hash32 hash;
};
Result<Hashed> hash_reader(int fd, std::size_t buffer = 4u << 20);

// [offset, offset + length) of bytes: too large when the end overflows,
// "frame lies outside its pack" when it lies beyond the bytes.
Result<base::ByteView> slice(base::ByteView bytes, std::uint64_t offset, std::uint64_t length);
// [at, at + length) of a raw frame, "frame lies outside its pack" beyond it.
Result<base::ByteView> block_of(base::ByteView frame, std::uint32_t at, std::uint32_t length);
// As block_of, and the range must hash to `id` ("a block does not match its id").
Result<void> check_block(base::ByteView frame, std::uint32_t at, std::uint32_t length,
                         const BlockId& id);

namespace detail {
// Runs `select` + " WHERE id IN (?,?,...)" over the ids, 512 at a time
// through the statement cache, and hands every row whose first column is a
// 32-byte id to `row`.
Result<void> select_by_ids(
    sqlite::Connection& conn, std::string_view select, std::span<const BlockId> ids,
    const std::function<Result<void>(const BlockId&, const sqlite::Statement&)>& row);
// The id in a 32-byte blob.
BlockId id_from(base::ByteView blob);
}  // namespace detail

// ---- content-defined cutting -------------------------------------------------

// FastCDC in its 2020 form: two bytes per step with the gear table and its
// copy shifted left by one, normalised chunking at level 1, seed 0.
class Cutter {
 public:
  // Accepts min 64 to 1 MiB, avg 256 to 4 MiB and max 1 KiB to 16 MiB with
  // min <= avg <= max; anything else is "the block cutter failed".
  static Result<Cutter> create(std::uint32_t min, std::uint32_t avg, std::uint32_t max);

  // The length of the block that starts at data[0], where `data` holds the
  // rest of the input or at least `max` bytes of it.
  std::size_t cut(base::ByteView data) const;

  // Cuts `data` into consecutive blocks from its start, appending where each
  // ends: every block `cut` would find one after another, as long as `max`
  // bytes are left or, when `data` holds the rest of the input (`last`),
  // to its end. Returns the bytes cut. With more than one thread the
  // positions where a block may end are searched on the work pool.
  std::size_t cut_all(base::ByteView data, bool last, unsigned threads,
                      std::vector<std::uint32_t>& ends) const;

  std::uint32_t min() const { return min_; }
  std::uint32_t max() const { return max_; }

 private:
  friend class CutSearch;
  Cutter(std::uint32_t min, std::uint32_t avg, std::uint32_t max, int bits);
  std::uint32_t min_, avg_, max_;
  std::uint64_t mask_s_, mask_l_, mask_s_ls_, mask_l_ls_;
};

// Cutter::cut_all on threads, started ahead: the positions where a block
// may end are searched on the work pool while the caller does other work,
// or stretch by stretch on the caller's own work items, and `cut` then
// cuts from them. The bytes must stay as they are until the search is done
// or dropped (the destructor waits for it).
class CutSearch {
 public:
  CutSearch(const Cutter& cutter, base::ByteView data, unsigned threads);
  // A search whose stretches the caller scans itself, on its own work
  // items, as their bytes land: stretch 0 is the first `first` bytes of
  // `data`, each one after it `stretch` bytes (the last one shorter).
  // Over 4 GiB of data, `scan` does nothing and `cut` cuts block by block.
  CutSearch(const Cutter& cutter, base::ByteView data, std::size_t first, std::size_t stretch);
  ~CutSearch();
  CutSearch(const CutSearch&) = delete;
  CutSearch& operator=(const CutSearch&) = delete;

  std::size_t stretches() const;
  // Searches the first `len` bytes of stretch `k`, which must be in place;
  // the bytes of the other stretches need not be. Each stretch once; any
  // number side by side, on any threads.
  void scan(std::size_t k, std::size_t len);

  // As Cutter::cut_all; once only.
  std::size_t cut(bool last, std::vector<std::uint32_t>& ends);
  // The same over the first `n` bytes of the data, once every stretch that
  // begins before `n` is in place and searched at least up to `n`.
  std::size_t cut(std::size_t n, bool last, std::vector<std::uint32_t>& ends);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Cuts an open file read sequentially through a buffer of 4 MiB (or `max`
// when that is larger). The file stays the caller's.
class FileCutter {
 public:
  FileCutter(int fd, const Cutter& cutter);
  // The next block, valid until the next call; none at the end of the file.
  // A read failure is the I/O error.
  Result<std::optional<base::ByteView>> next();

 private:
  Result<void> fill();
  int fd_;
  Cutter cutter_;
  base::Bytes buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// ---- block packs -------------------------------------------------------------

inline constexpr std::uint64_t kPackAlign = 4096;
inline constexpr std::uint64_t kPackLimit = 33554432;   // a pack rolls over at 32 MiB
inline constexpr std::uint64_t kFrameSeal = 2097152;    // a frame is sealed at 2 MiB raw
inline constexpr std::uint64_t kMaxRawFrame = 8388608;  // readers refuse larger raw frames
inline constexpr std::int64_t kFrameRaw = 0;
inline constexpr std::int64_t kFrameZstd = 1;

// "bpacks/" + 20-digit generation + "/" + 64 hex digits + ".b".
std::string pack_key(std::uint64_t generation, const base::Hash32& pack_id);
// The generation and pack id of a canonical block-pack key, else none.
std::optional<std::pair<std::uint64_t, base::Hash32>> parse_key(std::string_view key);
// The largest generation among block-pack keys, 0 when there is none.
Result<std::uint64_t> max_generation(const fsbackend::FsBackend& backend);

// A block inside a frame.
struct FrameBlock {
  BlockId id;
  std::uint32_t at = 0;
  std::uint32_t len = 0;
  bool operator==(const FrameBlock&) const = default;
};

// A sealed frame, as its writer knows it.
struct NewFrame {
  std::vector<FrameBlock> blocks;
  std::uint64_t offset = 0;  // in the pack
  std::uint64_t len = 0;     // stored length
  std::uint64_t raw_len = 0;
  std::int64_t kind = kFrameRaw;
};

// A pack a writer stored: its key and frames.
struct WrittenPack {
  std::string key;
  std::vector<NewFrame> frames;
};

// A `block_frames` row as read back.
struct FrameRow {
  std::string pack;
  std::int64_t offset = 0;
  std::int64_t len = 0;
  std::int64_t raw_len = 0;
  std::int64_t kind = 0;
  bool operator==(const FrameRow&) const = default;
};

// Builds frames and packs of one generation and stores each pack create-only
// under its key. Usage: add blocks, seal_frame, flush_pack, read_back, then
// record `written()` with insert_frames inside the owner's transaction; on
// any failure before that commits, discard.
//
// With more than one thread, frames are compressed and sealed on the
// process's work pool, a bounded window of them at a time, and still placed
// into packs in the order they were sealed: the packs are those one thread
// writes. Packs are stored and read from the owner's thread only.
class PackWriter {
 public:
  // Borrows the store for its whole life.
  PackWriter(const store::ObjectStore& store, std::uint64_t generation, std::int32_t level,
             bool compress, unsigned threads = 1);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // Appends a block to the open frame (each id at most once per writer) and
  // seals the frame once it holds 2 MiB. An offset or length beyond 32 bits
  // is too large.
  Result<void> add_block(const BlockId& id, base::ByteView bytes);
  // The same without a copy: the bytes stay valid while `holder` lives,
  // which the writer keeps until the frame is in its pack (a frame keeps at
  // most two holders; blocks of others are copied).
  Result<void> add_held_block(const BlockId& id, base::ByteView bytes,
                              std::shared_ptr<const void> holder);
  // Turns the open frame into a frame of the pack being built; a pack that
  // would grow beyond 32 MiB is stored first. With threads, the frame may
  // still be in work when this returns; its failure is reported by a later
  // call.
  Result<void> seal_frame();
  // Stores the pack being built, when it has a frame, once every frame
  // sealed before is in it.
  Result<void> flush_pack();
  // Reads every stored pack back and checks every frame and block.
  Result<void> read_back() const;
  // Deletes every pack this writer stored; never fails.
  void discard();

  const std::vector<WrittenPack>& written() const { return written_; }
  // Total bytes of the packs stored so far.
  std::uint64_t stored() const { return stored_; }
  std::uint64_t generation() const { return generation_; }
  const store::ObjectStore& store() const { return *store_; }

 private:
  // A block of the open frame: held by its holder, or at `at` in frame_.
  struct Part {
    const std::uint8_t* data = nullptr;
    std::size_t at = 0;
    std::size_t len = 0;
    std::shared_ptr<const void> holder;
  };
  struct Sealing;
  Result<void> add_part(const BlockId& id, Part part);
  // Gathers, compresses (when it saves) and seals one frame; pure
  // computation.
  void encode(Sealing& frame) const;
  // Puts the oldest frame in work into the pack being built.
  Result<void> place_oldest();
  // Stores the pack being built as it is.
  Result<void> store_pack();
  // Waits for every frame in work, dropping their results.
  void settle();

  const store::ObjectStore* store_;
  std::uint64_t generation_;
  std::int32_t level_;
  bool compress_;
  unsigned threads_;
  base::Bytes pack_;
  std::vector<NewFrame> pack_frames_;
  base::Bytes frame_;  // copies of the open frame's blocks
  std::vector<Part> parts_;
  std::vector<std::shared_ptr<const void>> holders_;  // of the open frame's parts
  std::size_t frame_len_ = 0;
  std::vector<FrameBlock> pending_;
  std::deque<std::unique_ptr<Sealing>> sealing_;  // frames in work, oldest first
  std::vector<std::unique_ptr<Sealing>> spare_;   // finished ones, for reuse
  std::vector<WrittenPack> written_;
  std::uint64_t stored_ = 0;
};

// The whole pack, checked against the hash in its key.
Result<base::Bytes> read_pack(const fsbackend::FsBackend& backend, std::string_view key);
// Opens a stored frame (authenticating it and its metadata in an encrypted
// vault) and decodes it.
Result<base::Bytes> open_frame(const store::ObjectStore& store, base::ByteView stored,
                               std::int64_t kind, std::uint64_t raw_len);
// The raw frame of kind-0 or kind-1 bytes; a raw length above 8 MiB is
// refused before the kind is looked at.
Result<base::Bytes> decode_frame(base::ByteView bytes, std::int64_t kind, std::uint64_t raw_len);
// Memory for one raw frame, not cleared first; wiped when released once it
// has held opened content.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  FrameBuffer(FrameBuffer&&) = default;
  FrameBuffer& operator=(FrameBuffer&&) = delete;
  ~FrameBuffer();
  // Room for `n` bytes, replacing what it held.
  std::uint8_t* take(std::size_t n, bool secret);
  base::ByteView view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  bool secret_ = false;
};
// open_frame into `out`: the chunks of a sealed frame are opened side by
// side, and nothing is cleared first. open_frame and decode_frame are this
// reader's checks, answering a copy.
Result<void> open_frame_into(const store::ObjectStore& store, base::ByteView stored,
                             std::int64_t kind, std::uint64_t raw_len, FrameBuffer& out);
// Records every frame and block of the written packs; a block that has a row
// already keeps it.
Result<void> insert_frames(sqlite::Connection& conn, std::span<const WrittenPack> packs);
// The `block_frames` rows of the ids: "a block frame is missing", "negative
// frame field".
Result<std::unordered_map<std::int64_t, FrameRow>> frame_rows(sqlite::Connection& conn,
                                                              std::span<const std::int64_t> ids);

// ---- reading a block revision ------------------------------------------------

// One ranged read of a pack covering neighbouring frames.
struct PackRead {
  std::string pack;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  std::vector<std::int64_t> frames;  // in offset order
};
// Groups frames, already in pack and offset order, into reads of at most
// 4 MiB from the read's start (a larger frame is read alone).
std::vector<PackRead> group_reads(std::span<const std::pair<std::int64_t, FrameRow>> frames);

// Writes the content of a block revision into an open file (writable and
// positionable), every block checked against its id; sets the file's length
// to the revision's size. The file is not synced.
Result<void> write_to(sqlite::Connection& conn, const store::ObjectStore& store,
                      const index::Revision& revision, int fd);

// ---- capture of a large file -------------------------------------------------

struct CaptureArgs {
  std::int64_t node_id = 0;
  std::int64_t captured_ns = 0;
  std::uint64_t generation = 0;  // already raised by the caller
  Params params;
  std::int32_t level = 3;
  bool compress = true;
  // Threads for hashing, compressing and sealing (the caller's among them);
  // the stored bytes do not depend on it.
  unsigned threads = 1;
  // Called once the whole file has been cut and its new blocks stored,
  // before the file is looked at again (a seam for tests).
  std::function<void()> after_cut;
};

// A new block revision.
struct Captured {
  std::int64_t revision_id = 0;
  std::int64_t seq = 0;
  std::uint64_t size = 0;
  std::uint64_t stored = 0;  // bytes of the block packs written
  bool operator==(const Captured&) const = default;
};
// The node's newest committed revision already holds this content.
struct Unchanged {
  std::int64_t revision_id = 0;
  bool operator==(const Unchanged&) const = default;
};
using CaptureOutcome = std::variant<Captured, Unchanged>;

// Opens the file at `path` and captures it as blocks.
Result<CaptureOutcome> capture(const index::Index& index, const store::ObjectStore& store,
                               const fs::path& path, const CaptureArgs& args);
// Captures an open file (closed before this returns).
Result<CaptureOutcome> capture_opened(const index::Index& index, const store::ObjectStore& store,
                                      base::UniqueFd file, const CaptureArgs& args);

// New blocks waiting for the pack writer.
using Batch = std::vector<std::pair<BlockId, base::Bytes>>;
// Hands the batch's blocks that the index does not hold yet to the writer;
// the batch is empty afterwards, also after a failure.
Result<void> store_new(sqlite::Connection& conn, PackWriter& writer, Batch& batch);
// The ids among `ids` that have a `blocks` row.
Result<std::unordered_set<BlockId>> present(sqlite::Connection& conn, std::span<const BlockId> ids);

// What the commit of a block revision records.
struct NewRevision {
  std::int64_t node_id = 0;
  std::int64_t seq = 0;
  std::int64_t captured_ns = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  BlockId blake3;
  std::int32_t level = 0;
};
// Reads the writer's packs back, then records frames, blocks, segments and
// the revision in one durable transaction; answers the revision id.
Result<std::int64_t> commit(sqlite::Connection& conn, const PackWriter& writer,
                            const NewRevision& revision, std::span<const Entry> list);

// ---- block collection --------------------------------------------------------

struct CollectCounts {
  std::uint64_t blocks_removed = 0;
  std::uint64_t segments_removed = 0;
  std::uint64_t packs_deleted = 0;
  std::uint64_t packs_rewritten = 0;
  std::uint64_t bytes_copied = 0;
  bool operator==(const CollectCounts&) const = default;
};

// Per pack key: sums over its frames.
struct PackStats {
  std::uint64_t raw = 0;
  std::uint64_t live = 0;
  std::uint64_t stored = 0;
};

// Removes segments and blocks no block revision references any more, and
// frames left without blocks, in one transaction; adds the numbers removed.
Result<void> sweep(sqlite::Connection& conn, std::uint64_t& blocks_removed,
                   std::uint64_t& segments_removed);
// Sweeps, rewrites one batch of sparse or small packs into new packs of a
// new generation, and deletes unreferenced pack files.
Result<CollectCounts> collect(sqlite::Connection& conn, const store::ObjectStore& store,
                              std::uint64_t& generation, std::int32_t level, bool frozen);
// Copies the live blocks of the batch's packs (in key order) into new packs,
// moves their rows there and deletes the old files; adds to the counts.
Result<void> rewrite(sqlite::Connection& conn, const store::ObjectStore& store,
                     std::uint64_t& generation, std::int32_t level,
                     std::span<const std::pair<std::string, PackStats>> batch,
                     CollectCounts& counts);
// Deletes every block-pack file no frame row names; answers how many.
Result<std::uint64_t> sweep_orphans(sqlite::Connection& conn, const store::ObjectStore& store);

}  // namespace kestrin::blocks
