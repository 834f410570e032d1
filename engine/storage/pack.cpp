/*
 * Packs many small objects into one file whose key carries the BLAKE3 hash of its content, and
 * reads single entries back out. On the way in, the entries are checked against their ids,
 * encoded, written under a temporary name, published under the key and then hashed again from the
 * store. On the way out, a pack is checked against its key and each of its entries against its id
 * before any entry's bytes are handed on. A cache active on the current thread can hold packs that
 * passed these checks, so that later lookups skip the load.
 */
#include "engine/storage/pack.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "base/pool.h"

namespace kestrin::pack {

namespace {

using error::Error;
using error::Result;

constexpr std::string_view kMagic = "KSPK";
constexpr std::uint8_t kVersion = 1;
// The closing slash matters to `list`: the backend matches prefixes as plain text, so without it a
// key such as "packs2/x" would match too.
constexpr std::string_view kPacks = "packs/";

Error malformed() { return Error::damaged("pack is malformed"); }

// Whether each of `count` byte runs (`bytes(i)`) hashes to its id
// (`id(i)`): checked side by side on the work pool. Answers the first run
// in order that does not, or `count` when all do.
template <class Bytes, class Id>
std::size_t first_mismatch(std::size_t count, Bytes&& bytes, Id&& id) {
  std::atomic<std::size_t> first{count};
  base::WorkPool& pool = base::WorkPool::shared();
  pool.run(count, pool.workers() + 1, [&](std::size_t i) {
    // A run at or after the lowest mismatch known so far cannot change the answer, so it is not
    // hashed.
    if (i >= first.load(std::memory_order_relaxed)) return;
    if (store::ObjectId::of(bytes(i)) == id(i)) return;
    std::size_t seen = first.load(std::memory_order_relaxed);
    // Lowers `first` and never raises it. A failed exchange reloads `seen`, so the loop ends once
    // another thread has stored an index at or below `i`. With mismatches at 2 and 5, the result
    // is 2 whichever is found first.
    while (i < seen && !first.compare_exchange_weak(seen, i)) {
    }
  });
  return first.load();
}

base::Hash32 hash_of(base::ByteView bytes) {
  return base::blake3_wide(bytes, base::WorkPool::shared());
}

// The checks of `read`, hashing the file as it is read instead of holding it.
Result<void> verify(const store::ObjectStore& store, std::string_view key) {
  auto parsed = parse_key(key);
  if (!parsed) return std::unexpected(Error::damaged("not a pack key"));
  auto digest = store.read_back_key(std::string(key), parsed->second);
  if (!digest) return std::unexpected(digest.error());
  if (!*digest) return std::unexpected(Error::object_missing(parsed->second.hex()));
  if ((*digest)->hash != parsed->second) {
    return std::unexpected(Error::damaged("pack bytes do not match their key"));
  }
  return {};
}

}  // namespace

// The key follows from the generation and the encoded bytes alone, so writing the same entries in
// the same order again in one generation arrives at the same key.
std::string pack_key_from(std::uint64_t generation, const base::Hash32& hash) {
  return std::string(kPacks) + store::generation_text(generation) + "/" + hash.hex() + ".p";
}

std::optional<std::pair<std::uint64_t, base::Hash32>> parse_key(std::string_view key) {
  auto parsed = store::parse_generation_key(key, kPacks, ".p");
  if (!parsed) return std::nullopt;
  return std::pair{parsed->first, base::Hash32{parsed->second.bytes}};
}

Result<Encoded> encode(std::span<const PackEntry> entries) {
  // The entry count is stored in 32 bits.
  if (entries.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error::TooLarge);
  }
  std::size_t total = kHeaderSize;
  for (const PackEntry& e : entries) {
    std::size_t add = kEntryHeaderSize + e.bytes.size();
    // Unsigned addition wraps, which shows as a sum smaller than one of its parts. The second test
    // compares against the room left, so that `total + add` is never computed when it would wrap.
    if (add < e.bytes.size() || total > std::numeric_limits<std::size_t>::max() - add) {
      return std::unexpected(Error::TooLarge);
    }
    total += add;
  }
  Encoded out;
  out.bytes.reserve(total);
  out.offsets.reserve(entries.size());
  base::append(out.bytes, kMagic);
  out.bytes.push_back(kVersion);
  base::append_le32(out.bytes, static_cast<std::uint32_t>(entries.size()));
  for (const PackEntry& e : entries) {
    // An offset points at the entry's header, not at its bytes. The pack header written above
    // takes 4 + 1 + 4 = 9 bytes and an entry header 32 + 8 + 8 + 8 = 56, so entries of 10 and 20
    // bytes start at 9 and 75, and the pack ends at 151.
    out.offsets.push_back(out.bytes.size());
    base::append(out.bytes, e.object_id.bytes);
    base::append_le64(out.bytes, static_cast<std::uint64_t>(e.node_id));
    base::append_le64(out.bytes, static_cast<std::uint64_t>(e.seq));
    base::append_le64(out.bytes, e.bytes.size());
    base::append(out.bytes, e.bytes);
  }
  return out;
}

// Checks the ids before encoding, as the pack's own hash would only prove that wrong bytes were
// stored faithfully. The result owns the temporary file: dropping it without `publish` removes
// that file.
Result<Staged> stage(const store::ObjectStore& store, std::uint64_t generation,
                     std::span<const PackEntry> entries) {
  const std::size_t bad = first_mismatch(
      entries.size(), [&](std::size_t i) { return entries[i].bytes; },
      [&](std::size_t i) { return entries[i].object_id; });
  if (bad != entries.size()) {
    return std::unexpected(Error::damaged("pack entry bytes do not match their id"));
  }
  auto encoded = encode(entries);
  if (!encoded) return std::unexpected(encoded.error());
  Staged out;
  out.key = pack_key_from(generation, hash_of(encoded->bytes));
  const fsbackend::FsBackend::NewFile file{out.key, encoded->bytes};
  auto written = store.backend().write_unpublished(std::span(&file, 1));
  if (!written) return std::unexpected(written.error());
  out.file = std::move(*written);
  // The file read back is the encoded pack: its entries are the ones given,
  // where they were encoded.
  out.layout.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out.layout.push_back(Entry{entries[i].object_id, encoded->offsets[i], entries[i].node_id,
                               entries[i].seq, entries[i].bytes.size()});
  }
  return out;
}

// Success of `publish_all` is not enough, as it also covers a key that was already taken by a file
// this call did not write. When the read-back fails, the file stays under its key.
Result<Written> publish(const store::ObjectStore& store, Staged staged) {
  // Created now or found present: either way the key names this content,
  // and the read-back proves it.
  if (auto w = store.backend().publish_all(staged.file); !w) return std::unexpected(w.error());
  if (auto back = verify(store, staged.key); !back) return std::unexpected(back.error());
  return Written{std::move(staged.key), std::move(staged.layout)};
}

Result<Written> write(const store::ObjectStore& store, std::uint64_t generation,
                      std::span<const PackEntry> entries) {
  auto staged = stage(store, generation, entries);
  if (!staged) return std::unexpected(staged.error());
  return publish(store, std::move(*staged));
}

Result<base::Bytes> read(const store::ObjectStore& store, std::string_view key) {
  auto parsed = parse_key(key);
  if (!parsed) return std::unexpected(Error::damaged("not a pack key"));
  auto bytes = store.backend().read(key);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(Error::object_missing(parsed->second.hex()));
  if (hash_of(**bytes) != parsed->second) {
    return std::unexpected(Error::damaged("pack bytes do not match their key"));
  }
  // The bytes sit inside an optional inside a result, so without the explicit move the whole pack
  // would be copied.
  return std::move(**bytes);
}

Result<std::vector<Entry>> entries(base::ByteView pack) {
  // The size is tested first, because the magic, the version and the count below are read straight
  // from the header.
  if (pack.size() < kHeaderSize || base::as_text(pack.first(4)) != kMagic || pack[4] != kVersion) {
    return std::unexpected(malformed());
  }
  const std::uint32_t count = base::load_le32(pack.data() + 5);
  std::vector<Entry> out;
  // A false count must not make us reserve more than the file can hold.
  out.reserve(std::min<std::size_t>(count, pack.size() / kEntryHeaderSize));
  // The layout is walked first and the entries hashed side by side after;
  // the answer is the first defect in file order, as a walk that hashes
  // each entry as it passes would find it.
  std::size_t pos = kHeaderSize;
  // A layout that breaks off is not reported at once: the entries before the break are hashed
  // first, and a mismatch among them is the error returned.
  bool whole = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    // `pos` never passes the end of the pack, so this subtraction cannot wrap.
    if (pack.size() - pos < kEntryHeaderSize) {
      whole = false;
      break;
    }
    const std::uint8_t* h = pack.data() + pos;
    Entry e;
    std::memcpy(e.object_id.bytes.data(), h, 32);
    e.offset = pos;
    e.node_id = static_cast<std::int64_t>(base::load_le64(h + 32));
    e.seq = static_cast<std::int64_t>(base::load_le64(h + 40));
    e.len = base::load_le64(h + 48);
    const std::size_t body = pos + kEntryHeaderSize;
    // Compared with the bytes left instead of added to `body`, since a length near the 64-bit
    // limit would wrap the sum and seem to fit.
    if (e.len > pack.size() - body) {
      whole = false;
      break;
    }
    out.push_back(e);
    pos = body + e.len;
  }
  const std::size_t bad = first_mismatch(
      out.size(),
      [&](std::size_t i) { return pack.subspan(out[i].offset + kEntryHeaderSize, out[i].len); },
      [&](std::size_t i) { return out[i].object_id; });
  if (bad != out.size()) {
    return std::unexpected(Error::damaged("pack entry bytes do not match their id"));
  }
  // Bytes left over after the last counted entry are refused as well. An empty pack, with count 0
  // and nothing after the header, is accepted.
  if (!whole || pos != pack.size()) return std::unexpected(malformed());
  return out;
}

struct ReadCache::Pack {
  base::Bytes bytes;
  std::vector<Entry> entries;  // by offset, every one checked against its id
};

namespace {

// One per thread, so a cache serves only reads on the thread that constructed it, and its members
// need no lock there.
thread_local ReadCache* active_cache = nullptr;

Result<std::shared_ptr<const ReadCache::Pack>> load(const store::ObjectStore& store,
                                                    std::string_view key) {
  auto bytes = read(store, key);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = entries(*bytes);
  if (!parsed) return std::unexpected(parsed.error());
  return std::make_shared<const ReadCache::Pack>(
      ReadCache::Pack{std::move(*bytes), std::move(*parsed)});
}

// Whether the pack's file is there now; anything unsure counts as gone, so
// the caller reads it afresh and reports what it finds.
bool still_there(const store::ObjectStore& store, std::string_view key) {
  // A range of length 0 opens the file without reading content; the answer is none only when the
  // file does not exist.
  auto probe = store.backend().read_range(key, 0, 0);
  return probe && probe->has_value();
}

}  // namespace

// Caches nest like a stack: the newest one serves the reads, and its destructor makes the outer
// one active again. They must therefore be destroyed on the same thread, in reverse order of
// construction.
ReadCache::ReadCache(std::size_t max_bytes) : max_bytes_(max_bytes), outer_(active_cache) {
  active_cache = this;
}

ReadCache::~ReadCache() { active_cache = outer_; }

void ReadCache::clear() {
  packs_.clear();
  // `bytes_` is the sum of the sizes of the packs held, so the two change together.
  bytes_ = 0;
}

Result<base::Bytes> read_entry(const store::ObjectStore& store, std::string_view key,
                               std::uint64_t offset, const store::ObjectId& expected,
                               std::optional<Owner> owner) {
  ReadCache* cache = active_cache;
  std::shared_ptr<const ReadCache::Pack> pack;
  std::string name;  // the pack's file, which also tells vaults apart
  if (cache != nullptr) {
    // When the key maps to no path, `name` stays empty, which keeps the pack out of the cache both
    // here and after loading.
    if (auto path = store.backend().path_of(key)) name = path->string();
    auto& packs = cache->packs_;
    auto hit = std::find_if(packs.begin(), packs.end(),
                            [&](const auto& p) { return !name.empty() && p.first == name; });
    if (hit != packs.end()) {
      auto found = std::move(hit->second);
      packs.erase(hit);
      if (still_there(store, key)) {
        pack = found;
        // Putting a used pack back at the end keeps the list ordered from least to most recently
        // used. Its size was never taken off `bytes_`, so the sum still holds.
        packs.emplace_back(std::move(name), std::move(found));
      } else {
        // The entry is already erased, so only its size remains to be taken off. `name` is still
        // intact here for caching the freshly loaded pack.
        cache->bytes_ -= found->bytes.size();
      }
    }
  }
  if (!pack) {
    auto loaded = load(store, key);
    if (!loaded) return std::unexpected(loaded.error());
    pack = std::move(*loaded);
    const std::size_t size = pack->bytes.size();
    if (cache != nullptr && !name.empty() && size <= cache->max_bytes_) {
      auto& packs = cache->packs_;
      // Drops the least recently used packs first. With a limit of 100, packs of 40 and 50 held
      // and one of 30 coming in, the 40 goes and 80 bytes remain. A pack above the limit never
      // gets here, so it does not empty the cache for nothing.
      while (!packs.empty() && cache->bytes_ + size > cache->max_bytes_) {
        cache->bytes_ -= packs.front().second->bytes.size();
        packs.erase(packs.begin());
      }
      packs.emplace_back(std::move(name), pack);
      cache->bytes_ += size;
    }
  }
  const auto& all = pack->entries;
  // `entries` walks the pack forward, so the offsets are sorted. The search gives the first entry
  // at or after `offset`; one that starts later means the offset falls inside an entry, and is
  // refused.
  auto it = std::lower_bound(all.begin(), all.end(), offset,
                             [](const Entry& e, std::uint64_t at) { return e.offset < at; });
  if (it == all.end() || it->offset != offset)
    return std::unexpected(Error::damaged("no pack entry at the indexed offset"));
  if (it->object_id != expected)
    return std::unexpected(Error::damaged("pack entry is not the indexed object"));
  // Entries with equal bytes share an id, so the id alone cannot tell whose entry this is. Without
  // an owner, this check is skipped.
  if (owner && (it->node_id != owner->node_id || it->seq != owner->seq))
    return std::unexpected(Error::damaged("pack entry belongs to another revision"));
  auto first = pack->bytes.begin() + static_cast<std::ptrdiff_t>(it->offset + kEntryHeaderSize);
  // The caller gets its own copy, which stays valid when the pack is dropped from the cache.
  return base::Bytes(first, first + static_cast<std::ptrdiff_t>(it->len));
}

Result<PackList> list(const store::ObjectStore& store) {
  auto keys = store.backend().list(kPacks);
  if (!keys) return std::unexpected(keys.error());
  PackList out;
  for (std::string& key : *keys) {
    if (auto parsed = parse_key(key)) {
      out.packs.emplace_back(parsed->first, std::move(key));
    } else {
      out.others.push_back(std::move(key));
    }
  }
  // The backend lists in no particular order. Packs sort by generation as a number and then by
  // key.
  std::sort(out.packs.begin(), out.packs.end());
  std::sort(out.others.begin(), out.others.end());
  return out;
}

}  // namespace kestrin::pack
