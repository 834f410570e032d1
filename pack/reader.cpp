// The export file reader: opens and checks a file without trusting any of
// it, then produces entries on demand, each checked against its size and
// BLAKE3, into a sink, into memory or as a file under a folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <unordered_set>

#include "pack/detail.h"
#include "pack/pack.h"

namespace kestrin_pack {

using kestrin::base::Blake3;
using kestrin::base::Hash32;
using kestrin::base::IoKind;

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

}  // namespace

struct Reader::State {
  Index index;
  std::unique_ptr<Input> input;
  Seal seal;
  std::uint64_t file_length = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t groups = 0;

  // Per entry: its BLAKE3, the entry that holds its bytes (itself unless it
  // is a `Same`), its delta depth, and whether a delta names it as base.
  std::vector<Hash32> hashes;
  std::vector<std::uint64_t> holders;
  std::vector<std::uint8_t> depths;
  std::vector<bool> is_base;

  // The data group read last, decoded.
  std::optional<std::uint64_t> cached_group;
  Bytes group;
  // The content of the delta base produced last: a chain of versions read
  // in order rebuilds each version once.
  std::optional<std::uint64_t> cached_base;
  Bytes base;
  Bytes scratch;
  detail::DCtxPtr dctx;

  State(const std::array<std::uint8_t, kHeaderSize>& header, std::optional<Key> key)
      : seal(header, std::move(key)) {}

  Result<void> read_record(std::uint64_t offset, std::uint64_t number, bool index_record,
                           std::uint64_t raw_limit, std::optional<std::uint64_t> end_limit,
                           Bytes& out);
  Result<void> check_entries();
  Result<ByteView> base_content(std::uint64_t entry, Reader& reader);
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

Result<void> Reader::State::read_record(std::uint64_t offset, std::uint64_t number,
                                        bool index_record, std::uint64_t raw_limit,
                                        std::optional<std::uint64_t> end_limit, Bytes& out) {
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

  Bytes& payload = kind == kKindStored ? out : scratch;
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
      ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), payload.data(), payload.size());
  if (ZSTD_isError(n)) return std::unexpected(Error::damaged(reason::kNotDecompressed));
  if (n != raw) return std::unexpected(Error::damaged(reason::kWrongSize));
  return {};
}

// ---- opening ------------------------------------------------------------------------------

Result<Reader> Reader::open_file(const fs::path& path, std::optional<std::string_view> password) {
  auto input = FdInput::open(path);
  if (!input) return std::unexpected(io(std::move(input.error())));
  return open(std::move(*input), password);
}

Result<Reader> Reader::open(std::unique_ptr<Input> input,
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
  s->dctx.reset(ZSTD_createDCtx());
  if (!s->dctx) return std::unexpected(Error::io_other("zstd: out of memory"));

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

  Bytes text;
  if (auto r = s->read_record(s->index_offset, s->groups, true, kMaxIndex, trailer_at, text); !r) {
    return std::unexpected(r.error());
  }
  s->scratch = Bytes();
  auto index = parse_index(kestrin::base::as_text(text));
  text = Bytes();
  if (!index || index->v != 1 || index->records.size() != s->groups) {
    return std::unexpected(Error::damaged(reason::kIndex));
  }
  s->index = std::move(*index);

  std::uint64_t previous = 0;
  for (std::uint64_t offset : s->index.records) {
    if ((previous != 0 && offset <= previous) || offset < kHeaderSize ||
        offset >= s->index_offset) {
      return std::unexpected(Error::damaged(reason::kGroupPositions));
    }
    previous = offset;
  }
  if (s->index.entries.size() > kMaxEntries) {
    return std::unexpected(Error::damaged(reason::kTooManyEntries));
  }
  if (auto r = s->check_entries(); !r) return std::unexpected(r.error());
  return Reader(std::move(s));
}

// The rules every entry obeys, in entry order. A `Same` takes the depth of
// the entry it names and stands for the entry that holds the bytes, so no
// chain of links, however crafted, is followed more than once per delta.
Result<void> Reader::State::check_entries() {
  const std::size_t count = index.entries.size();
  hashes.assign(count, Hash32{});
  holders.assign(count, 0);
  depths.assign(count, 0);
  is_base.assign(count, false);
  std::unordered_set<std::string> names;
  names.reserve(count);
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

  for (std::size_t i = 0; i < count; ++i) {
    const Entry& e = index.entries[i];
    if (!safe_rel(e.p)) return std::unexpected(Error::refused(reason::kUnsafeName));
    std::string key = name_key(e.p);
    key.push_back('\0');
    if (e.rev) key += std::to_string(*e.rev);
    if (!names.insert(std::move(key)).second) {
      return std::unexpected(Error::damaged(reason::kSameNameTwice));
    }

    holders[i] = i;
    if (e.dir) {
      if (!e.h.empty() || e.s != 0 || !std::holds_alternative<Empty>(e.src)) {
        return std::unexpected(malformed);
      }
      continue;
    }
    auto hash = Hash32::from_hex(e.h);
    if (!hash) return std::unexpected(malformed);
    hashes[i] = *hash;

    if (std::holds_alternative<Empty>(e.src)) {
      if (e.s != 0) return std::unexpected(malformed);
    } else if (const auto* c = std::get_if<Chunks>(&e.src)) {
      std::uint64_t sum = 0;
      if (!pieces_ok(c->c, false, sum) || sum != e.s) return std::unexpected(malformed);
    } else if (const auto* same = std::get_if<Same>(&e.src)) {
      if (same->of >= i) return std::unexpected(malformed);
      const Entry& target = index.entries[same->of];
      if (target.dir || hashes[same->of] != *hash || target.s != e.s) {
        return std::unexpected(malformed);
      }
      holders[i] = holders[same->of];
      depths[i] = depths[same->of];
    } else {
      const auto& d = std::get<Delta>(e.src);
      if (d.base >= i) return std::unexpected(malformed);
      const Entry& base = index.entries[d.base];
      const unsigned depth = depths[d.base] + 1u;
      std::uint64_t sum = 0;
      if (base.dir || base.s > kMaxGroup || e.s > kMaxGroup || depth > kMaxDeltaDepth ||
          d.c.empty() || !pieces_ok(d.c, true, sum) || sum > kMaxGroup) {
        return std::unexpected(malformed);
      }
      depths[i] = static_cast<std::uint8_t>(depth);
      is_base[holders[d.base]] = true;
    }
  }
  return {};
}

// ---- producing contents ---------------------------------------------------------------------

Result<void> Reader::pieces(std::span<const Chunk> list, const ByteFn& fn) {
  State& s = *s_;
  for (const Chunk& c : list) {
    if (s.cached_group != c.f) {
      if (c.f >= s.groups) return std::unexpected(Error::damaged(reason::kGroupNumber));
      s.cached_group.reset();
      const std::optional<std::uint64_t> end =
          c.f + 1 < s.groups ? std::optional(s.index.records[c.f + 1]) : std::nullopt;
      if (auto r = s.read_record(s.index.records[c.f], c.f, false, kMaxGroup, end, s.group); !r) {
        return r;
      }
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
    auto bytes = reader.read_vec(entry);
    if (!bytes) return std::unexpected(bytes.error());
    base = std::move(*bytes);
    cached_base = entry;
  }
  return ByteView(base);
}

Result<void> Reader::read_to(std::uint64_t entry, Sink& out) {
  State& s = *s_;
  if (entry >= s.index.entries.size()) return std::unexpected(Error::refused(reason::kEntryNumber));
  const Entry& e = s.index.entries[entry];
  if (e.dir) return {};

  Blake3 hasher;
  std::uint64_t count = 0;
  const ByteFn emit = [&](ByteView b) -> Result<void> {
    hasher.update(b);
    count += b.size();
    if (auto w = out.write(b); !w) return std::unexpected(io(std::move(w.error())));
    return {};
  };

  Bytes rebuilt;
  if (const auto* c = std::get_if<Chunks>(&e.src)) {
    if (auto r = pieces(c->c, emit); !r) return r;
  } else if (std::holds_alternative<Same>(e.src)) {
    const std::uint64_t holder = s.holders[entry];
    if (s.index.entries[holder].s > kMaxGroup) {
      FnSink forward(emit);
      if (auto r = read_to(holder, forward); !r) return r;
    } else {
      auto bytes = read_vec(holder);
      if (!bytes) return std::unexpected(bytes.error());
      if (auto r = emit(*bytes); !r) return r;
    }
  } else if (const auto* d = std::get_if<Delta>(&e.src)) {
    auto base = s.base_content(s.holders[d->base], *this);
    if (!base) return std::unexpected(base.error());
    Bytes delta;
    const ByteFn gather = [&](ByteView b) -> Result<void> {
      delta.insert(delta.end(), b.begin(), b.end());
      return {};
    };
    if (auto r = pieces(d->c, gather); !r) return r;
    rebuilt.resize(e.s);
    const std::size_t n =
        ZSTD_decompress_usingDict(s.dctx.get(), rebuilt.data(), rebuilt.size(), delta.data(),
                                  delta.size(), base->data(), base->size());
    if (ZSTD_isError(n)) return std::unexpected(Error::damaged(reason::kNotRebuilt));
    rebuilt.resize(n);
    if (auto r = emit(rebuilt); !r) return r;
  }

  if (count != e.s || hasher.finalize() != s.hashes[entry]) {
    return std::unexpected(Error::damaged(reason::kContentMismatch));
  }
  if (std::holds_alternative<Delta>(e.src) && s.is_base[entry]) {
    s.base = std::move(rebuilt);
    s.cached_base = entry;
  }
  return {};
}

Result<Bytes> Reader::read_vec(std::uint64_t entry) {
  if (entry >= s_->index.entries.size()) {
    return std::unexpected(Error::refused(reason::kEntryNumber));
  }
  const std::uint64_t size = s_->index.entries[entry].s;
  if (size > kMaxGroup) return std::unexpected(Error::refused(reason::kTooLargeForMemory));
  VectorSink sink;
  sink.data().reserve(size);
  if (auto r = read_to(entry, sink); !r) return std::unexpected(r.error());
  return std::move(sink.data());
}

// ---- extraction -----------------------------------------------------------------------------

Result<fs::path> Reader::extract(std::uint64_t entry, const fs::path& dest, bool overwrite) {
  if (entry >= s_->index.entries.size()) {
    return std::unexpected(Error::refused(reason::kEntryNumber));
  }
  const Entry& e = s_->index.entries[entry];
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
