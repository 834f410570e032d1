// Block-storage parameters, block lists and their segments, and the byte
// ranges the pack reader and the restore path share.

#include "engine/blocks/blocks.h"
#include "engine/core/manifest.h"
#include "engine/index/sqlite.h"

#include <unistd.h>

#include <limits>

namespace kestrin::blocks {

namespace {

// Reads and checks the block-storage settings, turns block lists into hashed segments and back,
// and cuts checked ranges out of frames. A list is stored in two levels: the revision's object id
// is the hash of a string of segment ids, and each segment id is the hash of that segment's
// encoded entries. segments() builds the lower level, and block_list() walks down from the
// revision, checking each hash before it uses the bytes. Stored data is treated as possibly
// damaged, so lengths and ranges are tested before they are read.
constexpr std::uint64_t kMinThreshold = 1048576;
// Both ends are inclusive, and min, avg and max must all lie between them, in that order.
constexpr std::uint32_t kMinBlock = 1024;
constexpr std::uint32_t kMaxBlock = 1048576;

// A non-negative JSON integer that fits in T, else none.
template <class T>
std::optional<T> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v) return std::nullopt;
  const std::uint64_t* u = v->as_u64();
  // Refused rather than cut down: 4294967296 read as 32 bits would otherwise become 0.
  if (!u || *u > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*u);
}

// Shared by slice and block_of, so a bad range reads the same from either.
Error outside() { return Error::damaged("frame lies outside its pack"); }

// Keeps each statement under SQLite's limit on bound parameters.
constexpr std::size_t kIdsPerStatement = 512;

}  // namespace

namespace detail {

// Copies at most 32 bytes. A shorter blob fills only the front of the id, so callers check the
// length first, as select_by_ids does.
BlockId id_from(base::ByteView blob) {
  BlockId id;
  std::copy_n(blob.begin(), std::min<std::size_t>(blob.size(), 32), id.bytes.begin());
  return id;
}

// `select` must be a statement without a WHERE clause whose first column is the id. Rows come in
// SQLite's order, not that of `ids`, and an id with no row is passed over silently, so a caller
// that needs them all must keep count. An empty `ids` runs no statement.
Result<void> select_by_ids(
    sqlite::Connection& conn, std::string_view select, std::span<const BlockId> ids,
    const std::function<Result<void>(const BlockId&, const sqlite::Statement&)>& row) {
  // 1200 ids make runs of 512, 512 and 176. The full runs share one SQL text and so one cached
  // statement; the last needs its own.
  for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    const auto chunk = ids.subspan(start, std::min(kIdsPerStatement, ids.size() - start));
    std::string sql(select);
    sql += " WHERE id IN (";
    for (std::size_t i = 0; i < chunk.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto st = conn.cached(sql);
    if (!st) return std::unexpected(st.error());
    // SQLite numbers parameters from 1.
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (auto b = st->bind_blob(static_cast<int>(i + 1), chunk[i].bytes); !b) {
        return std::unexpected(b.error());
      }
    }
    auto walked = sqlite::each_row(*st, [&](const sqlite::Statement& found) -> Result<void> {
      auto id = found.get_blob(0);
      if (!id) return std::unexpected(id.error());
      if (id->size() != 32) return {};  // no block id of this module
      return row(id_from(*id), found);
    });
    if (!walked) return walked;
  }
  return {};
}

}  // namespace detail

// A missing or unreadable member takes its own default, but a set that fails the checks as a whole
// is dropped entirely. With min 1024 and avg 512, for example, a valid threshold is lost too, so
// the result never mixes in part of a refused section.
Params Params::from_extra(const manifest::Extra& extra) {
  const Params defaults;
  const json::Value* section = nullptr;
  for (const json::Member& m : extra) {
    // The first "blocks" member wins; later duplicates are ignored.
    if (m.key == "blocks") {
      section = &m.value;
      break;
    }
  }
  if (!section || !section->as_object()) return defaults;

  Params p;
  p.version = unsigned_member<std::uint32_t>(*section, "version").value_or(defaults.version);
  p.min = unsigned_member<std::uint32_t>(*section, "min").value_or(defaults.min);
  p.avg = unsigned_member<std::uint32_t>(*section, "avg").value_or(defaults.avg);
  p.max = unsigned_member<std::uint32_t>(*section, "max").value_or(defaults.max);
  p.threshold = unsigned_member<std::uint64_t>(*section, "threshold").value_or(defaults.threshold);

  const bool acceptable = p.version == 1 && p.threshold >= kMinThreshold && p.min >= kMinBlock &&
                          p.min <= kMaxBlock && p.min <= p.avg && p.avg <= p.max &&
                          p.max <= kMaxBlock;
  return acceptable ? p : defaults;
}

// The keys must stay the same as those from_extra looks up, or the settings would silently fall
// back to defaults when read again.
json::Value Params::to_value() const {
  return json::Object{
      {"version", version}, {"threshold", threshold}, {"min", min}, {"avg", avg}, {"max", max}};
}

// Each entry is its 32 id bytes followed by the length as four little-endian bytes. Segment ids
// are hashes of this output, so a change of layout changes them all.
base::Bytes encode_entries(std::span<const Entry> entries) {
  base::Bytes out;
  out.reserve(entries.size() * kEntrySize);
  for (const Entry& e : entries) {
    base::append(out, e.id.bytes);
    base::append_le32(out, e.len);
  }
  return out;
}

// Appends to `out` without clearing it, which lets block_list join segments by calling it once for
// each. The size is checked first, so a malformed blob adds nothing.
Result<void> decode_entries(base::ByteView blob, std::vector<Entry>& out) {
  if (blob.size() % kEntrySize != 0) {
    return std::unexpected(Error::invalid_index("malformed block list segment"));
  }
  out.reserve(out.size() + blob.size() / kEntrySize);
  for (std::size_t at = 0; at < blob.size(); at += kEntrySize) {
    Entry e;
    std::copy_n(blob.data() + at, 32, e.id.bytes.begin());
    e.len = base::load_le32(blob.data() + at + 32);
    out.push_back(e);
  }
  return {};
}

// Cuts after an entry whose id starts with a zero byte, about one in 256, or when a segment is
// full. Because the cut depends on content, an edit in a long list usually changes only nearby
// segments, and the rest keep their ids. No entries give no segments.
std::vector<Segment> segments(std::span<const Entry> entries) {
  std::vector<Segment> out;
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    Segment s;
    s.entries = encode_entries(entries.subspan(start, end - start));
    s.id = base::blake3(base::ByteView(s.entries));
    out.push_back(std::move(s));
    start = end;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // i + 1 - start is the segment's size with entry i included, so the entry that triggers the
    // cut ends its segment.
    if (entries[i].id.bytes[0] == 0 || i + 1 - start == kMaxSegmentEntries) close(i + 1);
  }
  // The tail after the last cut becomes a shorter segment.
  if (start < entries.size()) close(entries.size());
  return out;
}

Result<std::vector<Entry>> block_list(sqlite::Connection& conn, const index::Revision& revision) {
  auto found = sqlite::query_first<base::Bytes>(
      conn, "SELECT segments FROM block_revisions WHERE rev_id = ?1", sqlite::first_blob,
      revision.id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Error::not_restorable("block list is missing"));
  const base::Bytes list = std::move(**found);
  const base::Hash32 list_hash = base::blake3(base::ByteView(list));
  // The length is tested first because std::equal reads 32 bytes from object_id whatever its size.
  if (revision.object_id.size() != 32 ||
      !std::equal(list_hash.bytes.begin(), list_hash.bytes.end(), revision.object_id.begin())) {
    return std::unexpected(Error::damaged("block list does not match the revision"));
  }
  if (list.size() % 32 != 0) return std::unexpected(Error::invalid_index("malformed segment list"));

  std::vector<Entry> entries;
  // Only a guess to save reallocation: 1 MiB gives 64 + 16 = 80 entries. A negative size would
  // turn huge in the cast, so it gets 16.
  entries.reserve(revision.size < 0 ? 16 : static_cast<std::size_t>(revision.size / 16384 + 16));
  for (std::size_t at = 0; at < list.size(); at += 32) {
    const base::ByteView id(list.data() + at, 32);
    auto blob = sqlite::query_first<base::Bytes>(
        conn, "SELECT entries FROM block_segments WHERE id = ?1", sqlite::first_blob, id);
    if (!blob) return std::unexpected(blob.error());
    if (!*blob) return std::unexpected(Error::not_restorable("a block list segment is missing"));
    const base::Bytes& segment = **blob;
    const base::Hash32 h = base::blake3(base::ByteView(segment));
    // Checked before decoding, so entries from a altered segment never reach the list.
    if (!std::equal(id.begin(), id.end(), h.bytes.begin())) {
      return std::unexpected(Error::damaged("a block list segment does not match its id"));
    }
    if (auto d = decode_entries(segment, entries); !d) return std::unexpected(d.error());
  }
  return entries;
}

Result<Hashed> hash_reader(int fd, std::size_t buffer) {
  auto digest = base::hash_fd(fd, buffer);
  if (!digest) return std::unexpected(Error::io(digest.error()));
  return Hashed{digest->size, digest->hash};
}

Result<base::ByteView> slice(base::ByteView bytes, std::uint64_t offset, std::uint64_t length) {
  // Written as a subtraction because offset + length could wrap round and pass the next test.
  if (offset > std::numeric_limits<std::uint64_t>::max() - length) {
    return std::unexpected(Error::TooLarge);
  }
  // An end equal to the size is allowed: in 10 bytes, offset 8 takes length 2 but not 3.
  if (offset + length > bytes.size()) return std::unexpected(outside());
  return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

Result<base::ByteView> block_of(base::ByteView frame, std::uint32_t at, std::uint32_t length) {
  // Widened before adding, so two 32-bit values cannot wrap.
  const std::uint64_t end = static_cast<std::uint64_t>(at) + length;
  if (end > frame.size()) return std::unexpected(outside());
  return frame.subspan(at, length);
}

// The range is settled before hashing, so a block reaching past its frame is reported as that, not
// as a wrong id.
Result<void> check_block(base::ByteView frame, std::uint32_t at, std::uint32_t length,
                         const BlockId& id) {
  auto range = block_of(frame, at, length);
  if (!range) return std::unexpected(range.error());
  if (base::blake3(*range) != id)
    return std::unexpected(Error::damaged("a block does not match its id"));
  return {};
}

}  // namespace kestrin::blocks
