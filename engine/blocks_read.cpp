// Reading a block revision into a file: every distinct block looked up once,
// frames read in pack and offset order with neighbours joined into ranged
// reads, every block checked against its id and written at its place.

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "engine/blocks.h"

namespace kestrin::blocks {

namespace {

// Restores a revision by turning its block list into placements grouped by frame, so a frame is
// decoded once however many blocks it supplies. write_to checks sizes, finds each block's frame,
// sorts the frames, has group_reads merge them into ranges, then decodes and checks the blocks.
// Checked blocks pass through RunWriter, whose buffer needs a final flush before the outcome is
// known.
constexpr std::uint64_t kMaxJoinedRead = 4194304;

struct Found {
  std::int64_t frame = 0;
  std::uint32_t at = 0;
  std::uint32_t len = 0;
};

// One occurrence of a block in the output: at counts from the start of the decoded frame, position
// from the start of the file.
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
  auto walked = detail::select_by_ids(
      conn, "SELECT id, frame, at, len FROM blocks", ids,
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

// Gathers writes that continue each other and issues them together.
class RunWriter {
 public:
  // The descriptor is borrowed and never closed here. Nothing flushes on destruction, so the owner
  // must call flush after the last write.
  explicit RunWriter(int fd) : fd_(fd) { run_.reserve(kMaxRun); }
  Result<void> write(base::ByteView bytes, std::uint64_t position) {
    // A jump in position or a full buffer ends the run. A block larger than kMaxRun still goes in
    // whole, since an empty run accepts any size.
    if (!run_.empty() && (position != start_ + run_.size() || run_.size() + bytes.size() > kMaxRun)) {
      if (auto f = flush(); !f) return f;
    }
    if (run_.empty()) start_ = position;
    base::append(run_, bytes);
    return {};
  }
  Result<void> flush() {
    if (run_.empty()) return {};
    auto w = base::pwrite_all(fd_, run_, start_);
    // Cleared even when the write failed, so a later flush does not try the same bytes again.
    run_.clear();
    if (!w) return std::unexpected(Error::io(w.error()));
    return {};
  }

 private:
  static constexpr std::size_t kMaxRun = 4u << 20;
  int fd_;
  std::uint64_t start_ = 0;
  base::Bytes run_;
};

}  // namespace

// Expects frames sorted by pack and offset, because only the last read is considered for joining.
// Gaps are read along: offset 100 length 50 followed by offset 200 length 30 gives one read at 100
// of 130 bytes. A frame over the limit gets a read of its own.
std::vector<PackRead> group_reads(std::span<const std::pair<std::int64_t, FrameRow>> frames) {
  std::vector<PackRead> reads;
  for (const auto& [id, row] : frames) {
    const auto offset = static_cast<std::uint64_t>(row.offset);
    const auto end = offset + static_cast<std::uint64_t>(row.len);
    if (!reads.empty()) {
      PackRead& r = reads.back();
      const std::uint64_t read_end = r.start + r.len;
      // Without the read_end test, a frame nested in the current read would shrink its length
      // below.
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
  // The bound keeps the cast from turning negative, so a negative revision size can never match.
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
    // A repeated block gets one placement per occurrence: A of 10 bytes, B of 20, then A again
    // land at 0, 10 and 30. frame_ids takes each frame just once.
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

  // Sets the final length first, cutting off any longer old content; an empty block list needs
  // nothing more.
  if (::ftruncate(fd, static_cast<off_t>(revision.size)) != 0) {
    return std::unexpected(Error::io(base::IoError::last()));
  }

  // Blocks that follow each other in the file go out in one write.
  RunWriter out(fd);
  // Run as a lambda so that an early error return still reaches the flush below.
  auto copied = [&]() -> Result<void> {
    const fsbackend::FsBackend& backend = store.backend();
    for (const PackRead& read : group_reads(order)) {
      auto bytes = backend.read_range(read.pack, read.start, read.len);
      if (!bytes) return std::unexpected(bytes.error());
      if (!*bytes) return std::unexpected(Error::not_restorable("a block pack is missing"));
      if ((*bytes)->size() < read.len) {
        return std::unexpected(Error::damaged("block pack is shorter than the index says"));
      }
      for (std::int64_t frame_id : read.frames) {
        const FrameRow& row = (*rows)[frame_id];
        // Row offsets count from the start of the pack, the buffer from read.start: offset 200 in
        // a read at 100 is byte 100.
        auto stored = slice(**bytes, static_cast<std::uint64_t>(row.offset) - read.start,
                            static_cast<std::uint64_t>(row.len));
        if (!stored) return std::unexpected(stored.error());
        auto raw = open_frame(store, *stored, row.kind, static_cast<std::uint64_t>(row.raw_len));
        if (!raw) return std::unexpected(raw.error());
        for (const Placement& p : placements[frame_id]) {
          if (auto c = check_block(*raw, p.at, p.len, p.id); !c) return std::unexpected(c.error());
          auto block = block_of(*raw, p.at, p.len);
          if (!block) return std::unexpected(block.error());
          if (auto w = out.write(*block, p.position); !w) return w;
        }
      }
    }
    return {};
  }();
  // Even after a failure, the blocks checked so far reach the file.
  auto flushed = out.flush();
  // The copy error comes first, as the flush can succeed after a failed copy.
  if (!copied) return copied;
  return flushed;
}

}  // namespace kestrin::blocks
