// The export file reader: opens and checks a file without trusting any of
// it, then produces entries on demand, each checked against its size and
// BLAKE3, into a sink, into memory or as a file under a folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "pack/detail.h"
#include "pack/pack.h"

namespace kestrin_pack {

using kestrin::base::Blake3;
using kestrin::base::Hash32;
using kestrin::base::IoKind;
using kestrin::base::SecretBytes;

namespace {

constexpr std::size_t kExtractBuffer = std::size_t{1} << 20;

Error io(IoError e) { return Error::io(std::move(e)); }

// Passes bytes on to a function; a failure there becomes an input/output
// error carrying its text.
class FnSink final : public Sink {
 public:
  explicit FnSink(const ByteFn& fn) : fn_(fn) {}
  std::expected<void, IoError> write(ByteView data) override {
    if (auto r = fn_(data); !r)
      return std::unexpected(IoError::custom(IoKind::Other, r.error().message()));
    return {};
  }

 private:
  const ByteFn& fn_;
};

bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }

// What one thread needs to decode records: a zstd context and room for the
// stored bytes of a compressed record.
struct Decoder {
  detail::DCtxPtr dctx = detail::make_dctx();
  SecretBytes scratch;
};

}  // namespace

struct Reader::State {
  Index index;
  std::unique_ptr<Input> input;
  Seal seal;
  std::uint64_t file_length = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t groups = 0;

  // Per entry: its BLAKE3, size and whether it is a folder, the entry that
  // holds its bytes (itself unless it is a `Same`), its delta depth as the
  // format counts it (a `Same` is no delta) and the number of deltas that
  // rebuilding it takes when `Same` links are followed (at most
  // kMaxDecodeChain + 1); kept apart from the entries, which a survey does
  // not keep. When spilled, the entries are kept there too.
  detail::EntryStore store;
  // Whether a delta names the entry as base.
  std::vector<bool> is_base;
  // A 128-bit BLAKE3 of each entry's name key and version, compared once
  // every entry is in: 16 bytes per entry, whatever the names.
  std::vector<std::array<std::uint8_t, 16>> names;

  // The data group read last, decoded.
  std::optional<std::uint64_t> cached_group;
  SecretBytes group;
  // The content of the delta base produced last: a chain of versions read
  // in order rebuilds each version once.
  std::optional<std::uint64_t> cached_base;
  SecretBytes base;
  Decoder decoder;
  // Decoders and decoded-group buffers that one `read_many` leaves to the
  // next: a reader asked again and again does not take fresh memory (and
  // clear it) for each call.
  std::vector<Decoder> idle_decoders;
  std::vector<std::shared_ptr<SecretBytes>> idle_groups;
  // Decoded groups `read_many` may hold at a time (0: as many as its
  // general bound allows).
  std::size_t groups_in_flight = 0;

  State(const std::array<std::uint8_t, kHeaderSize>& header, std::optional<Key> key)
      : seal(header, std::move(key)) {}

  // Reads and opens one record with the given decoder; safe to call from
  // several threads at once, each with its own decoder and output.
  Result<void> read_record(Decoder& d, std::uint64_t offset, std::uint64_t number,
                           bool index_record, std::uint64_t raw_limit,
                           std::optional<std::uint64_t> end_limit, SecretBytes& out) const;
  // Reads and decodes data group `f` into `out`.
  Result<void> read_group(Decoder& d, std::uint32_t f, SecretBytes& out) const;
  // Reads the index record as it is decompressed; each entry is checked
  // against the rules as it comes and kept when `keep`, else handed to
  // `seen` only.
  Result<void> read_index(bool keep, const std::function<void(const Entry&)>& seen);
  // Checks the next entry against the rules and records what later entries
  // need of it; its name is noted for the repeat check when `note_name`.
  Result<void> admit(const Entry& e, bool note_name);
  Result<detail::Facts> facts(std::uint64_t i);
  // Entry `i`: the one kept in the index, or when spilled read into
  // `scratch`.
  Result<const Entry*> entry(std::uint64_t i, Entry& scratch);
  Result<void> check_names();
  Result<ByteView> base_content(std::uint64_t entry, Reader& reader);
  // Rebuilds the delta `entry` into `out`, checked against its size and
  // BLAKE3.
  Result<void> rebuild(std::uint64_t entry, Reader& reader, SecretBytes& out);
  // An entry's content in memory, as `read_vec` gives it, in a buffer that
  // is wiped when released.
  Result<SecretBytes> read_wiped(std::uint64_t entry, Reader& reader);
};

Reader::Reader(std::unique_ptr<State> state) : s_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

const Index& Reader::index() const { return s_->index; }
bool Reader::sealed() const { return s_->seal.sealed(); }

Result<bool> needs_password(Input& input) {
  std::array<std::uint8_t, kHeaderSize> head{};
  auto size = input.size();
  if (!size || *size < kHeaderSize || !input.read_at(0, head)) {
    return std::unexpected(Error::damaged(reason::kNotAPack));
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), head.begin(),
                  [](char m, std::uint8_t x) { return static_cast<std::uint8_t>(m) == x; }) ||
      head[6] != kFormatVersion) {
    return std::unexpected(Error::damaged(reason::kNotAPack));
  }
  return (head[7] & 1) != 0;
}

// ---- records ------------------------------------------------------------------------------

Result<void> Reader::State::read_record(Decoder& d, std::uint64_t offset, std::uint64_t number,
                                        bool index_record, std::uint64_t raw_limit,
                                        std::optional<std::uint64_t> end_limit,
                                        SecretBytes& out) const {
  const Error missing = Error::damaged(reason::kPartMissing);
  const Error malformed = Error::damaged(reason::kPartMalformed);
  if (offset > file_length || file_length - offset < kRecordHeadSize) {
    return std::unexpected(missing);
  }
  std::array<std::uint8_t, kRecordHeadSize> head{};
  if (auto r = input->read_at(offset, head); !r) {
    return std::unexpected(r.error().kind == IoKind::UnexpectedEof ? missing : io(r.error()));
  }
  const std::uint8_t kind = head[0];
  const std::uint32_t raw = kestrin::base::load_le32(head.data() + 1);
  const std::uint32_t stored = kestrin::base::load_le32(head.data() + 5);
  const bool kind_ok =
      index_record ? kind == kKindIndex : (kind == kKindCompressed || kind == kKindStored);
  const std::uint64_t end = offset + kRecordHeadSize + stored;
  if (!kind_ok || raw > raw_limit || stored > std::uint64_t{raw} + raw / 128 + 1040 ||
      (end_limit && end > *end_limit)) {
    return std::unexpected(malformed);
  }
  // Checked before anything is allocated for the stored bytes.
  if (end > file_length) return std::unexpected(missing);

  SecretBytes& payload = kind == kKindStored ? out : d.scratch;
  payload.resize(stored);
  if (auto r = input->read_at(offset + kRecordHeadSize, payload); !r) {
    return std::unexpected(r.error().kind == IoKind::UnexpectedEof ? missing : io(r.error()));
  }
  if (auto r = seal.open(number, kind, raw, payload); !r) return r;
  if (kind == kKindStored) {
    if (payload.size() != raw) return std::unexpected(Error::damaged(reason::kWrongSize));
    return {};
  }
  const unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared > raw) {
    return std::unexpected(Error::damaged(reason::kNotDecompressed));
  }
  out.resize(raw);
  const std::size_t n =
      ZSTD_decompressDCtx(d.dctx.get(), out.data(), out.size(), payload.data(), payload.size());
  if (ZSTD_isError(n)) return std::unexpected(Error::damaged(reason::kNotDecompressed));
  if (n != raw) return std::unexpected(Error::damaged(reason::kWrongSize));
  return {};
}

Result<void> Reader::State::read_group(Decoder& d, std::uint32_t f, SecretBytes& out) const {
  if (f >= groups) return std::unexpected(Error::damaged(reason::kGroupNumber));
  std::optional<std::uint64_t> end;
  if (f + 1 < groups) end.emplace(index.records[f + 1]);
  return read_record(d, index.records[f], f, false, kMaxGroup, end, out);
}

// ---- opening ------------------------------------------------------------------------------

Result<Reader> Reader::open_file(const fs::path& path, std::optional<std::string_view> password) {
  auto input = FdInput::open(path);
  if (!input) return std::unexpected(io(std::move(input.error())));
  return open(std::move(*input), password);
}

Result<Reader> Reader::open(std::unique_ptr<Input> input,
                            std::optional<std::string_view> password) {
  auto s = open_head(std::move(input), password);
  if (!s) return std::unexpected(s.error());
  if (auto r = (*s)->read_index(true, {}); !r) return std::unexpected(r.error());
  return Reader(std::move(*s));
}

Result<Reader> Reader::open_spilled(std::unique_ptr<Input> input,
                                    std::optional<std::string_view> password,
                                    const fs::path& folder) {
  auto s = open_head(std::move(input), password);
  if (!s) return std::unexpected(s.error());
  auto store = detail::EntryStore::spill(folder);
  if (!store) return std::unexpected(io(std::move(store.error())));
  (*s)->store = std::move(*store);
  if (auto r = (*s)->read_index(true, {}); !r) return std::unexpected(r.error());
  return Reader(std::move(*s));
}

std::uint64_t Reader::entry_count() const { return s_->store.size(); }

Result<Entry> Reader::entry(std::uint64_t i) {
  if (i >= s_->store.size()) return std::unexpected(Error::refused(reason::kEntryNumber));
  Entry scratch;
  auto found = s_->entry(i, scratch);
  if (!found) return std::unexpected(found.error());
  if (*found == &scratch) return scratch;
  return **found;
}

Result<Index> Reader::survey(std::unique_ptr<Input> input, std::optional<std::string_view> password,
                             const std::function<void(const Entry&)>& seen) {
  auto s = open_head(std::move(input), password);
  if (!s) return std::unexpected(s.error());
  if (auto r = (*s)->read_index(false, seen); !r) return std::unexpected(r.error());
  return std::move((*s)->index);
}

Result<std::unique_ptr<Reader::State>> Reader::open_head(std::unique_ptr<Input> input,
                                                         std::optional<std::string_view> password) {
  auto length = input->size();
  if (!length) return std::unexpected(io(std::move(length.error())));
  std::array<std::uint8_t, kHeaderSize> head{};
  if (*length < kHeaderSize) return std::unexpected(Error::damaged(reason::kNotAPack));
  if (auto r = input->read_at(0, head); !r) {
    if (r.error().kind == IoKind::UnexpectedEof) {
      return std::unexpected(Error::damaged(reason::kNotAPack));
    }
    return std::unexpected(io(std::move(r.error())));
  }
  auto header = detail::Header::parse(head);
  if (!header) return std::unexpected(header.error());

  std::optional<Key> key;
  if (header->sealed) {
    if (!password) return std::unexpected(Error(Error::NeedsPassword));
    auto k = kek(*password, header->salt, header->memory_kib, header->passes, header->lanes);
    if (!k) return std::unexpected(k.error());
    key = std::move(*k);
  }

  auto s = std::make_unique<State>(head, std::move(key));
  s->input = std::move(input);
  s->file_length = *length;
  if (!s->decoder.dctx) return std::unexpected(Error::io_other("zstd: out of memory"));

  if (*length < kHeaderSize + kTrailerSize)
    return std::unexpected(Error::damaged(reason::kTooShort));
  std::array<std::uint8_t, kTrailerSize> trailer{};
  const std::uint64_t trailer_at = *length - kTrailerSize;
  if (auto r = s->input->read_at(trailer_at, trailer); !r) {
    return std::unexpected(io(std::move(r.error())));
  }
  if (!std::equal(kEndMagic.begin(), kEndMagic.end(), trailer.begin() + 16,
                  [](char m, std::uint8_t x) { return static_cast<std::uint8_t>(m) == x; })) {
    return std::unexpected(Error::damaged(reason::kEndMissing));
  }
  s->index_offset = kestrin::base::load_le64(trailer.data());
  const std::uint64_t record_count = kestrin::base::load_le64(trailer.data() + 8);
  if (s->index_offset < kHeaderSize || s->index_offset >= trailer_at || record_count < 1 ||
      record_count > kMaxRecords) {
    return std::unexpected(Error::damaged(reason::kIndexPosition));
  }
  s->groups = record_count - 1;

  return s;
}

// Groups of stored index bytes taken at a time for decompression.
constexpr std::size_t kIndexPiece = std::size_t{1} << 20;

Result<void> Reader::State::read_index(bool keep, const std::function<void(const Entry&)>& seen) {
  const Error missing = Error::damaged(reason::kPartMissing);
  const Error malformed = Error::damaged(reason::kPartMalformed);
  const std::uint64_t trailer_at = file_length - kTrailerSize;
  const std::uint64_t offset = index_offset;
  // The record's head and stored bytes are checked as for any record; its
  // text is then read as it is decompressed, never held whole, so that
  // what the index holds takes memory as it is read, not as it claims.
  if (file_length - offset < kRecordHeadSize) return std::unexpected(missing);
  std::array<std::uint8_t, kRecordHeadSize> head{};
  if (auto r = input->read_at(offset, head); !r) {
    return std::unexpected(r.error().kind == IoKind::UnexpectedEof ? missing : io(r.error()));
  }
  const std::uint8_t kind = head[0];
  const std::uint32_t raw = kestrin::base::load_le32(head.data() + 1);
  const std::uint32_t stored = kestrin::base::load_le32(head.data() + 5);
  const std::uint64_t end = offset + kRecordHeadSize + stored;
  if (kind != kKindIndex || raw > kMaxIndex || stored > std::uint64_t{raw} + raw / 128 + 1040 ||
      end > trailer_at) {
    return std::unexpected(malformed);
  }
  Bytes payload(stored);
  if (auto r = input->read_at(offset + kRecordHeadSize, payload); !r) {
    return std::unexpected(r.error().kind == IoKind::UnexpectedEof ? missing : io(r.error()));
  }
  if (auto r = seal.open(groups, kind, raw, payload); !r) return r;

  // The index record of a writer of this format is compressed; its
  // frame says how long it is.
  const unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared > raw) {
    return std::unexpected(Error::damaged(reason::kNotDecompressed));
  }
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  std::uint64_t produced = 0;
  bool frame_done = false;
  const detail::IndexText more = [&](std::string& text, std::size_t want) -> Result<bool> {
    if (frame_done) return false;
    const std::size_t at = text.size();
    text.resize(at + std::max(want, kIndexPiece));
    ZSTD_outBuffer out{text.data() + at, text.size() - at, 0};
    while (out.pos < out.size) {
      const std::size_t left = ZSTD_decompressStream(decoder.dctx.get(), &out, &in);
      if (ZSTD_isError(left)) return std::unexpected(Error::damaged(reason::kNotDecompressed));
      if (left == 0) {
        frame_done = true;
        break;
      }
      // The input is used up but the frame is not done: it was cut short.
      if (in.pos == in.size && out.pos < out.size) {
        return std::unexpected(Error::damaged(reason::kNotDecompressed));
      }
    }
    text.resize(at + out.pos);
    produced += out.pos;
    if (produced > raw) return std::unexpected(Error::damaged(reason::kNotDecompressed));
    if (frame_done) {
      // One frame, the whole of the record, as long as its head says.
      if (in.pos != in.size) return std::unexpected(Error::damaged(reason::kNotDecompressed));
      if (produced != raw) return std::unexpected(Error::damaged(reason::kWrongSize));
    }
    return true;
  };
  ZSTD_DCtx_reset(decoder.dctx.get(), ZSTD_reset_session_only);

  // Entries are checked as they come, so that a file that claims more than
  // it may is refused before more is kept.
  const detail::IndexEntry take = [&](Entry&& e) -> Result<void> {
    if (store.size() >= kMaxEntries) {
      return std::unexpected(Error::damaged(reason::kTooManyEntries));
    }
    if (auto r = admit(e, true); !r) return r;
    if (seen) seen(e);
    if (keep && !store.spilled()) index.entries.push_back(std::move(e));
    return {};
  };
  auto read = detail::read_index(more, take, groups);
  if (!read) return std::unexpected(read.error());
  // Text after the index's end: read to the end of the frame, it must be
  // blanks only, which the reader has checked; a frame that has not ended
  // is checked here.
  if (!frame_done) {
    std::string rest;
    for (;;) {
      auto r = more(rest, kIndexPiece);
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      rest.clear();
    }
  }
  decoder.scratch = SecretBytes();
  if (auto r = store.seal(); !r) return std::unexpected(io(std::move(r.error())));
  std::vector<Entry> entries = std::move(index.entries);
  index = std::move(*read);
  index.entries = std::move(entries);
  if (index.v != 1 || index.records.size() != groups) {
    return std::unexpected(Error::damaged(reason::kIndex));
  }
  std::uint64_t previous = 0;
  for (std::uint64_t at : index.records) {
    if ((previous != 0 && at <= previous) || at < kHeaderSize || at >= index_offset) {
      return std::unexpected(Error::damaged(reason::kGroupPositions));
    }
    previous = at;
  }
  return check_names();
}

// No two entries with the same name (and version): their keys' digests
// sorted, any two alike.
Result<void> Reader::State::check_names() {
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return std::unexpected(Error::damaged(reason::kSameNameTwice));
  }
  names = {};
  return {};
}

// Checks the next entry against the rules and fills in its hash, holder
// and depth. A `Same` takes the depth of the entry it names and stands for
// the entry that holds the bytes, so no chain of links, however crafted,
// is followed more than once per delta.
Result<void> Reader::State::admit(const Entry& e, bool note_name) {
  const Error malformed = Error::damaged(reason::kEntryMalformed);
  auto pieces_ok = [&](const std::vector<Chunk>& list, bool in_delta, std::uint64_t& sum) {
    sum = 0;
    for (const Chunk& c : list) {
      if (c.f >= groups || (!in_delta && c.n == 0) || add_overflows(c.o, c.n) ||
          c.o + c.n > kMaxGroup || add_overflows(sum, c.n)) {
        return false;
      }
      sum += c.n;
    }
    return true;
  };

  const std::uint64_t i = store.size();
  if (!safe_rel(e.p)) return std::unexpected(Error::refused(reason::kUnsafeName));
  if (note_name) {
    std::string key = name_key(e.p);
    key.push_back('\0');
    if (e.rev) key += std::to_string(*e.rev);
    const Hash32 digest = kestrin::base::blake3(key);
    std::array<std::uint8_t, 16> short_digest{};
    std::copy_n(digest.bytes.begin(), short_digest.size(), short_digest.begin());
    names.push_back(short_digest);
  }

  detail::Facts f;
  f.holder = i;
  f.size = e.s;
  f.dir = e.dir;
  Hash32& hash = f.hash;
  if (e.dir) {
    if (!e.h.empty() || e.s != 0 || !std::holds_alternative<Empty>(e.src)) {
      return std::unexpected(malformed);
    }
  } else {
    auto parsed = Hash32::from_hex(e.h);
    if (!parsed) return std::unexpected(malformed);
    hash = *parsed;
    if (std::holds_alternative<Empty>(e.src)) {
      if (e.s != 0) return std::unexpected(malformed);
    } else if (const auto* c = std::get_if<Chunks>(&e.src)) {
      std::uint64_t sum = 0;
      if (!pieces_ok(c->c, false, sum) || sum != e.s) return std::unexpected(malformed);
    } else if (const auto* same = std::get_if<Same>(&e.src)) {
      if (same->of >= i) return std::unexpected(malformed);
      auto of = facts(same->of);
      if (!of) return std::unexpected(of.error());
      if (of->dir || of->hash != hash || of->size != e.s) return std::unexpected(malformed);
      f.holder = of->holder;
      f.chain = of->chain;
    } else {
      const auto& d = std::get<Delta>(e.src);
      if (d.base >= i) return std::unexpected(malformed);
      auto base = facts(d.base);
      if (!base) return std::unexpected(base.error());
      const unsigned next = base->depth + 1u;
      f.chain =
          static_cast<std::uint16_t>(std::min<unsigned>(base->chain + 1u, kMaxDecodeChain + 1u));
      std::uint64_t sum = 0;
      if (base->dir || base->size > kMaxGroup || e.s > kMaxGroup || next > kMaxDeltaDepth ||
          d.c.empty() || !pieces_ok(d.c, true, sum) || sum > kMaxGroup) {
        return std::unexpected(malformed);
      }
      f.depth = static_cast<std::uint8_t>(next);
      is_base[base->holder] = true;
    }
  }
  if (auto r = store.push(e, f); !r) return std::unexpected(io(std::move(r.error())));
  is_base.push_back(false);
  return {};
}

Result<detail::Facts> Reader::State::facts(std::uint64_t i) {
  auto f = store.facts(i);
  if (!f) return std::unexpected(io(std::move(f.error())));
  return *f;
}

Result<const Entry*> Reader::State::entry(std::uint64_t i, Entry& scratch) {
  if (!store.spilled()) return &index.entries[i];
  if (auto r = store.entry(i, scratch); !r) return std::unexpected(io(std::move(r.error())));
  return &scratch;
}

// ---- following a file being written ------------------------------------------------------

Reader Reader::following(std::unique_ptr<Input> input,
                         const std::array<std::uint8_t, kHeaderSize>& header,
                         std::optional<Key> key, std::uint64_t group_size,
                         std::uint64_t bytes_in_flight) {
  auto s = std::make_unique<State>(header, std::move(key));
  s->input = std::move(input);
  s->file_length = kHeaderSize;
  // Each group held counts its raw bytes and, while it is decoded, its
  // stored bytes; two at least, so that one is decoded while the other is
  // read.
  const std::uint64_t each = 2 * std::max<std::uint64_t>(group_size, 1);
  s->groups_in_flight =
      static_cast<std::size_t>(std::max<std::uint64_t>(2, bytes_in_flight / each));
  return Reader(std::move(s));
}

Result<void> Reader::follow(std::span<const std::uint64_t> records, std::span<const Entry> entries,
                            std::uint64_t written) {
  State& s = *s_;
  if (!s.decoder.dctx) return std::unexpected(Error::io_other("zstd: out of memory"));
  s.index.records.insert(s.index.records.end(), records.begin(), records.end());
  s.groups = s.index.records.size();
  s.file_length = written;
  s.index_offset = written;
  // A group read before is read again only from what is written now.
  s.cached_group.reset();
  // Reading back takes an entry's size, kind and pieces, and the facts
  // kept beside it: its name and hash stay with the writer, which holds
  // them already.
  for (const Entry& e : entries) {
    if (auto r = s.admit(e, false); !r) return r;
    s.index.entries.push_back(Entry{{}, e.dir, e.s, e.m, {}, e.rev, e.src});
  }
  return {};
}

// ---- producing contents ---------------------------------------------------------------------

Result<void> Reader::pieces(std::span<const Chunk> list, const ByteFn& fn) {
  State& s = *s_;
  for (const Chunk& c : list) {
    if (s.cached_group != c.f) {
      s.cached_group.reset();
      if (auto r = s.read_group(s.decoder, c.f, s.group); !r) return r;
      s.cached_group = c.f;
    }
    if (add_overflows(c.o, c.n)) return std::unexpected(Error::damaged(reason::kLength));
    if (c.o + c.n > s.group.size()) return std::unexpected(Error::damaged(reason::kPieceOutside));
    if (auto r = fn(ByteView(s.group.data() + c.o, c.n)); !r) return r;
  }
  return {};
}

Result<ByteView> Reader::State::base_content(std::uint64_t entry, Reader& reader) {
  if (cached_base != entry) {
    auto bytes = read_wiped(entry, reader);
    if (!bytes) return std::unexpected(bytes.error());
    base = std::move(*bytes);
    cached_base = entry;
  }
  return ByteView(base);
}

Result<void> Reader::read_to(std::uint64_t entry, Sink& out) {
  State& s = *s_;
  if (entry >= s.store.size()) return std::unexpected(Error::refused(reason::kEntryNumber));
  Entry scratch;
  auto found = s.entry(entry, scratch);
  if (!found) return std::unexpected(found.error());
  const Entry& e = **found;
  if (e.dir) return {};
  auto own = s.facts(entry);
  if (!own) return std::unexpected(own.error());

  Blake3 hasher;
  std::uint64_t count = 0;
  const ByteFn emit = [&](ByteView b) -> Result<void> {
    hasher.update(b);
    count += b.size();
    if (auto w = out.write(b); !w) return std::unexpected(io(std::move(w.error())));
    return {};
  };

  SecretBytes rebuilt;
  if (const auto* c = std::get_if<Chunks>(&e.src)) {
    if (auto r = pieces(c->c, emit); !r) return r;
  } else if (std::holds_alternative<Same>(e.src)) {
    const std::uint64_t holder = own->holder;
    if (e.s > kMaxGroup) {
      FnSink forward(emit);
      if (auto r = read_to(holder, forward); !r) return r;
    } else {
      auto bytes = s.read_wiped(holder, *this);
      if (!bytes) return std::unexpected(bytes.error());
      if (auto r = emit(*bytes); !r) return r;
    }
  } else if (std::holds_alternative<Delta>(e.src)) {
    if (auto r = s.rebuild(entry, *this, rebuilt); !r) return r;
    // Checked by `rebuild`; the bytes go out as they are.
    if (auto w = out.write(rebuilt); !w) return std::unexpected(io(std::move(w.error())));
    if (s.is_base[entry]) {
      s.base = std::move(rebuilt);
      s.cached_base = entry;
    }
    return {};
  }

  if (count != e.s || hasher.finalize() != own->hash) {
    return std::unexpected(Error::damaged(reason::kContentMismatch));
  }
  return {};
}

// A delta's base may be a `Same` of another delta, so the deltas to apply
// run through links as far as the format's depth rule allows, which does
// not count links. They are applied one after the other from the first
// base that is not a delta (or the base held from the last call), each
// result checked against its own size and BLAKE3 and then the base of the
// next: no recursion, and at most the base, the delta's pieces and the
// result in memory (each at most 64 MiB), however long the chain. A chain
// of more than kMaxDecodeChain deltas is not rebuilt.
Result<void> Reader::State::rebuild(std::uint64_t entry, Reader& reader, SecretBytes& out) {
  auto own = facts(entry);
  if (!own) return std::unexpected(own.error());
  if (own->chain > kMaxDecodeChain) return std::unexpected(Error::damaged(reason::kNotRebuilt));
  // The base named by a delta entry, taken to the entry holding its bytes.
  Entry scratch;
  auto base_of = [&](std::uint64_t i) -> Result<std::uint64_t> {
    auto e = this->entry(i, scratch);
    if (!e) return std::unexpected(e.error());
    auto f = facts(std::get<Delta>((*e)->src).base);
    if (!f) return std::unexpected(f.error());
    return f->holder;
  };
  auto is_delta = [&](std::uint64_t i) -> Result<bool> {
    auto e = this->entry(i, scratch);
    if (!e) return std::unexpected(e.error());
    return std::holds_alternative<Delta>((*e)->src);
  };
  std::vector<std::uint64_t> steps{entry};
  auto from = base_of(entry);
  if (!from) return std::unexpected(from.error());
  while (cached_base != *from) {
    auto delta = is_delta(*from);
    if (!delta) return std::unexpected(delta.error());
    if (!*delta) break;
    steps.push_back(*from);
    from = base_of(*from);
    if (!from) return std::unexpected(from.error());
  }
  auto first = base_content(*from, reader);
  if (!first) return std::unexpected(first.error());
  ByteView base = *first;
  SecretBytes held;
  SecretBytes delta;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    auto found = this->entry(*step, scratch);
    if (!found) return std::unexpected(found.error());
    const Entry& e = **found;
    auto f = facts(*step);
    if (!f) return std::unexpected(f.error());
    delta.clear();
    const ByteFn gather = [&](ByteView b) -> Result<void> {
      delta.insert(delta.end(), b.begin(), b.end());
      return {};
    };
    if (auto r = reader.pieces(std::get<Delta>(e.src).c, gather); !r) return r;
    out.resize(e.s);
    const std::size_t n =
        ZSTD_decompress_usingDict(decoder.dctx.get(), out.data(), out.size(), delta.data(),
                                  delta.size(), base.data(), base.size());
    if (ZSTD_isError(n)) return std::unexpected(Error::damaged(reason::kNotRebuilt));
    out.resize(n);
    if (n != e.s || kestrin::base::blake3(out) != f->hash) {
      return std::unexpected(Error::damaged(reason::kContentMismatch));
    }
    if (std::next(step) != steps.rend()) {
      std::swap(held, out);
      base = held;
    }
  }
  return {};
}

namespace {

// Collects what it is given in memory of a known size, taken at once, so
// that no shorter buffer is left behind unwiped as it grows.
template <class Buffer>
class FillSink final : public Sink {
 public:
  explicit FillSink(std::uint64_t size) { data_.reserve(static_cast<std::size_t>(size)); }
  std::expected<void, IoError> write(ByteView data) override {
    data_.insert(data_.end(), data.begin(), data.end());
    return {};
  }
  Buffer& data() { return data_; }

 private:
  Buffer data_;
};

}  // namespace

Result<Bytes> Reader::read_vec(std::uint64_t entry) {
  if (entry >= s_->store.size()) return std::unexpected(Error::refused(reason::kEntryNumber));
  auto own = s_->facts(entry);
  if (!own) return std::unexpected(own.error());
  const std::uint64_t size = own->size;
  if (size > kMaxGroup) return std::unexpected(Error::refused(reason::kTooLargeForMemory));
  FillSink<Bytes> sink(size);
  if (auto r = read_to(entry, sink); !r) {
    // The bytes are the caller's only once they have checked out.
    kestrin::base::wipe(sink.data().data(), sink.data().size());
    return std::unexpected(r.error());
  }
  return std::move(sink.data());
}

Result<SecretBytes> Reader::State::read_wiped(std::uint64_t entry, Reader& reader) {
  if (entry >= store.size()) return std::unexpected(Error::refused(reason::kEntryNumber));
  auto own = facts(entry);
  if (!own) return std::unexpected(own.error());
  const std::uint64_t size = own->size;
  if (size > kMaxGroup) return std::unexpected(Error::refused(reason::kTooLargeForMemory));
  FillSink<SecretBytes> sink(size);
  if (auto r = reader.read_to(entry, sink); !r) return std::unexpected(r.error());
  return std::move(sink.data());
}

// ---- many entries at once -------------------------------------------------------------------

namespace {

// Decoded data groups shared by the threads of one `read_many`, at most
// `limit` of them held or being decoded at a time, whatever the number of
// threads and jobs. A group is decoded by whichever thread asks first; it
// is pinned while a job reads a piece of it, and dropped when the last
// piece that needs it has been handed on. When every place is taken, a
// group no job is reading gives up its place (it is decoded again if a
// later job needs it), and otherwise the asking thread waits for a job to
// finish its piece. Decoding ahead only takes a free place.
class SharedGroups {
 public:
  using Decode = std::function<Result<void>(std::uint32_t, SecretBytes&)>;

  SharedGroups(std::vector<std::shared_ptr<SecretBytes>> spare, std::size_t limit)
      : spare_(std::move(spare)), limit_(std::max<std::size_t>(1, limit)) {
    if (spare_.size() > limit_) spare_.resize(limit_);
  }
  // The buffers no group holds any more.
  std::vector<std::shared_ptr<SecretBytes>> take_spare() { return std::move(spare_); }

  void expect(std::uint32_t f) { ++slots_[f].users; }

  // Decodes a group ahead of the jobs that need it when a place is free.
  void prefetch(std::uint32_t f, const Decode& decode) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[f];
    if (slot.state != State::Absent || slot.users == 0 || held_ >= limit_) return;
    load(lock, f, slot, decode);
  }

  // The decoded group, pinned until `release`; decodes it on this thread
  // unless another thread already does.
  Result<std::shared_ptr<const SecretBytes>> get(std::uint32_t f, const Decode& decode) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[f];
    for (;;) {
      if (slot.state == State::Ready) {
        ++slot.pins;
        return std::shared_ptr<const SecretBytes>(slot.bytes);
      }
      if (slot.state == State::Failed) return std::unexpected(*slot.error);
      if (slot.state == State::Absent && (held_ < limit_ || evict_one())) {
        load(lock, f, slot, decode);
        continue;
      }
      changed_.wait(lock);
    }
  }

  // One piece that needed the group is done with it (also when `get`
  // failed: then it was not pinned).
  void release(std::uint32_t f, bool pinned) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[f];
    if (pinned && slot.pins > 0) --slot.pins;
    if (slot.users > 0 && --slot.users == 0 && slot.state == State::Ready) drop(slot);
    changed_.notify_all();
  }

  // Room for the stored bytes of a record while it is decoded: at most
  // one buffer per group being decoded.
  SecretBytes take_scratch() {
    std::lock_guard lock(mutex_);
    if (scratch_.empty()) return SecretBytes();
    SecretBytes b = std::move(scratch_.back());
    scratch_.pop_back();
    return b;
  }
  void give_scratch(SecretBytes b) {
    std::lock_guard lock(mutex_);
    scratch_.push_back(std::move(b));
  }

 private:
  enum class State : std::uint8_t { Absent, Loading, Ready, Failed };
  struct Slot {
    State state = State::Absent;
    std::uint32_t users = 0;
    std::uint32_t pins = 0;
    std::shared_ptr<SecretBytes> bytes;
    std::optional<Error> error;
  };

  // Decodes the group into a spare buffer (or a new one), without the lock.
  void load(std::unique_lock<std::mutex>& lock, std::uint32_t f, Slot& slot, const Decode& decode) {
    slot.state = State::Loading;
    ++held_;
    std::shared_ptr<SecretBytes> bytes;
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    } else {
      bytes = std::make_shared<SecretBytes>();
    }
    lock.unlock();
    Result<void> r;
    try {
      r = decode(f, *bytes);
    } catch (const std::bad_alloc&) {
      r = std::unexpected(Error::io_other("out of memory"));
    }
    lock.lock();
    if (r) {
      slot.bytes = std::move(bytes);
      slot.state = State::Ready;
    } else {
      slot.error = r.error();
      slot.state = State::Failed;
      --held_;
    }
    changed_.notify_all();
  }

  // The group's buffer goes back for the next group (no new pages to
  // fault in and clear), as long as no job still reads it.
  void drop(Slot& slot) {
    if (slot.bytes.use_count() == 1 && spare_.size() < limit_) spare_.push_back(slot.bytes);
    slot.bytes.reset();
    slot.state = State::Absent;
    --held_;
  }

  // Frees the place of a decoded group that no job is reading.
  bool evict_one() {
    for (auto& [f, slot] : slots_) {
      if (slot.state == State::Ready && slot.pins == 0) {
        drop(slot);
        return true;
      }
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::uint32_t, Slot> slots_;
  std::vector<std::shared_ptr<SecretBytes>> spare_;
  std::vector<SecretBytes> scratch_;
  std::size_t limit_;
  std::size_t held_ = 0;  // groups held or being decoded
};

// Decoded groups held at a time by `read_many`: what they may take
// together, each counted at the largest size a group may have (its raw
// bytes, plus its stored bytes while it is decoded).
constexpr std::uint64_t kGroupBytesInFlight = std::uint64_t{384} << 20;
constexpr std::size_t kGroupsInFlight =
    static_cast<std::size_t>(kGroupBytesInFlight / (2 * kMaxGroup));

}  // namespace

std::vector<Result<void>> Reader::read_many(std::span<Job> jobs, unsigned threads) {
  State& s = *s_;
  std::vector<Result<void>> results(jobs.size());
  const std::uint64_t count = s.store.size();

  // The pieces each job reads: a file's own pieces, or for a `Same` entry
  // those of the entry that holds the bytes. Deltas are left to `read_to`.
  // Entries kept elsewhere than in memory are read here, before the
  // threads start: their pieces are held for the jobs in `owned`.
  std::vector<const std::vector<Chunk>*> lists(jobs.size(), nullptr);
  std::vector<detail::Facts> facts(jobs.size());
  std::vector<std::vector<Chunk>> owned(s.store.spilled() ? jobs.size() : 0);
  std::vector<bool> parallel(jobs.size(), false);
  static const std::vector<Chunk> kNone;
  Entry scratch;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const std::uint64_t entry = jobs[k].entry;
    if (entry >= count) {
      results[k] = std::unexpected(Error::refused(reason::kEntryNumber));
      continue;
    }
    auto own = s.facts(entry);
    if (!own) {
      results[k] = std::unexpected(own.error());
      continue;
    }
    facts[k] = *own;
    auto found = s.entry(own->holder, scratch);
    if (!found) {
      results[k] = std::unexpected(found.error());
      continue;
    }
    const Entry& holder = **found;
    if (holder.dir || std::holds_alternative<Empty>(holder.src)) {
      lists[k] = &kNone;
    } else if (const auto* c = std::get_if<Chunks>(&holder.src)) {
      if (s.store.spilled()) {
        owned[k] = c->c;
        lists[k] = &owned[k];
      } else {
        lists[k] = &c->c;
      }
    } else {
      continue;
    }
    parallel[k] = true;
  }

  // Work in order: each group's decoding is queued just before the first
  // job that needs it, so groups are decoded ahead, side by side, while
  // earlier jobs still run, as far as the groups held allow.
  const std::size_t in_flight =
      s.groups_in_flight == 0 ? kGroupsInFlight : std::min(s.groups_in_flight, kGroupsInFlight);
  SharedGroups groups(std::move(s.idle_groups), std::max<std::size_t>(2, in_flight));
  struct Item {
    bool decode = false;
    std::uint64_t n = 0;
  };
  std::vector<Item> items;
  items.reserve(jobs.size() + s.groups);
  std::unordered_set<std::uint32_t> queued;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!parallel[k]) continue;
    for (const Chunk& c : *lists[k]) {
      groups.expect(c.f);
      if (queued.insert(c.f).second) items.push_back(Item{true, c.f});
    }
    items.push_back(Item{false, k});
  }

  // A thread's decoder borrows room for stored bytes only while it decodes.
  auto decode_with = [&](Decoder& d) -> SharedGroups::Decode {
    return [&s, &d, &groups](std::uint32_t f, SecretBytes& out) {
      d.scratch = groups.take_scratch();
      auto r = s.read_group(d, f, out);
      groups.give_scratch(std::move(d.scratch));
      d.scratch = SecretBytes();
      return r;
    };
  };

  auto run_job = [&](Decoder& d, std::size_t k) -> Result<void> {
    const Job& job = jobs[k];
    const detail::Facts& e = facts[k];
    if (e.dir) return {};
    const SharedGroups::Decode decode = decode_with(d);
    Blake3 hasher;
    std::uint64_t total = 0;
    Result<void> outcome;
    // Every piece is released, also after a failure, so that the groups
    // are freed for the jobs still running.
    for (const Chunk& c : *lists[k]) {
      bool pinned = false;
      if (outcome) {
        auto group = groups.get(c.f, decode);
        if (!group) {
          outcome = std::unexpected(group.error());
        } else {
          pinned = true;
          if (add_overflows(c.o, c.n)) {
            outcome = std::unexpected(Error::damaged(reason::kLength));
          } else if (c.o + c.n > (*group)->size()) {
            outcome = std::unexpected(Error::damaged(reason::kPieceOutside));
          } else {
            const ByteView piece((*group)->data() + c.o, c.n);
            hasher.update(piece);
            total += piece.size();
            if (auto w = job.sink->write(piece); !w) outcome = std::unexpected(io(w.error()));
          }
        }
      }
      groups.release(c.f, pinned);
    }
    if (!outcome) return outcome;
    if (total != e.size || hasher.finalize() != e.hash) {
      return std::unexpected(Error::damaged(reason::kContentMismatch));
    }
    if (job.then) return job.then();
    return {};
  };

  std::atomic<std::size_t> next{0};
  const unsigned n = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(items.size())));
  std::vector<Decoder> decoders = std::move(s.idle_decoders);
  decoders.resize(std::max<std::size_t>(decoders.size(), n));
  std::atomic<std::size_t> next_decoder{0};
  auto work = [&] {
    Decoder& d = decoders[next_decoder.fetch_add(1)];
    const SharedGroups::Decode decode = decode_with(d);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= items.size()) return;
      const Item& item = items[i];
      if (item.decode) {
        // A failure is kept with the group and reaches the jobs that need it.
        groups.prefetch(static_cast<std::uint32_t>(item.n), decode);
      } else {
        results[item.n] = run_job(d, item.n);
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < n; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers: this thread does the rest
      }
    }
    work();
  }
  s.idle_decoders = std::move(decoders);
  s.idle_groups = groups.take_spare();

  // Deltas, and entries naming them, one after the other on this thread:
  // a chain of versions read in order rebuilds each version once.
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (parallel[k] || !results[k]) continue;
    results[k] = read_to(jobs[k].entry, *jobs[k].sink);
    if (results[k] && jobs[k].then) results[k] = jobs[k].then();
  }
  return results;
}

// ---- extraction -----------------------------------------------------------------------------

Result<fs::path> Reader::extract(std::uint64_t entry, const fs::path& dest, bool overwrite) {
  if (entry >= s_->store.size()) return std::unexpected(Error::refused(reason::kEntryNumber));
  Entry scratch;
  auto found = s_->entry(entry, scratch);
  if (!found) return std::unexpected(found.error());
  const Entry& e = **found;
  const fs::path target = full(dest, e.p);
  std::error_code ec;
  if (e.dir) {
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(Error::io(IoError::from_errno(ec.value())));
    return target;
  }
  const fs::path parent = target.parent_path();
  if (parent.empty()) return std::unexpected(Error::refused(reason::kNoFolder));
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(Error::io(IoError::from_errno(ec.value())));
  struct stat st {};
  if (!overwrite && ::lstat(target.c_str(), &st) == 0) {
    return std::unexpected(
        Error::io(IoError::custom(IoKind::AlreadyExists, std::string(kAlreadyThere))));
  }

  auto temp = create_temp(parent, ".kspack-");
  if (!temp) return std::unexpected(io(std::move(temp.error())));
  {
    FdSink sink(temp->fd(), kExtractBuffer);
    if (auto r = read_to(entry, sink); !r) return std::unexpected(r.error());
    if (auto w = sink.flush(); !w) return std::unexpected(io(std::move(w.error())));
  }
  if (e.m >= 0) {
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(e.m / 1'000'000'000), static_cast<long>(e.m % 1'000'000'000)}};
    (void)::futimens(temp->fd(), times);
  }
  if (auto r = kestrin::base::sync_fd(temp->fd()); !r)
    return std::unexpected(io(std::move(r.error())));
  temp->close();
  if (overwrite) {
    if (::rename(temp->path().c_str(), target.c_str()) != 0) {
      return std::unexpected(io(IoError::last()));
    }
    temp->keep();
  } else {
    // Nothing that appeared since the check above is overwritten.
    if (auto r = kestrin::base::publish_no_replace(temp->path(), target); !r) {
      if (r.error().kind == IoKind::AlreadyExists) {
        return std::unexpected(
            Error::io(IoError::custom(IoKind::AlreadyExists, std::string(kAlreadyThere))));
      }
      return std::unexpected(io(std::move(r.error())));
    }
    temp->keep();
  }
  return target;
}

}  // namespace kestrin_pack
