// The verify run: the newest generation read back part by part and every
// object checked against its catalog. It writes nothing on the target; the
// objects it finds damaged go into the damage file for the next run.

#include <cctype>
#include <limits>
#include <set>

#include "base/blake3.h"
#include "remote/backup/envelope.h"
#include "remote/backup/keys.h"
#include "remote/backup/run.h"
#include "remote/backup/scan.h"
#include "remote/store/store.h"

namespace kestrin_remote::backup {

namespace base = kestrin::base;

namespace {

// Equal hex texts, either case.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The failures of one object that say the target does not hold what the
// catalog names: the object is damaged, and the run goes on to the next.
bool damage(const BackupError& e) {
  switch (e.kind()) {
    case BackupError::Kind::tampered:
    case BackupError::Kind::unexpected_plaintext:
      return true;
    case BackupError::Kind::store:
      return e.store_error()->kind() == store::StoreError::Kind::too_large;
    default:
      return false;
  }
}

// The vault file an object holds: its name without the root and without a
// versioned-name suffix.
std::string vault_file(std::string_view root, std::string_view name) {
  std::string_view key = logical_path(name);
  if (key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/') {
    key.remove_prefix(root.size() + 1);
  }
  return std::string(key);
}

// The failures that mean a part is missing or broken on the target: the
// stores' words for pieces of a value that do not fit together.
bool missing_part(const store::StoreError& e) {
  if (e.kind() == store::StoreError::Kind::not_found) return true;
  return e.kind() == store::StoreError::Kind::other &&
         (e.word() == "invalid_parts" || e.word() == "bad_parts");
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> entry_stream(store::RemoteStore& store,
                                                    const BackupOptions& options,
                                                    const Entry& entry) {
  base::Blake3 whole = options.keys.hasher();
  std::uint64_t total = 0;
  for (std::uint32_t n = 0; n < entry.parts; ++n) {
    if (auto c = cancelled(options); !c) co_return fail(c.error());
    const std::string name = part_key(entry.key, n);
    auto got = co_await store.get(name);
    if (!got) {
      if (missing_part(got.error())) co_return fail(err::tampered());
      co_return fail(got.error());
    }
    if (!*got) co_return fail(err::tampered());
    auto decoded = decode(**got, base::as_bytes(name), options);
    if (!decoded) co_return fail(decoded.error());
    if (n == 0) {
      if (decoded->flags != entry.flags) co_return fail(err::tampered());
    } else if ((decoded->flags & kFlagSealed) != (entry.flags & kFlagSealed)) {
      co_return fail(err::tampered());
    }
    const base::Bytes& plain = decoded->plain;
    if (entry.parts >= 2) {
      const bool last = n + 1 == entry.parts;
      if (plain.size() > kPartSize || (!last && plain.size() != kPartSize) ||
          (last && plain.empty()) || n >= entry.part_hashes.size() ||
          !same_hex(options.keys.hash(base::ByteView(plain)), entry.part_hashes[n])) {
        co_return fail(err::tampered());
      }
    }
    whole.update(plain);
    total += plain.size();
  }
  std::uint64_t size = total;
  if (options.encrypt && size % 4096 != 0) size = size - size % 4096 + 4096;
  if (size != entry.size) co_return fail(err::tampered());
  if (!same_hex(whole.finalize().hex(), entry.keyed_hash)) co_return fail(err::tampered());
  co_return total;
}

asio::awaitable<Result<VerifyReport>> verify_inner(store::RemoteStore& store,
                                                   const BackupOptions& options, Progress& progress,
                                                   const State* state,
                                                   std::vector<std::string>* damaged_files) {
  if (auto c = cancelled(options); !c) co_return fail(c.error());
  auto catalog = co_await load_catalog(store, options, state);
  if (!catalog) co_return fail(catalog.error());
  auto r = root(options);
  if (!r) co_return fail(err::config_invalid());
  const Body& body = catalog->body;
  std::uint64_t bytes = 0;
  for (const Entry& e : body.entries) {
    bytes = bytes > std::numeric_limits<std::uint64_t>::max() - e.size
                ? std::numeric_limits<std::uint64_t>::max()
                : bytes + e.size;
  }
  progress.counters().files_total.store(body.entries.size());
  progress.counters().bytes_total.store(bytes);
  VerifyReport report;
  std::optional<BackupError> first_damage;
  std::set<std::string> damaged;
  for (const Entry& e : body.entries) {
    if (auto c = cancelled(options); !c) co_return fail(c.error());
    auto total = co_await entry_stream(store, options, e);
    if (!total) {
      if (!damage(total.error())) co_return fail(total.error());
      if (!first_damage) first_damage = total.error();
      damaged.insert(e.key);
      if (damaged_files != nullptr) damaged_files->push_back(vault_file(*r, e.key));
      progress.counters().files_done.fetch_add(1);
      continue;
    }
    ++report.entries;
    progress.counters().files_done.fetch_add(1);
    progress.counters().bytes_done.fetch_add(*total);
  }
  // What failed is recorded for the next backup run, which stores it again;
  // a generation that passes leaves nothing to mend. A record that cannot be
  // written does not hide what was found.
  (void)save_damaged(options, damaged);
  if (first_damage) co_return fail(*first_damage);
  report.generation = body.generation;
  // The names skipped by the listing are told in the report.
  std::uint64_t foreign = 0;
  if (auto listing = co_await catalog_listing(store, *r, foreign); listing) {
    report.foreign_catalog_names = foreign;
  }
  co_return report;
}

}  // namespace kestrin_remote::backup
