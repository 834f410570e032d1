/*
 * Builds the real vaults, index rows and fake-clock capture runs that the vault tests work on. The
 * index helpers write rows through the connection, index and name keys of an open vault, so a test
 * can have nodes, revisions and events without capturing a file. The capture helpers take the real
 * path: write a file, reconcile its folder, then tick until the queue is empty. A folder must be
 * protected before nodes go under it, because add_path finds its root by position in the vault's
 * list. Checks here use EXPECT, which records a failure without ending the test.
 */
#include "engine/vault/tests/vault_fixture.h"

#include <fstream>

#include "base/blake3.h"
#include "base/file.h"
#include "engine/core/manifest.h"
#include "engine/crypto/names.h"
#include "engine/index/journal.h"
#include "engine/index/pathid.h"
#include "engine/index/tests/index_fixture.h"
#include "engine/restore/restore.h"
#include "engine/vault/tests/vault_capture_fixture.h"

namespace kestrin::vault::testing {

Vault VaultTest::create(bool encrypt) {
  // The id is the shared kVaultId because names and labels sealed by test helpers are bound to
  // that id; under another one the vault could not open them.
  auto v = Vault::create_with_encryption(vault_dir(), kVaultId, "test vault", "1765670400",
                                         manifest::IndexLocation::Beside, volume_root(), keys(),
                                         encrypt);
  EXPECT_TRUE(v.has_value()) << outcome(v);
  return std::move(*v);
}
Vault VaultTest::open() {
  auto v = Vault::open(vault_dir(), volume_root(), keys());
  EXPECT_TRUE(v.has_value()) << outcome(v);
  return std::move(*v);
}
Vault VaultTest::open_read_only() {
  auto v = Vault::open_read_only(vault_dir(), volume_root(), keys());
  EXPECT_TRUE(v.has_value()) << outcome(v);
  return std::move(*v);
}

fs::path VaultTest::folder(const std::string& relative) {
  fs::path p = data() / relative;
  fs::create_directories(p);
  return p;
}

// A failed protect answers -1, so later comparisons with a real folder id fail as well.
std::int64_t VaultTest::protect(Vault& v, const fs::path& p) {
  auto id = v.protect(p);
  EXPECT_TRUE(id.has_value()) << outcome(id);
  return id.value_or(-1);
}

manifest::Manifest VaultTest::stored_manifest() const {
  auto bytes = base::read_file(vault_dir() / "kestrin.json");
  EXPECT_TRUE(bytes.has_value());
  auto m = manifest::read(base::ByteView(*bytes));
  EXPECT_TRUE(m.has_value()) << outcome(m);
  return *m;
}
// Answers the raw text unparsed, so a before-and-after comparison also catches a change in key
// order or spacing.
std::string VaultTest::manifest_text() const {
  auto bytes = base::read_file(vault_dir() / "kestrin.json");
  return bytes ? std::string(base::as_text(*bytes)) : std::string("<unreadable>");
}

// Walks the path one part at a time, reusing a node that exists and creating one that does not,
// and answers the last node's id. An empty path has no parts and answers -1.
std::int64_t add_path(const Vault& v, std::size_t position, const fs::path& relative) {
  const Root& root = v.roots().at(position);
  std::optional<std::int64_t> parent;
  std::vector<fs::path> parts(relative.begin(), relative.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i].native();
    auto key = pathid::lookup_key(pathid::OsName::from_unix_bytes(base::as_bytes(name)),
                                  root.name_rules());
    EXPECT_TRUE(key.has_value());
    // The flag tells whether the number beside it is a node id or a root id, so the first part
    // under root 1 and a child of node 1 do not share a scope.
    const names::Token token =
        v.names().token(parent.has_value(), parent.value_or(root.id), base::as_bytes(*key));
    auto found = v.index().find_node(root.id, parent, token);
    EXPECT_TRUE(found.has_value());
    if (*found) {
      parent = **found;
      continue;
    }
    // The original spelling is sealed, not the lookup key, and bound to the vault id and the
    // token.
    auto sealed = v.names().seal(names::NameCipher::aad(base::as_bytes(kVaultId), "node", token),
                                 base::as_bytes(name));
    EXPECT_TRUE(sealed.has_value());
    // For x/f.txt, i = 0 makes x a folder and i = 1, the last of two parts, makes f.txt a file.
    auto id = v.index().upsert_node(index::NodeInput{
        .root_id = root.id,
        .parent_id = parent,
        .name_os = *sealed,
        .lookup_key = base::Bytes(token.begin(), token.end()),
        .kind = i + 1 == parts.size() ? index::kNodeFile : index::kNodeFolder,
    });
    EXPECT_TRUE(id.has_value()) << outcome(id);
    parent = *id;
  }
  return parent.value_or(-1);
}

// Inserts a row and stores no object, so such a revision has no content to rebuild. Times follow
// seq: seq 3 is captured at 1003 with mtime 503, which keeps higher numbers later.
std::int64_t add_revision(const Vault& v, std::int64_t node, std::int64_t seq,
                          RevisionShape shape) {
  index::RevisionInput r;
  r.node_id = node;
  r.seq = seq;
  r.captured_ns = 1000 + seq;
  r.mtime_ns = 500 + seq;
  r.size = shape.size;
  // Revisions of one node share a content hash and differ by object id. Both fill bytes keep just
  // the low 8 bits, so node 257 gets the same hash as node 1.
  r.blake3 = base::Bytes(32, static_cast<std::uint8_t>(node));
  r.object_id = base::Bytes(32, static_cast<std::uint8_t>(seq));
  r.codec = index::kCodecFull;
  r.level = 3;
  r.crypto = shape.crypto;
  r.stored_size = shape.stored_size;
  r.state = shape.state;
  auto id = index::insert_revision_on(v.index().connection(), r);
  EXPECT_TRUE(id.has_value()) << outcome(id);
  return id.value_or(-1);
}

// Size and hash come from the plain content, whatever form the stored bytes have. The caller must
// pass bytes that fit the crypto value, since nothing here compares them.
journal::PendingCapture pending_capture(std::int64_t node, base::ByteView content,
                                        base::Bytes stored, std::int64_t crypto,
                                        std::uint64_t generation) {
  const base::Hash32 hash = base::blake3(content);
  journal::PendingCapture p;
  p.revision.node_id = node;
  p.revision.seq = 1;
  p.revision.size = static_cast<std::int64_t>(content.size());
  p.revision.blake3 = base::Bytes(hash.bytes.begin(), hash.bytes.end());
  p.revision.codec = index::kCodecFull;
  p.revision.level = 3;
  p.revision.crypto = crypto;
  p.revision.state = index::kStateCommitted;
  p.bytes = std::move(stored);
  p.generation = generation;
  return p;
}

// The time is 7 for every event added here, so events of one node cannot be told apart by time.
// Without another node the column is NULL.
void add_event(const Vault& v, std::int64_t node, std::int64_t kind,
               std::optional<std::int64_t> other) {
  auto r = v.index().connection().execute(
      "INSERT INTO node_events(node_id, at_ns, kind, other_node) VALUES (?1, ?2, ?3, ?4)", node,
      std::int64_t{7}, kind, other);
  EXPECT_TRUE(r.has_value()) << outcome(r);
}

fs::path CaptureVaultTest::write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(out.good()) << path;
  return path;
}

// docs() creates the folder before protect sees it, which matters because protect refuses a
// missing path.
Vault CaptureVaultTest::vault_with_docs(bool encrypt) {
  Vault v = create(encrypt);
  protect(v, docs());
  return v;
}
// The reconcile runs at `now` and the first tick one second later.
std::vector<TickReport> CaptureVaultTest::capture_docs(Vault& v, std::int64_t& now) {
  EXPECT_TRUE(v.reconcile(docs(), now).has_value());
  return settle(v, now);
}

std::vector<TickReport> CaptureVaultTest::settle(Vault& v, std::int64_t& now) {
  std::vector<TickReport> reports;
  // The first tick runs even with nothing pending, so a caller gets a report for an idle vault
  // too. Starting at 0 with the queue empty after the third tick gives three reports and leaves
  // `now` at 3 seconds.
  for (int i = 0; i < 60 && (i == 0 || v.pending() > 0); ++i) {
    now += kSecond;
    auto r = v.tick(now);
    EXPECT_TRUE(r.has_value()) << outcome(r);
    if (!r) break;
    reports.push_back(std::move(*r));
  }
  EXPECT_EQ(v.pending(), 0u);
  return reports;
}

// Counters add up and failure reasons add up by key, while the low-disk flag stays set once a
// single tick has reported it.
TickReport CaptureVaultTest::total(const std::vector<TickReport>& reports) {
  TickReport sum;
  for (const TickReport& r : reports) {
    sum.revisions.insert(sum.revisions.end(), r.revisions.begin(), r.revisions.end());
    sum.unchanged += r.unchanged;
    sum.requeued += r.requeued;
    sum.failed += r.failed;
    for (const auto& [k, n] : r.failed_by) sum.failed_by[k] += n;
    sum.skipped_empty += r.skipped_empty;
    sum.evicted += r.evicted;
    sum.paused_low_disk = sum.paused_low_disk || r.paused_low_disk;
  }
  return sum;
}

// An event without another node reads as (kind, 0), so a zero in second place does not mean that
// the event is missing.
std::pair<std::int64_t, std::int64_t> CaptureVaultTest::newest_event(const Vault& v,
                                                                     std::int64_t node) {
  auto e = v.index().latest_event(node);
  EXPECT_TRUE(e.has_value());
  if (!e || !*e) return {0, 0};
  return {(*e)->kind, (*e)->other_node.value_or(0)};
}

// The path needs at least one history entry; a file that is queued but not yet captured may have
// none.
std::int64_t CaptureVaultTest::node_of(const Vault& v, const fs::path& path) {
  auto h = v.history(path);
  EXPECT_TRUE(h.has_value() && !h->empty()) << path;
  return h && !h->empty() ? h->front().node_id : -1;
}

// The spool object stays alive until the rebuilt file has been read. The two marker texts tell a
// failed rebuild from a rebuilt file that could not be read.
std::string CaptureVaultTest::content_of(const Vault& v, std::int64_t revision_id) {
  restore::Spool spool(v.spool_dir());
  auto m = restore::materialize_revision(v.index(), v.store(), revision_id, spool);
  EXPECT_TRUE(m.has_value()) << outcome(m);
  if (!m) return "<failed>";
  auto bytes = base::read_file(m->first);
  return bytes ? std::string(base::as_text(*bytes)) : "<unreadable>";
}

// The query must yield a number as its text; std::stoll throws on anything else, which fails the
// test.
std::int64_t CaptureVaultTest::count(const Vault& v, std::string_view sql) {
  return std::stoll(index::testing::one_text(v.index().connection(), sql));
}

}  // namespace kestrin::vault::testing
