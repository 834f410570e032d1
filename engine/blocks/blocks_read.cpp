// Reading a block revision into a file: every distinct block looked up once,
// frames read in pack and offset order with neighbours joined into ranged
// reads, every block checked against its id and written at its place.

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/pool.h"
#include "engine/blocks/blocks.h"
#include "engine/index/sqlite.h"
#include "engine/storage/store.h"

namespace kestrin::blocks {

namespace {

constexpr std::uint64_t kMaxJoinedRead = 4194304;
// Ranged reads opened and checked side by side at most.
constexpr std::size_t kReadsAtOnce = 8;

struct Found {
  std::int64_t frame = 0;
  std::uint32_t at = 0;
  std::uint32_t len = 0;
};

struct Placement {
  std::uint32_t at = 0;
  std::uint32_t len = 0;
  BlockId id;
  std::uint64_t position = 0;
};

Result<std::unordered_map<BlockId, Found>> look_up(sqlite::Connection& conn,
                                                   std::span<const BlockId> ids) {
  std::unordered_map<BlockId, Found> found;
  found.reserve(ids.size());
  auto walked =
      detail::select_by_ids(conn, "SELECT id, frame, at, len FROM blocks", ids,
                            [&](const BlockId& id, const sqlite::Statement& st) -> Result<void> {
                              auto frame = st.get_int(1);
                              auto at = st.get_int_as<std::uint32_t>(2);
                              auto len = st.get_int_as<std::uint32_t>(3);
                              if (!frame) return std::unexpected(frame.error());
                              if (!at) return std::unexpected(at.error());
                              if (!len) return std::unexpected(len.error());
                              found.insert_or_assign(id, Found{*frame, *at, *len});
                              return {};
                            });
  if (!walked) return std::unexpected(walked.error());
  return found;
}

// Gathers blocks that continue each other in the file and writes them with
// one call. The blocks are not copied: they must stay in memory until the
// next flush.
class RunWriter {
 public:
  explicit RunWriter(int fd) : fd_(fd) {}
  Result<void> write(base::ByteView bytes, std::uint64_t position) {
    if (bytes.empty()) return {};
    if (!pieces_.empty() && (position != start_ + length_ || pieces_.size() == kMaxPieces)) {
      if (auto f = flush(); !f) return f;
    }
    if (pieces_.empty()) start_ = position;
    pieces_.push_back(iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    length_ += bytes.size();
    return {};
  }
  Result<void> flush() {
    std::size_t first = 0;
    std::uint64_t at = start_;
    Result<void> done;
    while (first < pieces_.size()) {
      const ssize_t n = ::pwritev(fd_, pieces_.data() + first,
                                  static_cast<int>(pieces_.size() - first), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        done = std::unexpected(Error::io(
            n < 0
                ? base::IoError::last()
                : base::IoError::custom(base::IoKind::WriteZero, "failed to write whole buffer")));
        break;
      }
      at += static_cast<std::uint64_t>(n);
      // Skip what was written, shortening a piece written in part.
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        iovec& v = pieces_[first];
        if (left < v.iov_len) {
          v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + left;
          v.iov_len -= left;
          left = 0;
        } else {
          left -= v.iov_len;
          ++first;
        }
      }
    }
    // The caller syncs the file once it is complete; starting the writeback
    // of each run now lets the disk work while later frames are read. Only a
    // hint: a system that refuses it loses nothing.
    if (done)
      (void)::sync_file_range(fd_, static_cast<off_t>(start_), static_cast<off_t>(length_),
                              SYNC_FILE_RANGE_WRITE);
    pieces_.clear();
    length_ = 0;
    return done;
  }

 private:
  static constexpr std::size_t kMaxPieces = 512;  // within every system's IOV_MAX
  int fd_;
  std::uint64_t start_ = 0;
  std::uint64_t length_ = 0;
  std::vector<iovec> pieces_;
};

// A frame's raw bytes: a view of the pack's bytes for a raw frame in a vault
// without a content key, else the opened and decoded frame.
struct RawFrame {
  base::ByteView bytes;
  FrameBuffer owned;
};

Result<void> open_raw(const store::ObjectStore& store, base::ByteView stored, const FrameRow& row,
                      RawFrame& out) {
  const auto raw_len = static_cast<std::uint64_t>(row.raw_len);
  if (store.content() == nullptr && row.kind == kFrameRaw) {
    // What decode_frame checks before it would copy the bytes.
    if (raw_len > kMaxRawFrame)
      return std::unexpected(Error::damaged("frame is larger than allowed"));
    if (stored.size() != raw_len)
      return std::unexpected(Error::damaged("frame size differs from the index"));
    out.bytes = stored;
    return {};
  }
  if (auto o = open_frame_into(store, stored, row.kind, raw_len, out.owned); !o) return o;
  out.bytes = out.owned.view();
  return {};
}

// One ranged read of a pack with its frames opened and every block checked:
// the blocks to write, in order, up to the first failure.
struct ReadDone {
  std::optional<base::Bytes> bytes;
  std::vector<RawFrame> frames;
  std::vector<std::pair<base::ByteView, std::uint64_t>> blocks;  // bytes and place in the file
  Result<void> result;
};

Result<void> open_read(const store::ObjectStore& store, const PackRead& read,
                       const std::unordered_map<std::int64_t, FrameRow>& rows,
                       const std::unordered_map<std::int64_t, std::vector<Placement>>& placements,
                       ReadDone& done) {
  auto bytes = store.backend().read_range(read.pack, read.start, read.len);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(Error::not_restorable("a block pack is missing"));
  done.bytes = std::move(**bytes);
  if (done.bytes->size() < read.len) {
    return std::unexpected(Error::damaged("block pack is shorter than the index says"));
  }
  // Frames stay where they are once opened: the blocks point into them.
  done.frames.reserve(read.frames.size());
  for (std::int64_t frame_id : read.frames) {
    const FrameRow& row = rows.at(frame_id);
    auto stored = slice(*done.bytes, static_cast<std::uint64_t>(row.offset) - read.start,
                        static_cast<std::uint64_t>(row.len));
    if (!stored) return std::unexpected(stored.error());
    RawFrame& raw = done.frames.emplace_back();
    if (auto o = open_raw(store, *stored, row, raw); !o) return o;
    for (const Placement& p : placements.at(frame_id)) {
      if (auto c = check_block(raw.bytes, p.at, p.len, p.id); !c) return std::unexpected(c.error());
      auto block = block_of(raw.bytes, p.at, p.len);
      if (!block) return std::unexpected(block.error());
      done.blocks.emplace_back(*block, p.position);
    }
  }
  return {};
}

}  // namespace

std::vector<PackRead> group_reads(std::span<const std::pair<std::int64_t, FrameRow>> frames) {
  std::vector<PackRead> reads;
  for (const auto& [id, row] : frames) {
    const auto offset = static_cast<std::uint64_t>(row.offset);
    const auto end = offset + static_cast<std::uint64_t>(row.len);
    if (!reads.empty()) {
      PackRead& r = reads.back();
      const std::uint64_t read_end = r.start + r.len;
      if (r.pack == row.pack && offset >= read_end && end - r.start <= kMaxJoinedRead) {
        r.len = end - r.start;
        r.frames.push_back(id);
        continue;
      }
    }
    reads.push_back(PackRead{row.pack, offset, end - offset, {id}});
  }
  return reads;
}

Result<void> write_to(sqlite::Connection& conn, const store::ObjectStore& store,
                      const index::Revision& revision, int fd) {
  auto list = block_list(conn, revision);
  if (!list) return std::unexpected(list.error());

  std::uint64_t total = 0;
  for (const Entry& e : *list) total += e.len;  // at most 2^32 entries of < 2^32 bytes each
  if (total >= (std::uint64_t{1} << 63) || static_cast<std::int64_t>(total) != revision.size) {
    return std::unexpected(Error::damaged("block list size differs from the revision"));
  }

  std::vector<BlockId> ids;
  ids.reserve(list->size());
  for (const Entry& e : *list) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto found = look_up(conn, ids);
  if (!found) return std::unexpected(found.error());

  std::unordered_map<std::int64_t, std::vector<Placement>> placements;
  std::vector<std::int64_t> frame_ids;
  std::uint64_t position = 0;
  for (const Entry& e : *list) {
    auto it = found->find(e.id);
    if (it == found->end()) return std::unexpected(Error::not_restorable("a block is missing"));
    if (it->second.len != e.len) {
      return std::unexpected(Error::damaged("block length differs from the list"));
    }
    auto [slot, fresh] = placements.try_emplace(it->second.frame);
    if (fresh) frame_ids.push_back(it->second.frame);
    slot->second.push_back(Placement{it->second.at, e.len, e.id, position});
    position += e.len;
  }

  auto rows = frame_rows(conn, frame_ids);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::pair<std::int64_t, FrameRow>> order;
  order.reserve(rows->size());
  for (std::int64_t id : frame_ids) order.emplace_back(id, (*rows)[id]);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.pack != b.second.pack) return a.second.pack < b.second.pack;
    return a.second.offset < b.second.offset;
  });

  if (::ftruncate(fd, static_cast<off_t>(revision.size)) != 0) {
    return std::unexpected(Error::io(base::IoError::last()));
  }

  // A few reads are made, opened and checked side by side on the work pool
  // while the batch before them is written in order; blocks that follow
  // each other in the file go out in one write. Even after a failure, the
  // blocks checked before it reach the file, as they would one read at a
  // time.
  const std::vector<PackRead> reads = group_reads(order);
  base::WorkPool& pool = base::WorkPool::shared();
  const std::size_t width = std::min<std::size_t>(kReadsAtOnce, pool.workers() + 1);
  struct Batch {
    std::size_t first = 0;
    std::vector<ReadDone> done;
    base::WorkPool::Handle job;
  };
  Batch batches[2];
  struct Settle {
    base::WorkPool& pool;
    Batch* batches;
    ~Settle() {
      for (int i = 0; i < 2; ++i)
        if (batches[i].job) pool.wait(batches[i].job);
    }
  } settle{pool, batches};
  auto start = [&](Batch& batch, std::size_t first) {
    batch.first = first;
    batch.done.clear();
    batch.done.resize(std::min(width, reads.size() - first));
    batch.job = pool.start(batch.done.size(), static_cast<unsigned>(batch.done.size()),
                           [&, b = &batch](std::size_t j) {
                             ReadDone& d = b->done[j];
                             d.result = open_read(store, reads[b->first + j], *rows, placements, d);
                           });
  };

  RunWriter out(fd);
  Batch* current = &batches[0];
  Batch* next = &batches[1];
  if (!reads.empty()) start(*current, 0);
  for (std::size_t first = 0; first < reads.size(); first += width) {
    pool.wait(current->job);
    current->job.reset();
    if (first + width < reads.size()) start(*next, first + width);
    for (ReadDone& d : current->done) {
      auto written = [&]() -> Result<void> {
        for (const auto& [block, position] : d.blocks) {
          if (auto w = out.write(block, position); !w) return w;
        }
        return {};
      }();
      // The pending blocks point into this read: they go out before it is released.
      auto flushed = out.flush();
      if (!written) return written;
      if (!flushed) return flushed;
      if (!d.result) return d.result;
      d = ReadDone();
    }
    std::swap(current, next);
  }
  return {};
}

}  // namespace kestrin::blocks
