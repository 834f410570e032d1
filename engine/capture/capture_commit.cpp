// Sealing a prepared revision, committing it through the journal (alone as
// a loose object, or many together in one small-object pack), and reading
// the stored bytes back.

#include <sqlite3.h>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/pool.h"
#include "base/secret.h"
#include "engine/capture/capture.h"
#include "engine/crypto/crypto.h"
#include "engine/restore/restore.h"
#include "engine/storage/pack.h"

namespace kestrin::capture {

namespace {

// One node on the way from the file up to the top of its protected folder.
struct Component {
  std::int64_t id = 0;
  base::Bytes name_os;
  base::Bytes lookup_key;
  std::int64_t kind = 0;
};

Error no_row(const char* what) { return Error::index({SQLITE_DONE, what}); }

// The record sealed with every revision: where the file lies (its nodes
// from the top of the protected folder down, and the folder itself) and what
// it holds. Byte strings are written as arrays of numbers.
struct MetadataComponent {
  std::int64_t id = 0;
  base::Bytes name_os;
  base::Bytes lookup_key;
  std::int64_t kind = 0;

  static constexpr std::string_view json_name = "struct MetadataComponent";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{
        field("id", &MetadataComponent::id),
        field("name_os", &MetadataComponent::name_os),
        field("lookup_key", &MetadataComponent::lookup_key),
        field("kind", &MetadataComponent::kind),
    };
  }
};

struct MetadataRecord {
  std::int64_t version = 1;
  std::vector<MetadataComponent> components;
  base::Bytes root_os;
  std::int64_t seq = 0;
  std::int64_t size = 0;
  base::Bytes blake3;
  std::optional<base::Bytes> base_object_id;
  std::int64_t codec = 0;
  std::int64_t level = 0;
  std::int64_t captured_ns = 0;
  std::int64_t mtime_ns = 0;
  std::optional<base::Bytes> meta;

  static constexpr std::string_view json_name = "struct MetadataRecord";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{
        field("version", &MetadataRecord::version),
        field("components", &MetadataRecord::components),
        field("root_os", &MetadataRecord::root_os),
        field("seq", &MetadataRecord::seq),
        field("size", &MetadataRecord::size),
        field("blake3", &MetadataRecord::blake3),
        field("base_object_id", &MetadataRecord::base_object_id),
        field("codec", &MetadataRecord::codec),
        field("level", &MetadataRecord::level),
        field("captured_ns", &MetadataRecord::captured_ns),
        field("mtime_ns", &MetadataRecord::mtime_ns),
        field("meta", &MetadataRecord::meta),
    };
  }
};

// The record codec's output, written straight into a wiped buffer.
struct SecretText {
  base::SecretBytes out;
  void push_back(char c) { out.push_back(static_cast<std::uint8_t>(c)); }
  void append(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
};

// Node and root rows read for a run of records, each row once: the files
// of one folder share every row above them. Kept for one read transaction
// only.
struct RowCache {
  struct Node {
    std::int64_t root = 0;
    std::optional<std::int64_t> parent;
    Component component;
  };
  std::unordered_map<std::int64_t, Node> nodes;
  std::unordered_map<std::int64_t, base::Bytes> roots;
};

Result<std::vector<Component>> components_of(sqlite::Connection& conn, std::int64_t node_id,
                                             std::int64_t& root_id, RowCache* cache) {
  std::vector<Component> chain;
  // Room for the usual depth at once, instead of growing step by step.
  chain.reserve(16);
  std::optional<std::int64_t> next = node_id;
  while (next) {
    if (chain.size() >= kMaxRecordComponents) return std::unexpected(Error(Error::TooLarge));
    if (cache != nullptr) {
      if (auto it = cache->nodes.find(*next); it != cache->nodes.end()) {
        chain.push_back(it->second.component);
        root_id = it->second.root;
        next = it->second.parent;
        continue;
      }
    }
    auto st = conn.cached(
        "SELECT root_id, parent_id, name_os, lookup_key, kind FROM nodes WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(*next); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row("node row is missing"));
    auto root = st->get_int(0);
    auto parent = st->get_opt_int(1);
    auto name = st->get_blob(2);
    auto key = st->get_blob(3);
    auto kind = st->get_int(4);
    if (!root) return std::unexpected(root.error());
    if (!parent) return std::unexpected(parent.error());
    if (!name) return std::unexpected(name.error());
    if (!key) return std::unexpected(key.error());
    if (!kind) return std::unexpected(kind.error());
    chain.push_back({*next, std::move(*name), std::move(*key), *kind});
    if (cache != nullptr) cache->nodes.emplace(*next, RowCache::Node{*root, *parent, chain.back()});
    root_id = *root;
    next = *parent;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

Result<base::Bytes> root_os_of(sqlite::Connection& conn, std::int64_t root_id, RowCache* cache) {
  if (cache != nullptr) {
    if (auto it = cache->roots.find(root_id); it != cache->roots.end()) return it->second;
  }
  auto root = sqlite::query_first<base::Bytes>(
      conn, "SELECT root_os FROM roots WHERE id = ?1",
      [](const sqlite::Statement& row) { return row.get_blob(0); }, root_id);
  if (!root) return std::unexpected(root.error());
  if (!*root) return std::unexpected(no_row("root row is missing"));
  if (cache != nullptr) cache->roots.emplace(root_id, **root);
  return std::move(**root);
}

// Runs a run of reads in one read transaction (unless one is open already)
// instead of one per statement.
class ReadScope {
 public:
  explicit ReadScope(sqlite::Connection& conn) {
    if (conn.in_transaction()) return;
    if (auto tx = conn.begin()) tx_.emplace(std::move(*tx));
  }
  ~ReadScope() {
    if (tx_) (void)tx_->commit();
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  std::optional<sqlite::Transaction> tx_;
};

bool equal_bytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

namespace {

// The record's values, read from the index (through `cache` when given).
Result<MetadataRecord> record_values(const index::Index& index, const Prepared& prepared,
                                     RowCache* cache = nullptr) {
  sqlite::Connection& conn = index.connection();
  const index::RevisionInput& r = prepared.revision;
  std::int64_t root_id = 0;
  auto chain = components_of(conn, r.node_id, root_id, cache);
  if (!chain) return std::unexpected(chain.error());
  auto root_os = root_os_of(conn, root_id, cache);
  if (!root_os) return std::unexpected(root_os.error());
  // The base's object id, when its row can be read; null otherwise.
  std::optional<base::Bytes> base_object;
  if (r.base_rev) {
    auto base = index.revision(*r.base_rev);
    if (base && *base) base_object = (*base)->object_id;
  }

  MetadataRecord record{
      .version = 1,
      .components = {},
      .root_os = std::move(*root_os),
      .seq = r.seq,
      .size = r.size,
      .blake3 = r.blake3,
      .base_object_id = std::move(base_object),
      .codec = r.codec,
      .level = r.level,
      .captured_ns = r.captured_ns,
      .mtime_ns = r.mtime_ns,
      .meta = r.meta,
  };
  record.components.reserve(chain->size());
  for (Component& c : *chain) {
    record.components.push_back({c.id, std::move(c.name_os), std::move(c.lookup_key), c.kind});
  }
  return record;
}

// The longest text `record` can have: every byte of a byte string is at
// most three digits and a comma, every number at most 20 characters, and
// the keys, brackets and separators fit in the fixed allowances.
std::size_t text_bound(const MetadataRecord& record) {
  constexpr std::size_t kRecordFrame = 1024;    // keys, numbers, brackets of the record
  constexpr std::size_t kComponentFrame = 192;  // the same of one component
  auto bytes = [](const base::Bytes& b) { return 4 * b.size() + 2; };
  auto maybe = [&](const std::optional<base::Bytes>& b) { return b ? bytes(*b) : 4; };
  std::size_t n = kRecordFrame + bytes(record.root_os) + bytes(record.blake3) +
                  maybe(record.base_object_id) + maybe(record.meta);
  for (const MetadataComponent& c : record.components)
    n += kComponentFrame + bytes(c.name_os) + bytes(c.lookup_key);
  return n;
}

// The record's text, in a wiped buffer. It is written into a string that
// holds its longest possible text from the start, so the string never moves
// and leaves no copy behind, and is wiped once copied.
base::SecretBytes record_text(const MetadataRecord& record) {
  std::string text;
  text.reserve(text_bound(record));
  const std::size_t room = text.capacity();
  json::write_value(text, record);
  if (text.capacity() != room) {
    // Cannot happen while the bound holds; the slower wiped writer then.
    base::wipe(text.data(), text.capacity());
    SecretText wiped;
    json::write_value(wiped, record);
    return std::move(wiped.out);
  }
  base::SecretBytes out(text.begin(), text.end());
  base::wipe(text.data(), text.capacity());
  return out;
}

bool needs_record(const store::ObjectStore& store, const Prepared& prepared) {
  return store.content() != nullptr && prepared.revision.crypto == index::kCryptoPlain;
}

Sealing sealed_with(base::SecretBytes record, const Prepared& prepared) {
  Sealing out;
  out.stored =
      crypto::sealed_size(4 + static_cast<std::uint64_t>(record.size()) + prepared.bytes.size());
  out.record = std::move(record);
  return out;
}

}  // namespace

Result<base::SecretBytes> metadata_record(const index::Index& index, const Prepared& prepared) {
  const ReadScope reads(index.connection());
  auto values = record_values(index, prepared);
  if (!values) return std::unexpected(values.error());
  return record_text(*values);
}

Result<Sealing> sealing(const index::Index& index, const store::ObjectStore& store,
                        const Prepared& prepared) {
  if (!needs_record(store, prepared)) {
    Sealing out;
    out.stored = prepared.bytes.size();
    return out;
  }
  auto record = metadata_record(index, prepared);
  if (!record) return std::unexpected(record.error());
  return sealed_with(std::move(*record), prepared);
}

std::vector<Result<Sealing>> sealings(const index::Index& index, const store::ObjectStore& store,
                                      std::span<const Prepared* const> prepared) {
  std::vector<Result<Sealing>> out(prepared.size(), Sealing{});
  const ReadScope reads(index.connection());
  RowCache rows;
  // A record takes microseconds to write: each is written as soon as its
  // values are read. Handed to the pool, busy with the next wave, they cost
  // more in waking workers and waiting for the last one than they save, and
  // take those workers off the next wave's files.
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (!needs_record(store, *prepared[i])) {
      out[i]->stored = prepared[i]->bytes.size();
      continue;
    }
    auto read = record_values(index, *prepared[i], &rows);
    if (!read) {
      out[i] = std::unexpected(read.error());
      continue;
    }
    out[i] = sealed_with(record_text(*read), *prepared[i]);
  }
  return out;
}

Result<std::uint64_t> stored_length(const index::Index& index, const store::ObjectStore& store,
                                    const Prepared& prepared) {
  auto s = sealing(index, store, prepared);
  if (!s) return std::unexpected(s.error());
  return s->stored;
}

namespace {

// Seals `plain` with its record into `into`, in place of its content,
// and proves that it opens again. Touches nothing but `into`: runs on the
// work pool.
Result<void> seal_into(const crypto::ContentCipher& cipher, base::ByteView plain,
                       const base::SecretBytes& record, Prepared& into) {
  auto sealed = cipher.seal(plain, record);
  if (!sealed) return std::unexpected(sealed.error());
  auto same = cipher.opens_to(*sealed, plain);
  if (!same) return std::unexpected(same.error());
  if (!*same) return std::unexpected(Error::damaged("encrypted capture read-back failed"));
  into.bytes = std::move(*sealed);
  into.bytes_blake3.reset();  // it named the plain content
  into.revision.crypto = index::kCryptoSealed;
  return {};
}

// The BLAKE3 of the bytes to be stored: the one taken where they were
// prepared when they are still those bytes, else made now on the pool.
base::Hash32 hash_to_store(const Prepared& prepared, base::WorkPool& pool) {
  return prepared.bytes_blake3 ? *prepared.bytes_blake3 : base::blake3_wide(prepared.bytes, pool);
}

// Seals the content with its record in place and proves that it opens again.
// Touches nothing but the revision: runs on the work pool as well.
Result<void> seal_with(const crypto::ContentCipher& cipher, Prepared& prepared,
                       const base::SecretBytes& record) {
  // The plain content is taken out and wiped when this returns.
  struct Wiped {
    base::Bytes bytes;
    ~Wiped() {
      // A large one is wiped in pieces side by side.
      constexpr std::size_t kPiece = 4u << 20;
      const std::size_t pieces = (bytes.size() + kPiece - 1) / kPiece;
      base::WorkPool& pool = base::WorkPool::shared();
      pool.run(pieces, pool.workers() + 1, [&](std::size_t i) {
        const std::size_t at = i * kPiece;
        base::wipe(bytes.data() + at, std::min(kPiece, bytes.size() - at));
      });
    }
  } taken{std::move(prepared.bytes)};
  prepared.bytes.clear();
  return seal_into(cipher, taken.bytes, record, prepared);
}

}  // namespace

Result<void> protect_content(const index::Index& index, const store::ObjectStore& store,
                             Prepared& prepared) {
  const crypto::ContentCipher* cipher = store.content();
  if (cipher == nullptr) return {};
  if (prepared.revision.crypto != index::kCryptoPlain)
    return std::unexpected(Error(Error::KeyMismatch));
  auto record = metadata_record(index, prepared);
  if (!record) return std::unexpected(record.error());
  return seal_with(*cipher, prepared, *record);
}

namespace {

// The BLAKE3 and length of a revision's stored bytes. A loose object is
// hashed as it streams from the file (the store checks it against its id on
// the way); anything else is fetched whole.
Result<base::FileDigest> stored_digest(const index::Index& index, const store::ObjectStore& store,
                                       const index::Revision& rev) {
  auto id = restore::loose_object(index, rev);
  if (!id) return std::unexpected(id.error());
  if (*id) {
    auto size = store.verify_object(**id);
    if (!size) return std::unexpected(size.error());
    return base::FileDigest{base::Hash32{(*id)->bytes}, *size};
  }
  auto bytes = restore::fetch(index, store, rev);
  if (!bytes) return std::unexpected(bytes.error());
  return base::FileDigest{base::blake3(*bytes), bytes->size()};
}

// Reads the stored bytes of a batch's revisions, each pack once: the pack
// is checked against its key and every entry against its id when it is
// loaded, as a single fetch would check them.
class PackedFetcher {
 public:
  PackedFetcher(const index::Index& index, const store::ObjectStore& store)
      : index_(index), store_(store) {}

  // The pack the batch wrote and read back just now: while its file is
  // still the one read back (neither replaced nor written since), its
  // entries are taken from that read instead of reading it again.
  void written(pack::Written w) { written_ = std::move(w); }

  Result<base::FileDigest> fetch(const index::Revision& rev) {
    if (rev.object_id.size() != 32)
      return std::unexpected(Error::not_restorable("object id is malformed"));
    auto placed = index_.packed(rev.id);
    if (!placed) return std::unexpected(placed.error());
    if (!*placed) return stored_digest(index_, store_, rev);
    auto loaded = load((*placed)->pack);
    if (!loaded) return std::unexpected(loaded.error());
    const Loaded& pack = **loaded;
    auto it = pack.at.find((*placed)->offset);
    if (it == pack.at.end())
      return std::unexpected(Error::damaged("no pack entry at the indexed offset"));
    const pack::Entry& e = it->second;
    if (!equal_bytes(e.object_id.bytes, rev.object_id)) {
      return std::unexpected(Error::damaged("pack entry is not the indexed object"));
    }
    if (e.node_id != rev.node_id || e.seq != rev.seq) {
      return std::unexpected(Error::damaged("pack entry belongs to another revision"));
    }
    // Parsing the pack hashed every entry against its id already.
    return base::FileDigest{base::Hash32{e.object_id.bytes}, e.len};
  }

 private:
  struct Loaded {
    std::map<std::uint64_t, pack::Entry> at;  // by entry offset
  };

  Result<const Loaded*> load(const std::string& key) {
    if (auto it = packs_.find(key); it != packs_.end()) return &it->second;
    if (written_ && written_->key == key && store_.verified_lately(key))
      return remember(key, written_->layout);
    auto bytes = pack::read(store_, key);
    if (!bytes) return std::unexpected(bytes.error());
    auto entries = pack::entries(*bytes);
    if (!entries) return std::unexpected(entries.error());
    return remember(key, *entries);
  }

  // Only the entries are kept: the pack's bytes were checked when they were
  // read, and nothing here reads them again.
  const Loaded* remember(const std::string& key, std::span<const pack::Entry> entries) {
    Loaded loaded;
    for (const pack::Entry& e : entries) loaded.at.emplace(e.offset, e);
    return &packs_.emplace(key, std::move(loaded)).first->second;
  }

  const index::Index& index_;
  const store::ObjectStore& store_;
  std::optional<pack::Written> written_;
  std::map<std::string, Loaded> packs_;
};

// Whether a sealed revision's stored bytes are an earlier attempt at the
// same capture: they open under the vault's key, and the record sealed with
// them names the revision's file, number and content.
Result<void> sealed_by_earlier_attempt(const index::Index& index, const store::ObjectStore& store,
                                       const index::Revision& rev) {
  const crypto::ContentCipher* cipher = store.content();
  if (cipher == nullptr) return std::unexpected(Error(Error::KeyNotFound));
  auto bytes = restore::fetch(index, store, rev);
  if (!bytes) return std::unexpected(bytes.error());
  auto opened = cipher->open_with_metadata(*bytes);
  if (!opened) return std::unexpected(opened.error());
  return restore::check_sealed_record(opened->metadata, rev);
}

// `h` is the BLAKE3 of the content the journal was handed.
template <class Fetch>
Result<CaptureOutcome> read_back_with(const index::Index& index, const store::ObjectStore& store,
                                      std::int64_t revision_id, const Prepared& prepared,
                                      const base::Hash32& h, Fetch&& fetch) {
  auto row = index.revision(revision_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error::damaged("captured revision is missing from the index"));
  const index::Revision& rev = **row;
  auto fetched = fetch(rev);
  if (!fetched) return std::unexpected(fetched.error());
  const base::Hash32& stored = fetched->hash;
  const bool intact =
      rev.state == index::kStateCommitted && equal_bytes(rev.object_id, stored.bytes);
  const bool same_slot =
      rev.node_id == prepared.revision.node_id && rev.seq == prepared.revision.seq;
  const bool same_content = equal_bytes(rev.blake3, prepared.snapshot_blake3.bytes);
  const Captured captured{rev.base_rev, revision_id, rev.seq, prepared.size, fetched->size};
  if (intact && same_slot && same_content && stored == h) return CaptureOutcome(captured);

  // An earlier capture of this revision that was cut short left its
  // content stored, and the journal completed that one instead: the slot
  // holds an intact revision of older bytes. Nothing is damaged; the file
  // is captured again as the next revision.
  if (intact && same_slot && !same_content && stored != h) {
    return std::unexpected(Error(Error::SourceChanged));
  }
  // Sealing draws a fresh nonce, so an earlier attempt at this very capture
  // (a batch that failed after committing it) stored other bytes for the
  // same content. Those bytes are this capture's only when the record sealed
  // with them says so; any other object under the row is damage.
  if (intact && same_slot && same_content && prepared.revision.crypto == index::kCryptoSealed &&
      sealed_by_earlier_attempt(index, store, rev)) {
    return CaptureOutcome(captured);
  }
  return std::unexpected(Error::damaged("index row differs from the capture"));
}

}  // namespace

Result<CaptureOutcome> read_back(const index::Index& index, const store::ObjectStore& store,
                                 std::int64_t revision_id, const Prepared& prepared) {
  return read_back_with(
      index, store, revision_id, prepared,
      base::blake3_wide(prepared.bytes, base::WorkPool::shared()),
      [&](const index::Revision& rev) { return stored_digest(index, store, rev); });
}

Result<CaptureOutcome> commit_one(const index::Index& index, const store::ObjectStore& store,
                                  std::unique_ptr<Prepared> prepared, const Sealing* sealing) {
  const crypto::ContentCipher* cipher = store.content();
  if (cipher != nullptr && sealing != nullptr && sealing->record) {
    if (prepared->revision.crypto != index::kCryptoPlain)
      return std::unexpected(Error(Error::KeyMismatch));
    if (auto sealed = seal_with(*cipher, *prepared, *sealing->record); !sealed)
      return std::unexpected(sealed.error());
  } else if (auto sealed = protect_content(index, store, *prepared); !sealed) {
    return std::unexpected(sealed.error());
  }
  // One hash of the bytes, on the pool, names the intent and is what the
  // stored object is checked against.
  const base::Hash32 h = hash_to_store(*prepared, base::WorkPool::shared());
  auto id = journal::capture(index.connection(), store, *prepared, nullptr, std::span(&h, 1));
  if (!id) return std::unexpected(id.error());
  return read_back_with(index, store, *id, *prepared, h, [&](const index::Revision& rev) {
    return stored_digest(index, store, rev);
  });
}

namespace {

// A revision without its content.
Prepared shell_of(Prepared& p) {
  base::Bytes held = std::move(p.bytes);
  p.bytes.clear();
  Prepared shell = p;
  p.bytes = std::move(held);
  return shell;
}

// What a batch hands the journal. The caller keeps its list as it was, for
// a batch that fails is committed again item by item: with a content key
// the journal gets sealed copies of the contents; without one it gets the
// contents themselves, lent from the list and put back when this goes away.
struct Staged {
  std::vector<Prepared> shells;  // each revision as stored, without content: for the read-back
  std::vector<journal::PendingCapture> pending;
  std::vector<base::Hash32> hashes;  // the BLAKE3 of each one's stored bytes
  std::span<const std::unique_ptr<Prepared>> lent;

  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    for (std::size_t i = 0; i < lent.size() && i < pending.size(); ++i)
      lent[i]->bytes = std::move(pending[i].bytes);
  }
};

// Records not given are read from the index here; sealing, its proof and
// the hashes run on the work pool, and the first failure in list order is
// the batch's.
Result<void> stage(const index::Index& index, const store::ObjectStore& store,
                   std::span<const std::unique_ptr<Prepared>> batch, std::span<const Sealing> given,
                   Staged& out) {
  const std::size_t n = batch.size();
  out.shells.reserve(n);
  for (const auto& p : batch) out.shells.push_back(shell_of(*p));
  out.hashes.resize(n);
  out.pending.resize(n);
  base::WorkPool& pool = base::WorkPool::shared();
  const crypto::ContentCipher* cipher = store.content();
  if (cipher == nullptr) {
    pool.run(n, pool.workers() + 1,
             [&](std::size_t i) { out.hashes[i] = hash_to_store(*batch[i], pool); });
    out.lent = batch;
    for (std::size_t i = 0; i < n; ++i) {
      journal::PendingCapture& to = out.pending[i];
      to.revision = out.shells[i].revision;
      to.generation = out.shells[i].generation;
      to.created_ns = out.shells[i].created_ns;
      to.bytes = std::move(batch[i]->bytes);
    }
    return {};
  }

  std::vector<Result<void>> sealed(n);
  std::vector<std::optional<base::SecretBytes>> read(n);
  std::vector<const base::SecretBytes*> records(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    if (batch[i]->revision.crypto != index::kCryptoPlain) {
      sealed[i] = std::unexpected(Error(Error::KeyMismatch));
      continue;
    }
    if (i < given.size() && given[i].record) {
      records[i] = &*given[i].record;
      continue;
    }
    auto record = metadata_record(index, *batch[i]);
    if (!record) {
      sealed[i] = std::unexpected(record.error());
      continue;
    }
    records[i] = &read[i].emplace(std::move(*record));
  }
  pool.run(n, pool.workers() + 1, [&](std::size_t i) {
    if (!sealed[i]) return;
    sealed[i] = seal_into(*cipher, batch[i]->bytes, *records[i], out.shells[i]);
    if (sealed[i]) out.hashes[i] = base::blake3_wide(out.shells[i].bytes, pool);
  });
  for (const Result<void>& s : sealed) {
    if (!s) return s;
  }
  // The sealed contents move on to the journal; the shells keep the rest.
  for (std::size_t i = 0; i < n; ++i)
    out.pending[i] = std::move(static_cast<journal::PendingCapture&>(out.shells[i]));
  return {};
}

// Stages the batch, has `write` commit it through the journal and reads
// every revision back through `fetch`.
template <class Write, class Fetch>
Result<std::vector<CaptureOutcome>> commit_staged(const index::Index& index,
                                                  const store::ObjectStore& store,
                                                  std::span<const std::unique_ptr<Prepared>> batch,
                                                  std::span<const Sealing> sealings, Write&& write,
                                                  Fetch&& fetch) {
  std::vector<CaptureOutcome> outcomes;
  if (batch.empty()) return outcomes;
  Staged staged;
  if (auto r = stage(index, store, batch, sealings, staged); !r) return std::unexpected(r.error());
  // The journal names each object by the hash made of its bytes here.
  auto ids = write(std::span<const journal::PendingCapture>(staged.pending),
                   std::span<const base::Hash32>(staged.hashes));
  if (!ids) return std::unexpected(ids.error());
  if (ids->size() != batch.size()) {
    return std::unexpected(Error::damaged("capture batch left a revision unindexed"));
  }
  outcomes.reserve(batch.size());
  const ReadScope reads(index.connection());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto outcome =
        read_back_with(index, store, (*ids)[i], staged.shells[i], staged.hashes[i], fetch);
    if (!outcome) return std::unexpected(outcome.error());
    outcomes.push_back(std::move(*outcome));
  }
  return outcomes;
}

}  // namespace

Result<std::vector<CaptureOutcome>> commit_batch(const index::Index& index,
                                                 const store::ObjectStore& store,
                                                 std::span<const std::unique_ptr<Prepared>> batch,
                                                 std::uint64_t generation,
                                                 std::span<const Sealing> sealings) {
  PackedFetcher fetcher(index, store);
  return commit_staged(
      index, store, batch, sealings,
      [&](std::span<const journal::PendingCapture> pending, std::span<const base::Hash32> hashes) {
        pack::Written written;
        auto ids = journal::capture_batch(index.connection(), store, pending, generation, nullptr,
                                          hashes, &written);
        if (ids && !written.key.empty()) fetcher.written(std::move(written));
        return ids;
      },
      [&](const index::Revision& rev) { return fetcher.fetch(rev); });
}

Result<std::vector<CaptureOutcome>> commit_loose(const index::Index& index,
                                                 const store::ObjectStore& store,
                                                 std::span<const std::unique_ptr<Prepared>> batch,
                                                 std::span<const Sealing> sealings) {
  return commit_staged(
      index, store, batch, sealings,
      [&](std::span<const journal::PendingCapture> pending, std::span<const base::Hash32> hashes) {
        return journal::capture_loose(index.connection(), store, pending, nullptr, hashes);
      },
      [&](const index::Revision& rev) { return stored_digest(index, store, rev); });
}

}  // namespace kestrin::capture
