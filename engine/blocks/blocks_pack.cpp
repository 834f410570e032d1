// Block packs: keys, the writer that builds frames and packs and proves them
// after writing, the readers that check and open them, and the index rows
// that say where frames and blocks lie.

#include <fcntl.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "base/pool.h"
#include "base/secret.h"
#include "engine/blocks/blocks.h"
#include "engine/crypto/crypto.h"
#include "engine/index/sqlite.h"
#include "engine/storage/store.h"

namespace kestrin::blocks {

namespace {

// Turns blocks into pack files and opens them again. PackWriter gathers blocks in an open frame;
// seal_frame hands that over to be encoded, on a pool thread when two or more threads are asked
// for, and place_oldest appends the results to the pack buffer in the order they were sealed.
// Storing a pack names it by the BLAKE3 hash of its bytes, which the readers compare again. A
// caller ends with seal_frame, flush_pack and read_back, and then gives written() to
// insert_frames. Encoding jobs write only to their own Sealing; the rest belongs to the calling
// thread.
constexpr std::string_view kFolder = "bpacks/";
constexpr std::string_view kSuffix = ".b";
constexpr std::string_view kMagic = "KSBK";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kPackReserve = 35655680;
constexpr std::size_t kFrameReserve = 3145728;
constexpr std::size_t kMaxHolders = 2;
constexpr std::uint64_t kMaxIndexed =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t align_up(std::uint64_t n) { return (n + kPackAlign - 1) / kPackAlign * kPackAlign; }

// The buffer holds these eight bytes even when no frame is in it, so whether a pack is empty is
// judged by pack_frames_, not by its size.
void start_pack(base::Bytes& pack) {
  pack.clear();
  base::append(pack, kMagic);
  base::append_le32(pack, kVersion);
}

// The 16 bytes sealed with a frame: kind and raw length.
std::array<std::uint8_t, 16> frame_metadata(std::int64_t kind, std::uint64_t raw_len) {
  std::array<std::uint8_t, 16> m{};
  // Sealing these with the frame binds it to its index row: kind 1 and length 300 give 01 and
  // seven zeros, then 2c 01 and six zeros, and open_frame_into refuses a row that says otherwise.
  base::store_le64(m.data(), static_cast<std::uint64_t>(kind));
  base::store_le64(m.data() + 8, raw_len);
  return m;
}

}  // namespace

std::string pack_key(std::uint64_t generation, const base::Hash32& pack_id) {
  return std::string(kFolder) + store::generation_text(generation) + "/" + pack_id.hex() +
         std::string(kSuffix);
}

std::optional<std::pair<std::uint64_t, base::Hash32>> parse_key(std::string_view key) {
  auto parsed = store::parse_generation_key(key, kFolder, kSuffix);
  if (!parsed) return std::nullopt;
  const base::Hash32 id{parsed->second.bytes};
  // Only the canonical spelling names a pack.
  if (pack_key(parsed->first, id) != key) return std::nullopt;
  return std::pair{parsed->first, id};
}

// Names that are not valid pack keys are passed over. Zero also stands for a folder without packs.
Result<std::uint64_t> max_generation(const fsbackend::FsBackend& backend) {
  auto keys = backend.list(kFolder);
  if (!keys) return std::unexpected(keys.error());
  std::uint64_t best = 0;
  for (const std::string& key : *keys) {
    if (auto p = parse_key(key)) best = std::max(best, p->first);
  }
  return best;
}

// ---- writer ------------------------------------------------------------------

// A frame between seal_frame and its place in a pack.
struct PackWriter::Sealing {
  base::Bytes owned;        // the bytes of blocks added as copies
  std::vector<Part> parts;  // the frame's blocks in order
  base::Bytes raw;          // the frame, gathered from its parts
  std::vector<FrameBlock> blocks;
  std::int64_t kind = kFrameRaw;
  base::ByteView stored;  // what the pack holds: in raw, scratch or sealed
  base::Bytes scratch;    // the compressed frame
  base::Bytes sealed;
  std::optional<Error> failed;
  base::WorkPool::Handle job;
  // Stays with the Sealing through spare_, so it is reused from frame to frame and not shared by
  // two threads at once.
  ZSTD_CCtx* cctx = nullptr;  // made on first use

  ~Sealing() { ZSTD_freeCCtx(cctx); }
};

PackWriter::PackWriter(const store::ObjectStore& store, std::uint64_t generation,
                       std::int32_t level, bool compress, unsigned threads)
    : store_(&store),
      generation_(generation),
      level_(level),
      compress_(compress),
      threads_(std::max(threads, 1u)) {
  pack_.reserve(kPackReserve);
  start_pack(pack_);
}

// Jobs hold a pointer to this writer and to their frame, so both must outlive them. Frames not yet
// placed are dropped, not written.
PackWriter::~PackWriter() { settle(); }

void PackWriter::settle() {
  for (auto& f : sealing_) {
    if (f->job) base::WorkPool::shared().wait(f->job);
    f->job.reset();
  }
}

Result<void> PackWriter::add_block(const BlockId& id, base::ByteView bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error::TooLarge);
  }
  // Kept as an offset, because frame_ may move as it grows.
  const std::size_t at = frame_.size();
  base::append(frame_, bytes);
  return add_part(id, Part{nullptr, at, bytes.size(), nullptr});
}

// Keeps a pointer to the caller's bytes instead of copying; the holder keeps them alive until the
// frame is placed. It must not be null, because encode takes a part without a holder to lie in the
// frame's own buffer.
Result<void> PackWriter::add_held_block(const BlockId& id, base::ByteView bytes,
                                        std::shared_ptr<const void> holder) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error::TooLarge);
  }
  // A frame holds the bytes of at most two holders: blocks scattered wider
  // are copied, so that what frames in work hold stays bounded.
  if (std::find(holders_.begin(), holders_.end(), holder) == holders_.end()) {
    if (holders_.size() == kMaxHolders) {
      // With blocks from holders A and B in the frame, one from C copies the parts of both and
      // leaves C as sole holder. The order of parts does not change, so the offsets already in
      // pending_ stay right.
      for (Part& p : parts_) {
        if (!p.holder) continue;
        p.at = frame_.size();
        frame_.insert(frame_.end(), p.data, p.data + p.len);
        p.holder.reset();
      }
      holders_.clear();
    }
    holders_.push_back(holder);
  }
  return add_part(id, Part{bytes.data(), 0, bytes.size(), std::move(holder)});
}

Result<void> PackWriter::add_part(const BlockId& id, Part part) {
  if (frame_len_ > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error::TooLarge);
  }
  // This offset counts in the whole raw frame, while Part::at counts in frame_ alone: after a held
  // block of 100 bytes, a copied one has 100 here and 0 there.
  pending_.push_back(
      FrameBlock{id, static_cast<std::uint32_t>(frame_len_), static_cast<std::uint32_t>(part.len)});
  frame_len_ += part.len;
  parts_.push_back(std::move(part));
  // The block is in the frame before the limit is tested, so a frame can pass kFrameSeal by up to
  // one block. An error from here may belong to an earlier frame that was placed now.
  if (frame_len_ >= kFrameSeal) return seal_frame();
  return {};
}

// May run on several threads at once: it reads the writer's settings and changes only f. Raw bytes
// are the default, so a missing context or a failed compression still yields a valid frame.
void PackWriter::encode(Sealing& f) const {
  f.raw.clear();
  for (const Part& p : f.parts) {
    const std::uint8_t* from = p.holder ? p.data : f.owned.data() + p.at;
    f.raw.insert(f.raw.end(), from, from + p.len);
  }
  f.kind = kFrameRaw;
  f.stored = f.raw;
  f.failed.reset();
  if (compress_) {
    if (!f.cctx) f.cctx = ZSTD_createCCtx();
    if (f.cctx) {
      f.scratch.resize(ZSTD_compressBound(f.raw.size()));
      const std::size_t n = ZSTD_compressCCtx(f.cctx, f.scratch.data(), f.scratch.size(),
                                              f.raw.data(), f.raw.size(), level_);
      // Compressed only when it saves more than 3 %.
      if (!ZSTD_isError(n) && n * 100 < f.raw.size() * 97) {
        // For 1000 raw bytes, 970 compressed gives 97000 < 97000 and the frame stays raw; 969 is
        // taken.
        f.kind = kFrameZstd;
        f.stored = base::ByteView(f.scratch.data(), n);
      }
    }
  }
  // Encryption comes last, as encrypted bytes no longer compress, and by now the kind sealed with
  // the frame is settled.
  if (const crypto::ContentCipher* cipher = store_->content()) {
    auto s = cipher->seal(f.stored, frame_metadata(f.kind, f.raw.size()));
    if (!s) {
      f.failed = s.error();
      return;
    }
    f.sealed = std::move(*s);
    f.stored = f.sealed;
  }
}

Result<void> PackWriter::seal_frame() {
  if (parts_.empty()) return {};

  std::unique_ptr<Sealing> f;
  if (spare_.empty()) {
    f = std::make_unique<Sealing>();
    f->raw.reserve(kFrameReserve);
  } else {
    f = std::move(spare_.back());
    spare_.pop_back();
  }
  // The spare's emptied buffers come back to the writer in exchange, so their room is used again.
  std::swap(f->owned, frame_);
  std::swap(f->parts, parts_);
  f->blocks = std::move(pending_);
  pending_.clear();
  frame_.clear();
  parts_.clear();
  holders_.clear();
  frame_len_ = 0;

  // The object stays where it is when its unique_ptr moves into sealing_ and out again, so the job
  // can keep this plain pointer.
  Sealing* frame = f.get();
  sealing_.push_back(std::move(f));
  if (threads_ < 2) {
    encode(*frame);
    return place_oldest();
  }
  frame->job = base::WorkPool::shared().start(1, 2, [this, frame](std::size_t) {
    try {
      encode(*frame);
    } catch (const std::bad_alloc&) {
      frame->failed = Error::io_errno(ENOMEM);
    }
  });
  // A window of a frame per thread and two more keeps every thread busy
  // while the oldest is placed, and bounds what is held to a few MiB each.
  if (sealing_.size() > std::size_t{threads_} + 2) return place_oldest();
  return {};
}

Result<void> PackWriter::place_oldest() {
  std::unique_ptr<Sealing> f = std::move(sealing_.front());
  sealing_.pop_front();
  if (f->job) {
    base::WorkPool::shared().wait(f->job);
    f->job.reset();
  }
  // The frame is already out of the window and its blocks are lost to this writer, so after an
  // error the caller has to discard what was written.
  if (f->failed) return std::unexpected(*f->failed);
  const base::ByteView bytes = f->stored;

  // Sealed before the size check, so that the check sees what the pack will
  // hold and a pack stays within 32 MiB unless one frame alone is larger.
  if (!pack_frames_.empty() && align_up(pack_.size()) + bytes.size() > kPackLimit) {
    if (auto s = store_pack(); !s) return std::unexpected(s.error());
  }

  pack_.resize(static_cast<std::size_t>(align_up(pack_.size())), 0);
  NewFrame frame{.blocks = std::move(f->blocks),
                 .offset = pack_.size(),
                 .len = bytes.size(),
                 .raw_len = f->raw.size(),
                 .kind = f->kind};
  // Copied before f goes to spare_: bytes is a view into its buffers, which the next frame
  // overwrites.
  base::append(pack_, bytes);
  pack_frames_.push_back(std::move(frame));
  f->blocks.clear();
  f->parts.clear();  // lets go of the bytes it held
  f->owned.clear();
  spare_.push_back(std::move(f));

  if (pack_.size() >= kPackLimit) return store_pack();
  return {};
}

// Places what was sealed, then writes the part-filled pack. Blocks in a frame still open are not
// included, so seal_frame has to be called first.
Result<void> PackWriter::flush_pack() {
  while (!sealing_.empty()) {
    if (auto p = place_oldest(); !p) return std::unexpected(p.error());
  }
  return store_pack();
}

Result<void> PackWriter::store_pack() {
  if (pack_frames_.empty()) return {};
  std::string key = pack_key(generation_, base::blake3(base::ByteView(pack_)));
  // A file already under the key holds these very bytes: its name says so.
  if (auto w = store_->backend().write_new(key, pack_); !w) return std::unexpected(w.error());
  stored_ += pack_.size();
  // Recorded only after the write succeeded, so written() lists packs that reached the store, and
  // discard removes no others.
  written_.push_back(WrittenPack{std::move(key), std::move(pack_frames_)});
  pack_frames_.clear();
  start_pack(pack_);
  return {};
}

namespace {

// The whole pack stored under `key` into `buffer`, which keeps its room from
// one pack to the next (a fresh buffer costs more than reading into it).
Result<base::ByteView> load_pack(const fsbackend::FsBackend& backend, std::string_view key,
                                 const base::Hash32& id, base::Bytes& buffer) {
  auto path = backend.path_of(key);
  if (!path) return std::unexpected(path.error());
  auto fd = base::open_fd(*path, O_RDONLY);
  if (!fd) {
    if (fd.error().os_code == ENOENT) return std::unexpected(Error::object_missing(id.hex()));
    return std::unexpected(error::io_at("read", *path, fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(error::io_at("read", *path, base::IoError::last()));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // One byte more than the size shows a file that grew meanwhile.
  if (buffer.size() < size + 1) buffer.resize(size + 1);
  auto n = base::read_full(fd->get(), std::span(buffer.data(), size + 1));
  if (!n) return std::unexpected(error::io_at("read", *path, n.error()));
  // The view ends at what was read, not at the buffer's size, which may still hold a longer
  // earlier pack; it lasts until the next load. A file that grew from 100 to 150 bytes gives 101,
  // and its hash no longer fits.
  return base::ByteView(buffer.data(), *n);
}

}  // namespace

Result<void> PackWriter::read_back() const {
  base::Bytes buffer;
  for (const WrittenPack& pack : written_) {
    auto parsed = parse_key(pack.key);
    if (!parsed) return std::unexpected(Error::damaged("not a block pack key"));
    auto bytes = load_pack(store_->backend(), pack.key, parsed->second, buffer);
    if (!bytes) return std::unexpected(bytes.error());
    // The pack's hash and every frame (opened, each block hashed) are
    // checked apart, on threads when there are.
    bool matches = false;
    std::vector<std::optional<Error>> failed(pack.frames.size());
    // For three frames there are four tasks: 0 to 2 check a frame each and 3 checks the hash. Each
    // writes its own slot of failed, or matches, so no lock is needed.
    auto check = [&](std::size_t i) {
      if (i == pack.frames.size()) {
        matches = base::blake3(*bytes) == parsed->second;
        return;
      }
      const NewFrame& frame = pack.frames[i];
      auto stored = slice(*bytes, frame.offset, frame.len);
      if (!stored) {
        failed[i] = stored.error();
        return;
      }
      FrameBuffer raw;
      if (auto o = open_frame_into(*store_, *stored, frame.kind, frame.raw_len, raw); !o) {
        failed[i] = o.error();
        return;
      }
      for (const FrameBlock& b : frame.blocks) {
        if (auto c = check_block(raw.view(), b.at, b.len, b.id); !c) {
          failed[i] = c.error();
          return;
        }
      }
    };
    if (threads_ < 2) {
      check(pack.frames.size());
      if (matches) {
        for (std::size_t i = 0; i < pack.frames.size() && !failed[i]; ++i) check(i);
      }
    } else {
      // A frame that could not be checked counts as failed.
      base::WorkPool::shared().run(pack.frames.size() + 1, threads_, [&](std::size_t i) {
        try {
          check(i);
        } catch (const std::bad_alloc&) {
          // The hash task has no slot here; if it runs out of memory, matches stays false and the
          // pack is reported as damaged.
          if (i < failed.size()) failed[i] = Error::io_errno(ENOMEM);
        }
      });
    }
    if (!matches) return std::unexpected(Error::damaged("block pack bytes do not match their key"));
    for (const auto& f : failed) {
      if (f) return std::unexpected(*f);
    }
  }
  return {};
}

// Waits first, since jobs still use the writer. Meant for packs the index does not name: a removal
// that fails is ignored, and sweep_orphans can delete the file later.
void PackWriter::discard() {
  settle();
  for (const WrittenPack& pack : written_) (void)store_->backend().remove(pack.key);
  written_.clear();
}

// ---- readers -----------------------------------------------------------------

Result<base::Bytes> read_pack(const fsbackend::FsBackend& backend, std::string_view key) {
  auto parsed = parse_key(key);
  if (!parsed) return std::unexpected(Error::damaged("not a block pack key"));
  auto bytes = backend.read(key);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(Error::object_missing(parsed->second.hex()));
  if (base::blake3(base::ByteView(**bytes)) != parsed->second) {
    return std::unexpected(Error::damaged("block pack bytes do not match their key"));
  }
  return std::move(**bytes);
}

FrameBuffer::~FrameBuffer() {
  if (secret_ && data_) base::wipe(data_.get(), size_);
}

std::uint8_t* FrameBuffer::take(std::size_t n, bool secret) {
  if (secret_ && data_) base::wipe(data_.get(), size_);
  // One byte at least, so an empty frame still gets a real pointer. The room is not initialised,
  // and views of the old bytes end here.
  data_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(n, 1));
  size_ = n;
  secret_ = secret;
  return data_.get();
}

namespace {

// The raw frame of kind-0 or kind-1 bytes, into `out`; a raw length above
// 8 MiB is refused before the kind is looked at.
Result<void> decode_frame_into(base::ByteView bytes, std::int64_t kind, std::uint64_t raw_len,
                               FrameBuffer& out, bool secret) {
  // Tested before room is taken, so a damaged length cannot ask for a huge buffer.
  if (raw_len > kMaxRawFrame)
    return std::unexpected(Error::damaged("frame is larger than allowed"));
  const auto size_differs = [] { return Error::damaged("frame size differs from the index"); };
  if (kind == kFrameZstd) {
    std::uint8_t* room = out.take(static_cast<std::size_t>(raw_len), secret);
    // The buffer has exactly the recorded size: for 100 bytes, a frame that expands to 120 fails
    // in zstd and one of 90 fails the comparison.
    const std::size_t n =
        ZSTD_decompress(room, static_cast<std::size_t>(raw_len), bytes.data(), bytes.size());
    if (ZSTD_isError(n)) return std::unexpected(Error::damaged("frame does not decompress"));
    if (n != raw_len) return std::unexpected(size_differs());
    return {};
  }
  if (kind == kFrameRaw) {
    if (bytes.size() != raw_len) return std::unexpected(size_differs());
    std::uint8_t* room = out.take(bytes.size(), secret);
    if (!bytes.empty()) std::memcpy(room, bytes.data(), bytes.size());
    return {};
  }
  return std::unexpected(Error::damaged("unknown frame kind"));
}

}  // namespace

Result<void> open_frame_into(const store::ObjectStore& store, base::ByteView stored,
                             std::int64_t kind, std::uint64_t raw_len, FrameBuffer& out) {
  const crypto::ContentCipher* cipher = store.content();
  if (!cipher) return decode_frame_into(stored, kind, raw_len, out, false);
  // Holds the decrypted but perhaps still compressed bytes; marked secret, so it is wiped on
  // leaving.
  FrameBuffer opened;
  auto metadata = cipher->open_into(stored, [&](std::uint64_t n) -> std::uint8_t* {
    return n > SIZE_MAX / 2 ? nullptr : opened.take(static_cast<std::size_t>(n), true);
  });
  if (!metadata) return std::unexpected(metadata.error());
  const auto expected = frame_metadata(kind, raw_len);
  if (!std::ranges::equal(*metadata, expected)) {
    return std::unexpected(Error::damaged("block frame metadata differs from the index"));
  }
  return decode_frame_into(opened.view(), kind, raw_len, out, true);
}

Result<base::Bytes> open_frame(const store::ObjectStore& store, base::ByteView stored,
                               std::int64_t kind, std::uint64_t raw_len) {
  FrameBuffer raw;
  if (auto r = open_frame_into(store, stored, kind, raw_len, raw); !r) {
    return std::unexpected(r.error());
  }
  return base::Bytes(raw.view().begin(), raw.view().end());
}

Result<base::Bytes> decode_frame(base::ByteView bytes, std::int64_t kind, std::uint64_t raw_len) {
  FrameBuffer raw;
  if (auto r = decode_frame_into(bytes, kind, raw_len, raw, false); !r) {
    return std::unexpected(r.error());
  }
  return base::Bytes(raw.view().begin(), raw.view().end());
}

// ---- index rows --------------------------------------------------------------

Result<void> insert_frames(sqlite::Connection& conn, std::span<const WrittenPack> packs) {
  for (const WrittenPack& pack : packs) {
    for (const NewFrame& frame : pack.frames) {
      if (frame.offset > kMaxIndexed || frame.len > kMaxIndexed || frame.raw_len > kMaxIndexed) {
        return std::unexpected(Error::TooLarge);
      }
      auto f = conn.execute(
          "INSERT INTO block_frames(pack, offset, len, raw_len, kind) VALUES (?1, ?2, ?3, ?4, ?5)",
          pack.key, frame.offset, frame.len, frame.raw_len, frame.kind);
      if (!f) return std::unexpected(f.error());
      // Read before the blocks go in, because those inserts may change it.
      const std::int64_t frame_id = conn.last_insert_rowid();
      for (const FrameBlock& b : frame.blocks) {
        // An id that already has a row keeps it and its old frame; the copy in this pack then
        // counts as dead bytes.
        auto r =
            conn.execute("INSERT OR IGNORE INTO blocks(id, frame, at, len) VALUES (?1, ?2, ?3, ?4)",
                         b.id.bytes, frame_id, b.at, b.len);
        if (!r) return std::unexpected(r.error());
      }
    }
  }
  return {};
}

// All or nothing: one missing or negative row fails the call. An id given twice is queried twice
// and kept once.
Result<std::unordered_map<std::int64_t, FrameRow>> frame_rows(sqlite::Connection& conn,
                                                              std::span<const std::int64_t> ids) {
  std::unordered_map<std::int64_t, FrameRow> rows;
  rows.reserve(ids.size());
  for (std::int64_t id : ids) {
    auto found = sqlite::query_first<FrameRow>(
        conn, "SELECT pack, offset, len, raw_len, kind FROM block_frames WHERE id = ?1",
        [](const sqlite::Statement& row) {
          sqlite::RowReader r(row);
          FrameRow fr;
          fr.pack = r.text(0);
          fr.offset = r.integer(1);
          fr.len = r.integer(2);
          fr.raw_len = r.integer(3);
          fr.kind = r.integer(4);
          return r.result(std::move(fr));
        },
        id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error::not_restorable("a block frame is missing"));
    FrameRow& fr = **found;
    if (fr.offset < 0 || fr.len < 0 || fr.raw_len < 0) {
      return std::unexpected(Error::invalid_index("negative frame field"));
    }
    rows.insert_or_assign(id, std::move(fr));
  }
  return rows;
}

}  // namespace kestrin::blocks
