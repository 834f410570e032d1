// Where an open file's entries are kept: in memory, or spilled to unnamed
// temporary files so that a file listing millions of entries takes little
// memory to read.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "pack/detail.h"

namespace kestrin_pack::detail {

using kestrin::base::IoKind;
using kestrin::base::UniqueFd;

namespace {

constexpr std::size_t kTailLimit = std::size_t{1} << 20;
// A window holds 65536 / 64 = 1024 facts records, so walking the facts in order reads the file
// once per 1024 entries.
constexpr std::size_t kWindow = std::size_t{64} << 10;
// A facts record: hash, size, holder, where the entry is, its length,
// chain, depth, folder flag.
constexpr std::size_t kFactsRecord = 32 + 8 + 8 + 8 + 4 + 2 + 1 + 1;

IoError damaged_spill() { return IoError::custom(IoKind::InvalidData, "temporary index damaged"); }

void put_u64(Bytes& out, std::uint64_t v) { kestrin::base::append_le64(out, v); }
void put_u32(Bytes& out, std::uint32_t v) { kestrin::base::append_le32(out, v); }

// Reads fixed-width values off the front of a record.
class Cursor {
 public:
  // Keeps only a view: the record must outlive the cursor.
  explicit Cursor(ByteView b) : b_(b) {}
  // Every read checks the remaining bytes first; on failure the value and the position stay as
  // they were. The position never passes the end, so the subtraction cannot wrap.
  bool u8(std::uint8_t& v) {
    if (b_.size() - at_ < 1) return false;
    v = b_[at_++];
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (b_.size() - at_ < 4) return false;
    v = kestrin::base::load_le32(b_.data() + at_);
    at_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (b_.size() - at_ < 8) return false;
    v = kestrin::base::load_le64(b_.data() + at_);
    at_ += 8;
    return true;
  }
  bool text(std::string& s, std::size_t n) {
    if (b_.size() - at_ < n) return false;
    s.assign(reinterpret_cast<const char*>(b_.data() + at_), n);
    at_ += n;
    return true;
  }
  bool done() const { return at_ == b_.size(); }

 private:
  ByteView b_;
  std::size_t at_ = 0;
};

// A count, then 20 bytes per chunk: two chunks take 4 + 40 = 44 bytes.
void put_chunks(Bytes& out, const std::vector<Chunk>& list) {
  put_u32(out, static_cast<std::uint32_t>(list.size()));
  for (const Chunk& c : list) {
    put_u32(out, c.f);
    put_u64(out, c.o);
    put_u64(out, c.n);
  }
}

bool get_chunks(Cursor& in, std::vector<Chunk>& list) {
  std::uint32_t n = 0;
  if (!in.u32(n)) return false;
  list.clear();
  // No memory is reserved from the count, so a damaged one fails at the first missing chunk
  // instead of asking for a huge block.
  for (std::uint32_t k = 0; k < n; ++k) {
    Chunk c;
    if (!in.u32(c.f) || !in.u64(c.o) || !in.u64(c.n)) return false;
    list.push_back(c);
  }
  return true;
}

// Texts carry their length in front and `rev` is written only when its flag is set. `decode` reads
// the same fields in the same order, so the two must change together.
void encode(const Entry& e, Bytes& out) {
  put_u32(out, static_cast<std::uint32_t>(e.p.size()));
  kestrin::base::append(out, e.p);
  // Bit 1 marks a folder, bit 2 a present `rev`; both together give 3.
  out.push_back(static_cast<std::uint8_t>((e.dir ? 1 : 0) | (e.rev ? 2 : 0)));
  put_u64(out, e.s);
  put_u64(out, static_cast<std::uint64_t>(e.m));
  put_u32(out, static_cast<std::uint32_t>(e.h.size()));
  kestrin::base::append(out, e.h);
  if (e.rev) put_u64(out, static_cast<std::uint64_t>(*e.rev));
  // The variant's index is the stored kind. `decode` expects 0 Empty, 1 Chunks, 2 Same, 3 Delta,
  // so reordering the alternatives breaks it. Empty has nothing after the kind.
  out.push_back(static_cast<std::uint8_t>(e.src.index()));
  if (const auto* c = std::get_if<Chunks>(&e.src)) {
    put_chunks(out, c->c);
  } else if (const auto* same = std::get_if<Same>(&e.src)) {
    put_u64(out, same->of);
  } else if (const auto* d = std::get_if<Delta>(&e.src)) {
    put_u64(out, d->base);
    put_chunks(out, d->c);
  }
}

// Fills `e` as it goes, so after a false return it may hold a mix of old and new fields.
bool decode(ByteView bytes, Entry& e) {
  Cursor in(bytes);
  std::uint32_t n = 0;
  std::uint8_t flags = 0;
  std::uint64_t m = 0;
  std::uint8_t kind = 0;
  if (!in.u32(n) || !in.text(e.p, n) || !in.u8(flags) || !in.u64(e.s) || !in.u64(m) ||
      !in.u32(n) || !in.text(e.h, n)) {
    return false;
  }
  e.dir = (flags & 1) != 0;
  e.m = static_cast<std::int64_t>(m);
  // The caller may reuse an Entry; without the reset, an older `rev` would survive in a record
  // that has none.
  e.rev.reset();
  if ((flags & 2) != 0) {
    std::uint64_t rev = 0;
    if (!in.u64(rev)) return false;
    e.rev = static_cast<std::int64_t>(rev);
  }
  if (!in.u8(kind)) return false;
  switch (kind) {
    case 0:
      e.src = Empty{};
      break;
    case 1: {
      Chunks c;
      if (!get_chunks(in, c.c)) return false;
      e.src = std::move(c);
      break;
    }
    case 2: {
      Same same;
      if (!in.u64(same.of)) return false;
      e.src = same;
      break;
    }
    case 3: {
      Delta d;
      if (!in.u64(d.base) || !get_chunks(in, d.c)) return false;
      e.src = std::move(d);
      break;
    }
    default:
      return false;
  }
  // Bytes left over mean the record was not what `encode` wrote, so they count as damage.
  return in.done();
}

}  // namespace

// ---- spill file -----------------------------------------------------------------------------

std::expected<SpillFile, IoError> SpillFile::create(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return SpillFile(UniqueFd(fd));
  // No unnamed files on this volume: a named one, removed at once.
  auto temp = create_temp(folder, ".kspack-index-");
  if (!temp) return std::unexpected(temp.error());
  // The open descriptor keeps the file usable once its name is gone. O_NOFOLLOW refuses a symbolic
  // link in its place.
  auto rw = kestrin::base::open_fd(temp->path(), O_RDWR | O_NOFOLLOW);
  if (!rw) return std::unexpected(rw.error());
  return SpillFile(std::move(*rw));
}

std::expected<std::uint64_t, IoError> SpillFile::append(ByteView bytes) {
  // Taken before the insert, and counting buffered bytes as well: with 2000000 bytes in the file
  // and 100 in the tail, the new record is at 2000100.
  const std::uint64_t at = flushed_ + tail_.size();
  tail_.insert(tail_.end(), bytes.begin(), bytes.end());
  // The whole tail is written, new bytes included, so no record is split between file and buffer;
  // `read` depends on that. `flushed_` moves only after a successful write.
  if (tail_.size() >= kTailLimit) {
    if (auto r = kestrin::base::pwrite_all(fd_.get(), tail_, flushed_); !r) {
      return std::unexpected(r.error());
    }
    flushed_ += tail_.size();
    tail_.clear();
  }
  return at;
}

std::expected<void, IoError> SpillFile::flush() {
  if (!tail_.empty()) {
    if (auto r = kestrin::base::pwrite_all(fd_.get(), tail_, flushed_); !r) {
      return std::unexpected(r.error());
    }
    flushed_ += tail_.size();
  }
  // Drops the buffer itself, where `clear()` in `append` keeps its room for the next records.
  tail_ = Bytes();
  return {};
}

std::expected<void, IoError> SpillFile::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  // A record is either wholly written or wholly in the buffer.
  if (offset >= flushed_) {
    const std::uint64_t in_tail = offset - flushed_;
    // The first test guards the subtraction in the second, which would wrap for an offset beyond
    // the tail.
    if (in_tail > tail_.size() || out.size() > tail_.size() - in_tail) {
      return std::unexpected(damaged_spill());
    }
    std::memcpy(out.data(), tail_.data() + in_tail, out.size());
    return {};
  }
  if (offset + out.size() > flushed_) return std::unexpected(damaged_spill());
  // The window needs no refresh after appends: they write only at `flushed_` or later, so bytes
  // already in the file never change.
  if (offset < window_at_ || offset + out.size() > window_at_ + window_.size()) {
    // At least 64 KiB, more for a larger record, but not past the written end: at offset 90000 of
    // 100000 bytes it is 10000. The check above ensures that this still covers `out`.
    const std::uint64_t want = std::min<std::uint64_t>(std::max(kWindow, out.size()),
                                                       flushed_ - offset);
    window_.resize(static_cast<std::size_t>(want));
    if (auto r = kestrin::base::pread_exact(fd_.get(), window_, offset); !r) {
      // The resized window no longer matches `window_at_`. Emptied, it makes the next read load
      // again instead of copying wrong bytes.
      window_.clear();
      return std::unexpected(r.error());
    }
    window_at_ = offset;
  }
  std::memcpy(out.data(), window_.data() + (offset - window_at_), out.size());
  return {};
}

// ---- entry store ----------------------------------------------------------------------------

std::expected<EntryStore, IoError> EntryStore::spill(const fs::path& folder) {
  auto facts = SpillFile::create(folder);
  if (!facts) return std::unexpected(facts.error());
  auto entries = SpillFile::create(folder);
  if (!entries) return std::unexpected(entries.error());
  // Both files are set together or not at all, so `spilled()` need only look at one.
  EntryStore store;
  store.facts_file_.emplace(std::move(*facts));
  store.entries_file_.emplace(std::move(*entries));
  return store;
}

std::expected<void, IoError> EntryStore::push(const Entry& entry, const Facts& f) {
  if (!spilled()) {
    // In memory only the facts are kept, which is why `entry` refuses a store that is not spilled.
    facts_.push_back(f);
    ++count_;
    return {};
  }
  Bytes record;
  encode(entry, record);
  if (record.size() > UINT32_MAX) return std::unexpected(damaged_spill());
  // The entry goes first, as its offset becomes part of the facts record.
  auto where = entries_file_->append(record);
  if (!where) return std::unexpected(where.error());
  Bytes fixed;
  fixed.reserve(kFactsRecord);
  kestrin::base::append(fixed, ByteView(f.hash.bytes));
  put_u64(fixed, f.size);
  put_u64(fixed, f.holder);
  put_u64(fixed, *where);
  put_u32(fixed, static_cast<std::uint32_t>(record.size()));
  // Low byte first: a chain of 300 (0x012c) is stored as 2c 01, and `read_fixed` joins the bytes
  // in that order.
  fixed.push_back(static_cast<std::uint8_t>(f.chain & 0xff));
  fixed.push_back(static_cast<std::uint8_t>(f.chain >> 8));
  fixed.push_back(f.depth);
  fixed.push_back(f.dir ? 1 : 0);
  if (auto r = facts_file_->append(fixed); !r) return std::unexpected(r.error());
  // Counted only once both appends succeed, so an index below `count_` has a facts record and an
  // entry.
  ++count_;
  return {};
}

namespace {

struct FixedRecord {
  Facts facts;
  std::uint64_t where = 0;
  std::uint32_t length = 0;
};

// Records have a fixed size, so the place follows from the index: record 5 starts at 5 * 64 = 320.
// The offsets below mirror the order in which `push` writes the fields.
std::expected<FixedRecord, IoError> read_fixed(SpillFile& file, std::uint64_t i) {
  std::array<std::uint8_t, kFactsRecord> b{};
  if (auto r = file.read(i * kFactsRecord, b); !r) return std::unexpected(r.error());
  FixedRecord out;
  std::copy_n(b.begin(), 32, out.facts.hash.bytes.begin());
  out.facts.size = kestrin::base::load_le64(b.data() + 32);
  out.facts.holder = kestrin::base::load_le64(b.data() + 40);
  out.where = kestrin::base::load_le64(b.data() + 48);
  out.length = kestrin::base::load_le32(b.data() + 56);
  out.facts.chain = static_cast<std::uint16_t>(b[60] | (b[61] << 8));
  out.facts.depth = b[62];
  out.facts.dir = b[63] != 0;
  return out;
}

}  // namespace

std::expected<Facts, IoError> EntryStore::facts(std::uint64_t i) {
  if (i >= count_) return std::unexpected(damaged_spill());
  if (!spilled()) return facts_[i];
  auto fixed = read_fixed(*facts_file_, i);
  if (!fixed) return std::unexpected(fixed.error());
  return fixed->facts;
}

// Takes two reads: the facts record gives the place and length, then exactly that many bytes are
// read and decoded.
std::expected<void, IoError> EntryStore::entry(std::uint64_t i, Entry& out) {
  if (!spilled() || i >= count_) return std::unexpected(damaged_spill());
  auto fixed = read_fixed(*facts_file_, i);
  if (!fixed) return std::unexpected(fixed.error());
  Bytes record(fixed->length);
  if (auto r = entries_file_->read(fixed->where, record); !r) return std::unexpected(r.error());
  if (!decode(record, out)) return std::unexpected(damaged_spill());
  return {};
}

// Reads still work afterwards, all of them through the files. In memory there is nothing to write.
std::expected<void, IoError> EntryStore::seal() {
  if (!spilled()) return {};
  if (auto r = facts_file_->flush(); !r) return r;
  return entries_file_->flush();
}

}  // namespace kestrin_pack::detail
