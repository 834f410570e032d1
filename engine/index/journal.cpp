#include "engine/index/journal.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>

#include "base/blake3.h"
#include "base/json.h"
#include "base/pool.h"
#include "engine/crypto/crypto.h"
#include "engine/index/revision_fields.h"
#include "engine/storage/pack.h"

namespace kestrin::journal {
namespace {

// The fixed reasons of this module's Damaged errors.
constexpr const char* kIncompleteRow = "incomplete journal row";
constexpr const char* kRecordField = "journal record field";
constexpr const char* kRecordHex = "journal record hex";
constexpr const char* kRowMismatch = "journal record does not match its row";
constexpr const char* kBadStep = "invalid journal step";
constexpr const char* kIndexedRow = "journal row stored as indexed";
constexpr const char* kIdNot32 = "journal object id is not 32 bytes";
constexpr const char* kNegativeSize = "negative stored size in journal";
constexpr const char* kBytesDiffer = "stored bytes differ from the journal intent";
constexpr const char* kNoPack = "packed journal row has no pack";
constexpr const char* kTooLargeForPack = "object too large for a pack";
constexpr const char* kUnindexed = "capture batch left a revision unindexed";

constexpr std::size_t kMaxPackedObject = 65536;
// The record is one flat object; deeper values can only be ignored keys.
constexpr std::size_t kRecordDepth = 64;
constexpr std::uint64_t kMaxOffset =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

constexpr std::string_view kSelectRows = "SELECT id, node_id, seq, step, record FROM journal";

std::unexpected<Error> damaged(const char* reason) {
  return std::unexpected(Error::damaged(reason));
}

Result<void> reach(CrashSeam* seam, After point) {
  if (seam == nullptr) return {};
  return seam->reached(point);
}

// Reads the record's members leniently by key (a missing key reads as null)
// and strictly by kind; every refusal carries this module's own reasons.
class RecordFields {
 public:
  explicit RecordFields(const json::Value& v) : object_(v.as_object() ? &v : nullptr) {}

  Result<std::int64_t> integer(std::string_view key) const {
    const json::Value& v = get(key);
    if (auto i = signed_value(v)) return *i;
    return damaged(kRecordField);
  }
  Result<base::Bytes> hex(std::string_view key) const {
    const std::string* s = get(key).as_string();
    if (s == nullptr) return damaged(kRecordField);
    return hex_decode(*s);
  }
  std::optional<std::int64_t> lenient_integer(std::string_view key) const {
    return signed_value(get(key));
  }
  Result<bool> boolean(std::string_view key) const {
    if (const bool* b = get(key).as_bool()) return *b;
    return damaged(kRecordField);
  }
  Result<std::optional<base::Bytes>> optional_hex(std::string_view key) const {
    const json::Value& v = get(key);
    if (v.is_null()) return std::optional<base::Bytes>{};
    const std::string* s = v.as_string();
    if (s == nullptr) return damaged(kRecordField);
    auto bytes = hex_decode(*s);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<base::Bytes>(std::move(*bytes));
  }
  Result<std::uint64_t> unsigned_integer(std::string_view key) const {
    if (const std::uint64_t* u = get(key).as_u64()) return *u;
    return damaged(kRecordField);
  }

 private:
  static std::optional<std::int64_t> signed_value(const json::Value& v) {
    if (const std::uint64_t* u = v.as_u64()) {
      if (*u <= kMaxOffset) return static_cast<std::int64_t>(*u);
      return std::nullopt;
    }
    if (const std::int64_t* i = v.as_i64()) return *i;
    return std::nullopt;
  }
  const json::Value& get(std::string_view key) const {
    static const json::Value kNull;
    if (object_ == nullptr) return kNull;
    const json::Value* found = object_->find(key);
    return found ? *found : kNull;
  }
  const json::Value* object_;
};

// Takes the values of results in turn and keeps the first failure, so that
// a record is filled in one expression and checked once.
class FirstFailure {
 public:
  template <class T>
  T take(Result<T> r) {
    if (r) return std::move(*r);
    if (!failure_) failure_ = std::move(r.error());
    return T{};
  }
  template <class T>
  Result<T> result(T value) {
    if (failure_) return std::unexpected(std::move(*failure_));
    return value;
  }

 private:
  std::optional<Error> failure_;
};

// ---- small pieces shared by capture and replay ------------------------------------

bool names_other_bytes(const Row& row, const PendingCapture& pending) {
  auto id = store::ObjectId::from_bytes(row.revision.object_id);
  return !id || *id != store::ObjectId::of(pending.bytes);
}

Result<store::ObjectId> object_of(const Row& row) {
  auto id = store::ObjectId::from_bytes(row.revision.object_id);
  if (!id) return damaged(kIdNot32);
  return *id;
}

// The revision the intent of a pending capture records; `hashed` is the
// BLAKE3 of its bytes when the caller has it, else they are hashed here.
index::RevisionInput intent_revision(const PendingCapture& pending, const base::Hash32* hashed) {
  index::RevisionInput rev = pending.revision;
  const store::ObjectId id = store::ObjectId::from_hash(
      hashed != nullptr ? *hashed : base::blake3_wide(pending.bytes, base::WorkPool::shared()));
  rev.object_id.assign(id.bytes.begin(), id.bytes.end());
  // A vector's length always fits: it is at most PTRDIFF_MAX.
  rev.stored_size = static_cast<std::int64_t>(pending.bytes.size());
  return rev;
}

// Writes the intents of the given captures in one durable transaction; each
// record carries `generation`, or its own capture's when none is given.
// `hashed` holds the BLAKE3 of each capture's bytes, or nothing.
Result<std::vector<Row>> write_intents(sqlite::Connection& conn,
                                       std::span<const PendingCapture* const> captures,
                                       std::optional<std::uint64_t> generation,
                                       std::span<const base::Hash32* const> hashed) {
  std::vector<Row> rows;
  rows.reserve(captures.size());
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const PendingCapture* p = captures[i];
    Row row;
    row.revision = intent_revision(*p, i < hashed.size() ? hashed[i] : nullptr);
    row.node_id = row.revision.node_id;
    row.seq = row.revision.seq;
    row.generation = generation.value_or(p->generation);
    row.step = Step::Intent;
    rows.push_back(std::move(row));
  }
  auto written = durable(conn, [&](sqlite::Connection& c) -> Result<void> {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Row& row = rows[i];
      auto r = c.execute(
          "INSERT INTO journal (node_id, seq, step, object_id, created_ns, attempts, record) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
          row.node_id, row.seq, static_cast<std::int64_t>(Step::Intent), row.revision.object_id,
          captures[i]->created_ns, encode_record(row.revision, row.generation));
      if (!r) return std::unexpected(r.error());
      row.id = c.last_insert_rowid();
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return rows;
}

// Drops an intent while it is still an intent.
Result<void> discard_intent(sqlite::Connection& conn, std::int64_t id) {
  return durable(conn, [&](sqlite::Connection& c) -> Result<void> {
    auto r = c.execute("DELETE FROM journal WHERE id = ?1 AND step = ?2", id,
                       static_cast<std::int64_t>(Step::Intent));
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// Completes an intent whose loose object was found intact: a sealed object
// must open under the vault's content key first. No step 2 or 3 is written
// on the way; the marker and the revision row make it whole.
Result<std::int64_t> complete_loose_intent(sqlite::Connection& conn,
                                           const store::ObjectStore& store, const Row& row,
                                           base::ByteView object) {
  if (row.revision.crypto == index::kCryptoSealed) {
    const crypto::ContentCipher* cipher = store.content();
    if (cipher == nullptr) return std::unexpected(Error(Error::KeyNotFound));
    // The opened content and metadata are wiped when this goes out of scope.
    auto opened = cipher->open_with_metadata(object);
    if (!opened) return std::unexpected(opened.error());
  }
  if (auto m = commit_marker(store, row); !m) return std::unexpected(m.error());
  return finish(conn, row);
}

// Completes one row from a known pack location.
Result<std::int64_t> finish_one_packed(sqlite::Connection& conn, const Row& row,
                                       PackLocation location) {
  PackLocations locations{{row.id, std::move(location)}};
  auto ids = finish_packed(conn, std::span<const Row>(&row, 1), locations);
  if (!ids) return std::unexpected(ids.error());
  return ids->front();
}

// The location of a row at step 5, once its pack entry has been read and
// verified. A failing `pack_of` is an index error; every other failure says
// why the location cannot be used.
Result<PackLocation> verified_location(sqlite::Connection& conn, const store::ObjectStore& store,
                                       const Row& row) {
  auto location = pack_of(conn, row.id);
  if (!location) return std::unexpected(location.error());
  if (!*location) return damaged(kNoPack);
  auto id = object_of(row);
  if (!id) return std::unexpected(id.error());
  if ((*location)->offset < 0) return damaged(kNoPack);
  auto entry = pack::read_entry(store, (*location)->pack,
                                static_cast<std::uint64_t>((*location)->offset), *id);
  if (!entry) return std::unexpected(entry.error());
  return std::move(**location);
}

// Every entry of every readable small-object pack, by (node_id, seq, object
// id); built once, when first needed.
class PackIndex {
 public:
  Result<std::optional<PackLocation>> find(const store::ObjectStore& store, const Row& row) {
    if (!entries_) {
      auto built = build(store);
      if (!built) return std::unexpected(built.error());
      entries_ = std::move(*built);
    }
    auto id = store::ObjectId::from_bytes(row.revision.object_id);
    if (!id) return std::optional<PackLocation>{};
    auto it = entries_->find(Key{row.node_id, row.seq, *id});
    if (it == entries_->end()) return std::optional<PackLocation>{};
    return std::optional<PackLocation>(it->second);
  }

 private:
  using Key = std::tuple<std::int64_t, std::int64_t, store::ObjectId>;
  using Map = std::map<Key, PackLocation>;

  static Result<Map> build(const store::ObjectStore& store) {
    auto listed = pack::list(store);
    if (!listed) return std::unexpected(listed.error());
    Map map;
    for (const auto& [generation, key] : listed->packs) {
      // A pack that cannot be read or parsed holds nothing to complete.
      auto bytes = pack::read(store, key);
      if (!bytes) continue;
      auto entries = pack::entries(*bytes);
      if (!entries) continue;
      for (const pack::Entry& e : *entries) {
        if (e.offset > kMaxOffset) continue;
        map.insert_or_assign(Key{e.node_id, e.seq, e.object_id},
                             PackLocation{key, static_cast<std::int64_t>(e.offset)});
      }
    }
    return map;
  }

  std::optional<Map> entries_;
};

// Settles an intent that will not be completed with the bytes at hand:
// completed from its loose object or its pack entry when either is stored
// and verifies, else dropped. Nothing of a dropped intent was ever reported
// stored, so nothing is lost.
Result<void> settle_intent(sqlite::Connection& conn, const store::ObjectStore& store,
                           const Row& row) {
  if (auto id = store::ObjectId::from_bytes(row.revision.object_id)) {
    auto object = store.get_object(*id);
    if (object) {
      auto done = complete_loose_intent(conn, store, row, *object);
      if (!done) return std::unexpected(done.error());
      return {};
    }
    // A read that failed for another reason than absence or damage may work
    // later: keep the row and say why.
    if (!object.error().is(Error::ObjectMissing) && !object.error().is(Error::Damaged))
      return std::unexpected(object.error());
    PackIndex packs;
    auto found = packs.find(store, row);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      auto done = finish_one_packed(conn, row, std::move(**found));
      if (!done) return std::unexpected(done.error());
      return {};
    }
  }
  return discard_intent(conn, row.id);
}

// Takes a row at step 2 or 3 to its revision: the marker (again, harmlessly,
// at step 3), step 3, the revision row.
Result<std::int64_t> complete_stored(sqlite::Connection& conn, const store::ObjectStore& store,
                                     Row& row, CrashSeam* seam) {
  if (row.step == Step::Stored) {
    if (auto m = commit_marker(store, row); !m) return std::unexpected(m.error());
    if (auto r = reach(seam, After::MarkerWritten); !r) return std::unexpected(r.error());
    if (auto s = set_step(conn, row.id, Step::Committed); !s) return std::unexpected(s.error());
    row.step = Step::Committed;
    if (auto r = reach(seam, After::MarkedCommitted); !r) return std::unexpected(r.error());
  }
  auto id = finish(conn, row);
  if (!id) return id;
  if (auto r = reach(seam, After::Finished); !r) return std::unexpected(r.error());
  return id;
}

}  // namespace

// ---- rows and records ------------------------------------------------------------

Result<base::Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0 || !base::is_lower_hex(text)) return damaged(kRecordHex);
  auto bytes = base::from_hex(text);
  if (!bytes) return damaged(kRecordHex);
  return std::move(*bytes);
}

namespace {

// The record's values as JSON: integers, byte strings as hex, none as null.
void write_record_value(std::string& out, std::int64_t v) { json::write_i64(out, v); }
void write_record_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_record_value(std::string& out, const base::Bytes& v) {
  json::write_string(out, base::to_hex(v));
}
template <class T>
void write_record_value(std::string& out, const std::optional<T>& v) {
  if (v) {
    write_record_value(out, *v);
  } else {
    out += "null";
  }
}

// The record's values read back, each with this module's own refusals.
void read_record_value(const RecordFields& f, FirstFailure& first, std::string_view key,
                       std::int64_t& out) {
  out = first.take(f.integer(key));
}
void read_record_value(const RecordFields& f, FirstFailure& first, std::string_view key,
                       bool& out) {
  out = first.take(f.boolean(key));
}
void read_record_value(const RecordFields& f, FirstFailure& first, std::string_view key,
                       base::Bytes& out) {
  out = first.take(f.hex(key));
}
void read_record_value(const RecordFields& f, FirstFailure&, std::string_view key,
                       std::optional<std::int64_t>& out) {
  out = f.lenient_integer(key);
}
void read_record_value(const RecordFields& f, FirstFailure& first, std::string_view key,
                       std::optional<base::Bytes>& out) {
  out = first.take(f.optional_hex(key));
}

}  // namespace

std::string encode_record(const index::RevisionInput& r, std::uint64_t generation) {
  std::string out = "{";
  std::apply(
      [&](const auto&... field) {
        ((json::write_string(out, field.name), out += ':', write_record_value(out, r.*field.member),
          out += ','),
         ...);
      },
      index::kRevisionFields);
  json::write_string(out, "generation");
  out += ':';
  json::write_u64(out, generation);
  out += '}';
  return out;
}

Result<Record> decode_record(std::string_view text) {
  auto tree = json::parse(text, kRecordDepth);
  if (!tree) return std::unexpected(Error::manifest_json(tree.error().message()));
  const RecordFields f(*tree);
  FirstFailure first;
  // Read in the record's order: the refusal reported is that of the first
  // key in that order.
  Record out;
  std::apply(
      [&](const auto&... field) {
        (read_record_value(f, first, field.name, out.revision.*field.member), ...);
      },
      index::kRevisionFields);
  out.generation = first.take(f.unsigned_integer("generation"));
  return first.result(std::move(out));
}

Result<RawRow> raw_row(const sqlite::Statement& row) {
  FirstFailure first;
  RawRow raw{
      .id = first.take(row.get_int(0)),
      .node_id = first.take(row.get_opt_int(1)),
      .seq = first.take(row.get_opt_int(2)),
      .step = first.take(row.get_int(3)),
      .record = first.take(row.get_opt_text(4)),
  };
  return first.result(std::move(raw));
}

Result<Row> parse_row(const RawRow& raw) {
  if (!raw.node_id || !raw.seq || !raw.record) return damaged(kIncompleteRow);
  auto record = decode_record(*raw.record);
  if (!record) return std::unexpected(record.error());
  if (record->revision.node_id != *raw.node_id || record->revision.seq != *raw.seq)
    return damaged(kRowMismatch);
  if (raw.step < 1 || raw.step > 5) return damaged(kBadStep);
  return Row{
      .revision = std::move(record->revision),
      .id = raw.id,
      .node_id = *raw.node_id,
      .seq = *raw.seq,
      .generation = record->generation,
      .step = static_cast<Step>(raw.step),
  };
}

Result<std::optional<Row>> load_row(sqlite::Connection& conn, std::int64_t node_id,
                                    std::int64_t seq) {
  static const std::string sql = std::string(kSelectRows) + " WHERE node_id = ?1 AND seq = ?2";
  auto raw = sqlite::query_first<RawRow>(conn, sql, raw_row, node_id, seq);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<Row>{};
  auto row = parse_row(**raw);
  if (!row) return std::unexpected(row.error());
  return std::optional<Row>(std::move(*row));
}

Result<std::vector<Listed>> all_rows(sqlite::Connection& conn) {
  static const std::string sql = std::string(kSelectRows) + " ORDER BY id";
  auto raws = sqlite::query_all<RawRow>(conn, sql, raw_row);
  if (!raws) return std::unexpected(raws.error());
  std::vector<Listed> out;
  out.reserve(raws->size());
  for (const RawRow& raw : *raws) {
    auto row = parse_row(raw);
    if (row) {
      out.emplace_back(std::move(*row));
    } else {
      out.emplace_back(Unreadable{raw.id, raw.node_id.value_or(-1), raw.seq.value_or(-1)});
    }
  }
  return out;
}

Result<void> set_step(sqlite::Connection& conn, std::int64_t id, Step step) {
  return durable(conn, [&](sqlite::Connection& c) -> Result<void> {
    auto r = c.execute("UPDATE journal SET step = ?1 WHERE id = ?2",
                       static_cast<std::int64_t>(step), id);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

Result<void> bump_attempts(sqlite::Connection& conn, std::int64_t id) {
  return durable(conn, [&](sqlite::Connection& c) -> Result<void> {
    auto r = c.execute("UPDATE journal SET attempts = attempts + 1 WHERE id = ?1", id);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

Result<std::optional<std::int64_t>> revision_id(sqlite::Connection& conn, std::int64_t node_id,
                                                std::int64_t seq) {
  return sqlite::query_first<std::int64_t>(
      conn, "SELECT id FROM revisions WHERE node_id = ?1 AND seq = ?2", sqlite::first_int, node_id,
      seq);
}

Result<std::optional<PackLocation>> pack_of(sqlite::Connection& conn, std::int64_t id) {
  return sqlite::query_first<PackLocation>(
      conn, "SELECT pack, pack_offset FROM journal WHERE id = ?1 AND pack IS NOT NULL",
      [](const sqlite::Statement& row) {
        sqlite::RowReader r(row);
        PackLocation at{r.text(0), r.integer(1)};
        return r.result(std::move(at));
      },
      id);
}

// ---- durable transactions --------------------------------------------------------

namespace detail {
Result<void> set_synchronous_full(sqlite::Connection& conn) {
  return conn.exec_batch("PRAGMA synchronous = FULL");
}
Result<void> set_synchronous_normal(sqlite::Connection& conn) {
  return conn.exec_batch("PRAGMA synchronous = NORMAL");
}
}  // namespace detail

// ---- capture ---------------------------------------------------------------------

namespace {
// The id of the row's revision, inserted now unless it is indexed already.
Result<std::int64_t> indexed_revision(sqlite::Connection& conn, const Row& row) {
  auto existing = revision_id(conn, row.node_id, row.seq);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  return index::insert_revision_on(conn, row.revision);
}
}  // namespace

Result<void> commit_marker(const store::ObjectStore& store, const Row& row) {
  auto id = object_of(row);
  if (!id) return std::unexpected(id.error());
  if (auto object = store.verify_object(*id); !object) return std::unexpected(object.error());
  if (row.revision.stored_size < 0) return damaged(kNegativeSize);
  return store.commit(row.generation,
                      store::CommitMarker{*id, static_cast<std::uint64_t>(row.revision.stored_size),
                                          row.node_id, row.seq});
}

Result<void> commit_markers(const store::ObjectStore& store, std::span<const Row> rows) {
  std::vector<store::ObjectStore::Commit> commits;
  commits.reserve(rows.size());
  for (const Row& row : rows) {
    auto id = object_of(row);
    if (!id) return std::unexpected(id.error());
    if (row.revision.stored_size < 0) return damaged(kNegativeSize);
    // The store checks each object before it writes the marker.
    commits.push_back(
        {row.generation,
         store::CommitMarker{*id, static_cast<std::uint64_t>(row.revision.stored_size), row.node_id,
                             row.seq}});
  }
  return store.commit_all(commits);
}

Result<std::int64_t> finish(sqlite::Connection& conn, const Row& row) {
  return durable(conn, [&](sqlite::Connection& c) -> Result<std::int64_t> {
    auto id = indexed_revision(c, row);
    if (!id) return id;
    if (auto d = c.execute("DELETE FROM journal WHERE id = ?1", row.id); !d)
      return std::unexpected(d.error());
    return id;
  });
}

Result<std::vector<std::int64_t>> finish_packed(sqlite::Connection& conn, std::span<const Row> rows,
                                                const PackLocations& locations) {
  return durable(conn, [&](sqlite::Connection& c) -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const Row& row : rows) {
      auto location = locations.find(row.id);
      if (location == locations.end()) return damaged(kNoPack);
      auto id = indexed_revision(c, row);
      if (!id) return std::unexpected(id.error());
      if (auto p = c.execute("INSERT OR IGNORE INTO packed (rev_id, pack, pack_offset) "
                             "VALUES (?1, ?2, ?3)",
                             *id, location->second.pack, location->second.offset);
          !p)
        return std::unexpected(p.error());
      if (auto d = c.execute("DELETE FROM journal WHERE id = ?1", row.id); !d)
        return std::unexpected(d.error());
      ids.push_back(*id);
    }
    return ids;
  });
}

Result<void> refresh_encrypted_intent(sqlite::Connection& conn, const store::ObjectStore& store,
                                      const PendingCapture& pending) {
  if (pending.revision.crypto != index::kCryptoSealed) return {};
  auto row = load_row(conn, pending.revision.node_id, pending.revision.seq);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->step != Step::Intent || !names_other_bytes(**row, pending)) return {};
  auto report = replay(conn, store);
  if (!report) return std::unexpected(report.error());
  return {};
}

Result<void> refresh_stale_intent(sqlite::Connection& conn, const store::ObjectStore& store,
                                  const PendingCapture& pending) {
  if (auto r = refresh_encrypted_intent(conn, store, pending); !r) return r;
  // What is still stale now is a plain intent, or a sealed one that replay
  // had to leave (its loose object damaged).
  auto row = load_row(conn, pending.revision.node_id, pending.revision.seq);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->step != Step::Intent || !names_other_bytes(**row, pending)) return {};
  return settle_intent(conn, store, **row);
}

Result<std::int64_t> capture(sqlite::Connection& conn, const store::ObjectStore& store,
                             const PendingCapture& pending, CrashSeam* seam,
                             std::span<const base::Hash32> hashed) {
  if (auto r = refresh_stale_intent(conn, store, pending); !r) return std::unexpected(r.error());
  auto existing = revision_id(conn, pending.revision.node_id, pending.revision.seq);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;

  auto found = load_row(conn, pending.revision.node_id, pending.revision.seq);
  if (!found) return std::unexpected(found.error());
  Row row;
  // Whether the row's object id was hashed from these very bytes in this call.
  bool named_here = false;
  if (*found) {
    // An earlier attempt's row is completed with its own record.
    row = std::move(**found);
  } else {
    const PendingCapture* one = &pending;
    const base::Hash32* given = hashed.size() == 1 ? hashed.data() : nullptr;
    auto written = write_intents(conn, std::span<const PendingCapture* const>(&one, 1),
                                 std::nullopt, std::span<const base::Hash32* const>(&given, 1));
    if (!written) return std::unexpected(written.error());
    row = std::move(written->front());
    named_here = true;
    if (auto r = reach(seam, After::Intent); !r) return std::unexpected(r.error());
  }

  switch (row.step) {
    case Step::Indexed:
      return damaged(kIndexedRow);
    case Step::Packed: {
      // Left by an interrupted batch: its object sits in a pack, and the
      // revision must be indexed together with that place.
      auto location = verified_location(conn, store, row);
      if (!location) return std::unexpected(location.error());
      return finish_one_packed(conn, row, std::move(*location));
    }
    case Step::Intent: {
      auto expected = store::ObjectId::from_bytes(row.revision.object_id);
      if (!expected) return damaged(kBytesDiffer);
      // An intent written just now names these bytes already; the store
      // checks what it wrote against that id as it reads it back.
      const base::ByteView bytes(pending.bytes);
      Result<store::ObjectId> stored = *expected;
      if (named_here) {
        auto put = store.put_objects(std::span(&bytes, 1), std::span(&*expected, 1));
        if (!put) return std::unexpected(put.error());
        stored = put->front();
      } else {
        stored = store.put_object(bytes);
      }
      if (!stored) return std::unexpected(stored.error());
      if (*expected != *stored) return damaged(kBytesDiffer);
      if (auto r = reach(seam, After::ObjectStored); !r) return std::unexpected(r.error());
      if (auto s = set_step(conn, row.id, Step::Stored); !s) return std::unexpected(s.error());
      row.step = Step::Stored;
      if (auto r = reach(seam, After::MarkedStored); !r) return std::unexpected(r.error());
      break;
    }
    case Step::Stored:
    case Step::Committed:
      break;
  }
  return complete_stored(conn, store, row, seam);
}

namespace {

// The caller's hash of item `i`'s bytes, or null when it gave none.
const base::Hash32* hash_at(std::span<const base::Hash32> hashed,
                            std::span<const PendingCapture> pending, std::size_t i) {
  return hashed.size() == pending.size() ? &hashed[i] : nullptr;
}
// The same as a list of one, for `capture`.
std::span<const base::Hash32> hashes_at(std::span<const base::Hash32> hashed,
                                        std::span<const PendingCapture> pending, std::size_t i) {
  if (hashed.size() != pending.size()) return {};
  return hashed.subspan(i, 1);
}

// Moves every row to `step` in one durable transaction.
Result<void> set_steps(sqlite::Connection& conn, std::span<Row> rows, Step step) {
  auto moved = durable(conn, [&](sqlite::Connection& c) -> Result<void> {
    for (const Row& row : rows) {
      auto r = c.execute("UPDATE journal SET step = ?1 WHERE id = ?2",
                         static_cast<std::int64_t>(step), row.id);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  if (!moved) return moved;
  for (Row& row : rows) row.step = step;
  return {};
}

// Inserts the revisions of the rows (those not indexed already) and deletes
// the rows, in one durable transaction.
Result<std::vector<std::int64_t>> finish_all(sqlite::Connection& conn, std::span<const Row> rows) {
  return durable(conn, [&](sqlite::Connection& c) -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const Row& row : rows) {
      auto id = indexed_revision(c, row);
      if (!id) return std::unexpected(id.error());
      if (auto d = c.execute("DELETE FROM journal WHERE id = ?1", row.id); !d)
        return std::unexpected(d.error());
      ids.push_back(*id);
    }
    return ids;
  });
}

}  // namespace

namespace {

// A batch's items on their way to the index: an item answered already has its
// revision id in `slots`; the others have a journal row in `rows` (pending
// item `position`) or are new.
struct BatchRow {
  std::size_t position;
  Row row;
};
struct Batch {
  std::vector<std::optional<std::int64_t>> slots;
  std::vector<BatchRow> rows;
  std::vector<std::size_t> new_positions;
};

// Reads where each item stands: indexed already, left by an earlier attempt
// (a loose capture that stored its object is finished the loose way), or new.
Result<Batch> sort_batch(sqlite::Connection& conn, const store::ObjectStore& store,
                         std::span<const PendingCapture> pending) {
  Batch batch;
  batch.slots.resize(pending.size());
  // With no row in the journal there is nothing to settle or complete, and
  // nothing here writes: each item is only looked up among the revisions,
  // all in one read transaction.
  auto any_row =
      sqlite::query_first<std::int64_t>(conn, "SELECT 1 FROM journal LIMIT 1", sqlite::first_int);
  if (!any_row) return std::unexpected(any_row.error());
  if (!*any_row) {
    std::optional<sqlite::Transaction> reads;
    if (!conn.in_transaction()) {
      if (auto tx = conn.begin()) reads.emplace(std::move(*tx));
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto existing = revision_id(conn, pending[i].revision.node_id, pending[i].revision.seq);
      if (!existing) return std::unexpected(existing.error());
      if (*existing) {
        batch.slots[i] = **existing;
      } else {
        batch.new_positions.push_back(i);
      }
    }
    if (reads) {
      if (auto c = reads->commit(); !c) return std::unexpected(c.error());
    }
    return batch;
  }
  // Stale intents are settled before any row is read: settling one item's
  // intent may run replay, which completes rows of other items.
  for (const PendingCapture& p : pending) {
    if (auto r = refresh_stale_intent(conn, store, p); !r) return std::unexpected(r.error());
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const PendingCapture& p = pending[i];
    auto existing = revision_id(conn, p.revision.node_id, p.revision.seq);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      batch.slots[i] = **existing;
      continue;
    }
    auto found = load_row(conn, p.revision.node_id, p.revision.seq);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      batch.new_positions.push_back(i);
      continue;
    }
    Row& row = **found;
    switch (row.step) {
      case Step::Indexed:
        return damaged(kIndexedRow);
      case Step::Stored:
      case Step::Committed: {
        // Left by a loose capture that failed after storing its object: it
        // is finished the loose way, or it would hold up every batch it joins.
        auto id = complete_stored(conn, store, row, nullptr);
        if (!id) return std::unexpected(id.error());
        batch.slots[i] = *id;
        break;
      }
      case Step::Intent:
      case Step::Packed:
        batch.rows.push_back({i, std::move(row)});
        break;
    }
  }
  return batch;
}

// Work handed to the work pool while this thread journals: waited for on
// every way out, before anything it reads goes away.
class Beside {
 public:
  explicit Beside(std::function<void()> work)
      : job_(base::WorkPool::shared().start_first(
            1, 2, [work = std::move(work)](std::size_t) { work(); })) {}
  ~Beside() { wait(); }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  void wait() {
    if (job_) base::WorkPool::shared().wait(job_);
    job_.reset();
  }

 private:
  base::WorkPool::Handle job_;
};

// Whether the pack staged ahead holds exactly the objects of these rows, in
// their order.
bool staged_for(const pack::Staged& staged, const std::vector<const BatchRow*>& rows) {
  if (staged.layout.size() != rows.size()) return false;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const pack::Entry& e = staged.layout[k];
    const Row& row = rows[k]->row;
    if (e.node_id != row.node_id || e.seq != row.seq ||
        !std::equal(e.object_id.bytes.begin(), e.object_id.bytes.end(),
                    row.revision.object_id.begin(), row.revision.object_id.end())) {
      return false;
    }
  }
  return true;
}

// Writes one pack of the objects of every row still at its intent and marks
// those rows packed; answers where each one lies. A pack staged ahead for
// exactly those objects is put under its key instead of being written again.
Result<PackLocations> pack_intents(sqlite::Connection& conn, const store::ObjectStore& store,
                                   std::span<const PendingCapture> pending,
                                   std::uint64_t generation, const std::vector<BatchRow>& rows,
                                   CrashSeam* seam, pack::Written* written_out,
                                   std::optional<Result<pack::Staged>>* ahead) {
  std::vector<const BatchRow*> to_pack;
  for (const BatchRow& t : rows) {
    if (t.row.step == Step::Intent) to_pack.push_back(&t);
  }
  if (to_pack.empty()) return PackLocations{};
  std::vector<pack::PackEntry> entries;
  entries.reserve(to_pack.size());
  for (const BatchRow* t : to_pack) {
    auto id = object_of(t->row);
    if (!id) return std::unexpected(id.error());
    entries.push_back(pack::PackEntry{pending[t->position].bytes, *id, t->row.node_id, t->row.seq});
  }
  auto written = [&]() -> Result<pack::Written> {
    if (ahead != nullptr && *ahead && **ahead && staged_for(***ahead, to_pack)) {
      pack::Staged staged = std::move(***ahead);
      ahead->reset();
      return pack::publish(store, std::move(staged));
    }
    if (ahead != nullptr) ahead->reset();
    return pack::write(store, generation, entries);
  }();
  if (!written) return std::unexpected(written.error());
  if (auto r = reach(seam, After::PackWritten); !r) return std::unexpected(r.error());
  auto marked = durable(conn, [&](sqlite::Connection& c) -> Result<PackLocations> {
    PackLocations placed;
    const std::size_t pairs = std::min(to_pack.size(), written->layout.size());
    for (std::size_t k = 0; k < pairs; ++k) {
      const std::uint64_t offset = written->layout[k].offset;
      if (offset > kMaxOffset) return std::unexpected(Error(Error::TooLarge));
      const std::int64_t row_id = to_pack[k]->row.id;
      auto r = c.execute("UPDATE journal SET step = ?1, pack = ?2, pack_offset = ?3 WHERE id = ?4",
                         static_cast<std::int64_t>(Step::Packed), written->key,
                         static_cast<std::int64_t>(offset), row_id);
      if (!r) return std::unexpected(r.error());
      placed.insert_or_assign(row_id,
                              PackLocation{written->key, static_cast<std::int64_t>(offset)});
    }
    return placed;
  });
  if (!marked) return std::unexpected(marked.error());
  if (written_out != nullptr) *written_out = std::move(*written);
  if (auto r = reach(seam, After::MarkedPacked); !r) return std::unexpected(r.error());
  return std::move(*marked);
}

}  // namespace

Result<std::vector<std::int64_t>> capture_loose(sqlite::Connection& conn,
                                                const store::ObjectStore& store,
                                                std::span<const PendingCapture> pending,
                                                CrashSeam* seam,
                                                std::span<const base::Hash32> hashed) {
  // An item indexed already is answered as it is; one with a row left by an
  // earlier attempt is completed alone, from that row.
  auto batch = sort_batch(conn, store, pending);
  if (!batch) return std::unexpected(batch.error());
  std::vector<std::optional<std::int64_t>> slots = std::move(batch->slots);
  for (const BatchRow& t : batch->rows) {
    auto id =
        capture(conn, store, pending[t.position], nullptr, hashes_at(hashed, pending, t.position));
    if (!id) return std::unexpected(id.error());
    slots[t.position] = *id;
  }
  const std::vector<std::size_t>& fresh_at = batch->new_positions;
  std::vector<const PendingCapture*> fresh;
  std::vector<const base::Hash32*> fresh_hashed;
  fresh.reserve(fresh_at.size());
  for (std::size_t i : fresh_at) {
    fresh.push_back(&pending[i]);
    fresh_hashed.push_back(hash_at(hashed, pending, i));
  }

  if (!fresh.empty()) {
    // With every object named by the hash of its bytes, the objects are
    // written, synced under temporary names, on the work pool while their
    // intents are journaled, and put under their keys only once those are
    // durable.
    std::vector<base::ByteView> ahead_objects;
    std::vector<store::ObjectId> ahead_ids;
    std::optional<Result<store::ObjectStore::StagedObjects>> ahead;
    std::optional<Beside> staging;
    if (std::all_of(fresh_hashed.begin(), fresh_hashed.end(),
                    [](const base::Hash32* h) { return h != nullptr; })) {
      for (std::size_t k = 0; k < fresh.size(); ++k) {
        ahead_objects.push_back(fresh[k]->bytes);
        ahead_ids.push_back(store::ObjectId::from_hash(*fresh_hashed[k]));
      }
      staging.emplace([&] { ahead.emplace(store.stage_objects(ahead_objects, ahead_ids)); });
    }
    // Every step of every item is durable before any item takes the next:
    // each row passes through the states of a capture of its own, with one
    // transaction per step for all of them.
    auto rows = write_intents(conn, fresh, std::nullopt, fresh_hashed);
    if (!rows) return std::unexpected(rows.error());
    if (auto r = reach(seam, After::Intent); !r) return std::unexpected(r.error());
    // The intents' ids were hashed from these very bytes just now.
    std::vector<base::ByteView> objects;
    std::vector<store::ObjectId> hashed;
    objects.reserve(rows->size());
    hashed.reserve(rows->size());
    for (std::size_t k = 0; k < rows->size(); ++k) {
      auto expected = store::ObjectId::from_bytes((*rows)[k].revision.object_id);
      if (!expected) return damaged(kBytesDiffer);
      objects.push_back(fresh[k]->bytes);
      hashed.push_back(*expected);
    }
    if (staging) staging->wait();
    auto stored = [&]() -> Result<std::vector<store::ObjectId>> {
      if (ahead && *ahead && (*ahead)->ids == hashed) {
        store::ObjectStore::StagedObjects staged = std::move(**ahead);
        ahead.reset();
        return store.publish_objects(std::move(staged));
      }
      ahead.reset();
      return store.put_objects(objects, hashed);
    }();
    if (!stored) return std::unexpected(stored.error());
    for (std::size_t k = 0; k < rows->size(); ++k) {
      if (hashed[k] != (*stored)[k]) return damaged(kBytesDiffer);
    }
    if (auto r = reach(seam, After::ObjectStored); !r) return std::unexpected(r.error());
    if (auto s = set_steps(conn, *rows, Step::Stored); !s) return std::unexpected(s.error());
    if (auto r = reach(seam, After::MarkedStored); !r) return std::unexpected(r.error());
    if (auto m = commit_markers(store, *rows); !m) return std::unexpected(m.error());
    if (auto r = reach(seam, After::MarkerWritten); !r) return std::unexpected(r.error());
    if (auto s = set_steps(conn, *rows, Step::Committed); !s) return std::unexpected(s.error());
    if (auto r = reach(seam, After::MarkedCommitted); !r) return std::unexpected(r.error());
    auto ids = finish_all(conn, *rows);
    if (!ids) return std::unexpected(ids.error());
    if (auto r = reach(seam, After::Finished); !r) return std::unexpected(r.error());
    for (std::size_t k = 0; k < fresh_at.size() && k < ids->size(); ++k) {
      slots[fresh_at[k]] = (*ids)[k];
    }
  }

  std::vector<std::int64_t> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) {
    if (!slot) return damaged(kUnindexed);
    out.push_back(*slot);
  }
  return out;
}

Result<std::vector<std::int64_t>> capture_batch(sqlite::Connection& conn,
                                                const store::ObjectStore& store,
                                                std::span<const PendingCapture> pending,
                                                std::uint64_t generation, CrashSeam* seam,
                                                std::span<const base::Hash32> hashed,
                                                pack::Written* written_out) {
  // Every size is checked before anything is written or settled.
  for (const PendingCapture& p : pending) {
    if (p.bytes.size() > kMaxPackedObject) return damaged(kTooLargeForPack);
  }
  auto sorted = sort_batch(conn, store, pending);
  if (!sorted) return std::unexpected(sorted.error());
  Batch& batch = *sorted;
  std::vector<BatchRow>& rows = batch.rows;

  // Rows read at step 5 are looked up as they were read.
  std::vector<std::size_t> already_packed;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].row.step == Step::Packed) already_packed.push_back(k);
  }

  // With every item new and named by the hash of its bytes, the pack this
  // batch writes is known before its intents are: it is written, synced
  // under a temporary name, on the work pool while they are journaled, and
  // put under its key only once they are durable.
  std::vector<pack::PackEntry> ahead_entries;
  std::optional<Result<pack::Staged>> ahead;
  std::optional<Beside> staging;
  if (rows.empty() && !batch.new_positions.empty() && hashed.size() == pending.size()) {
    ahead_entries.reserve(batch.new_positions.size());
    for (std::size_t i : batch.new_positions) {
      ahead_entries.push_back(
          pack::PackEntry{pending[i].bytes, store::ObjectId::from_hash(hashed[i]),
                          pending[i].revision.node_id, pending[i].revision.seq});
    }
    staging.emplace([&] { ahead.emplace(pack::stage(store, generation, ahead_entries)); });
  }

  if (!batch.new_positions.empty()) {
    std::vector<const PendingCapture*> fresh;
    std::vector<const base::Hash32*> fresh_hashed;
    fresh.reserve(batch.new_positions.size());
    for (std::size_t i : batch.new_positions) {
      fresh.push_back(&pending[i]);
      fresh_hashed.push_back(hash_at(hashed, pending, i));
    }
    auto written = write_intents(conn, fresh, generation, fresh_hashed);
    if (!written) return std::unexpected(written.error());
    for (std::size_t k = 0; k < written->size(); ++k) {
      rows.push_back({batch.new_positions[k], std::move((*written)[k])});
    }
    if (auto r = reach(seam, After::BatchIntents); !r) return std::unexpected(r.error());
  }

  if (staging) staging->wait();
  auto locations = pack_intents(conn, store, pending, generation, rows, seam, written_out, &ahead);
  if (!locations) return std::unexpected(locations.error());
  for (std::size_t k : already_packed) {
    auto location = pack_of(conn, rows[k].row.id);
    if (!location) return std::unexpected(location.error());
    if (*location) locations->insert_or_assign(rows[k].row.id, std::move(**location));
  }

  std::vector<Row> finishing;
  finishing.reserve(rows.size());
  for (const BatchRow& t : rows) finishing.push_back(t.row);
  auto ids = finish_packed(conn, finishing, *locations);
  if (!ids) return std::unexpected(ids.error());
  if (auto r = reach(seam, After::BatchFinished); !r) return std::unexpected(r.error());
  for (std::size_t k = 0; k < rows.size() && k < ids->size(); ++k) {
    batch.slots[rows[k].position] = (*ids)[k];
  }

  std::vector<std::int64_t> out;
  out.reserve(batch.slots.size());
  for (const auto& slot : batch.slots) {
    if (!slot) return damaged(kUnindexed);
    out.push_back(*slot);
  }
  return out;
}

// ---- replay ------------------------------------------------------------------

Result<ReplayReport> replay(sqlite::Connection& conn, const store::ObjectStore& store) {
  auto listed = all_rows(conn);
  if (!listed) return std::unexpected(listed.error());
  ReplayReport report;
  PackIndex packs;

  for (const Listed& entry : *listed) {
    if (const auto* bad = std::get_if<Unreadable>(&entry)) {
      if (auto b = bump_attempts(conn, bad->id); !b) return std::unexpected(b.error());
      report.failed.emplace_back(bad->node_id, bad->seq);
      continue;
    }
    const Row& row = std::get<Row>(entry);
    const NodeSeq at{row.node_id, row.seq};
    auto left = [&](std::vector<NodeSeq>& list) -> Result<void> {
      if (auto b = bump_attempts(conn, row.id); !b) return b;
      list.push_back(at);
      return {};
    };

    switch (row.step) {
      case Step::Intent: {
        const bool sealed = row.revision.crypto == index::kCryptoSealed;
        if (sealed) {
          auto id = object_of(row);
          if (!id) return std::unexpected(id.error());
          auto object = store.get_object(*id);
          if (object) {
            auto done = complete_loose_intent(conn, store, row, *object);
            if (!done) return std::unexpected(done.error());
            report.completed.push_back(at);
            continue;
          }
          if (!object.error().is(Error::ObjectMissing)) {
            if (auto l = left(report.failed); !l) return std::unexpected(l.error());
            continue;
          }
        }
        // A plain intent is only looked for in packs: its loose object, if
        // any, is completed by the next capture of the same revision.
        auto found = packs.find(store, row);
        if (!found) return std::unexpected(found.error());
        if (*found) {
          auto done = finish_one_packed(conn, row, std::move(**found));
          if (!done) return std::unexpected(done.error());
          report.completed.push_back(at);
          continue;
        }
        if (sealed) {
          if (auto d = discard_intent(conn, row.id); !d) return std::unexpected(d.error());
          report.unstored.push_back(at);
        } else if (auto l = left(report.unstored); !l) {
          return std::unexpected(l.error());
        }
        continue;
      }
      case Step::Stored:
      case Step::Committed: {
        auto marked = commit_marker(store, row);
        if (!marked) {
          if (!marked.error().is(Error::ObjectMissing) && !marked.error().is(Error::Damaged))
            return std::unexpected(marked.error());
          if (auto l = left(report.failed); !l) return std::unexpected(l.error());
          continue;
        }
        if (row.step == Step::Stored) {
          if (auto s = set_step(conn, row.id, Step::Committed); !s)
            return std::unexpected(s.error());
        }
        if (auto done = finish(conn, row); !done) return std::unexpected(done.error());
        report.completed.push_back(at);
        continue;
      }
      case Step::Indexed:
        return damaged(kIndexedRow);
      case Step::Packed: {
        auto location = verified_location(conn, store, row);
        if (!location) {
          // Only the lookup of the row's own columns is fatal; an unusable
          // place is left for a later attempt.
          if (location.error().is(Error::Index)) return std::unexpected(location.error());
          if (auto l = left(report.failed); !l) return std::unexpected(l.error());
          continue;
        }
        if (auto done = finish_one_packed(conn, row, std::move(*location)); !done)
          return std::unexpected(done.error());
        report.completed.push_back(at);
        continue;
      }
    }
  }
  return report;
}

}  // namespace kestrin::journal
