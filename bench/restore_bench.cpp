// Restore throughput of one 1 GiB file stored in full, as a chain of eight
// deltas on that full revision, and as blocks, in a plain and an encrypted
// vault; beside `cp` of the same file (with and without a final sync of the
// copy) and `restic restore` of it from a restic repository (also with a final
// sync, since restic does not sync what it restores and restore does).
//
// The file is half random and half repetitive text, in 1 MiB stripes. Every
// vault, the file and the restic repository live in a folder under
// $KESTRIN_BENCH_DIR (or the system's temporary folder), made once per run
// and removed at the end; preparing them takes several minutes. The restic
// figure is skipped when `restic` is not on the PATH (bench/restore_bench.sh
// installs it). Caches are warm for every contender.
//
// With KESTRIN_BENCH_KEEP naming a folder, the prepared world is made there
// once and kept, and later runs with the same folder reuse it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/blake3.h"
#include "base/file.h"
#include "base/random.h"
#include "codec/codec.h"
#include "engine/blocks/blocks.h"
#include "engine/capture/capture.h"
#include "engine/crypto/crypto.h"
#include "engine/index/index.h"
#include "engine/restore/restore.h"
#include "engine/storage/store.h"

using namespace kestrin;
namespace fs = std::filesystem;

namespace {

// 1 GiB is 1024 stripes of 1 MiB. write_source writes exactly this much, BM_Restore compares the
// restored size with it, and set_bytes turns it into throughput. A kept world holds a source of
// the size it was built with, so a change here needs a new KESTRIN_BENCH_KEEP folder.
constexpr std::uint64_t kFileSize = 1ull << 30;
// make_vault gives this id to the index and to the content cipher, and load_vault builds its
// cipher from the same constant, so a kept world is reopened under the id it was made with.
constexpr std::string_view kVaultId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Callers put the work itself in the argument (mkdtemp, write_all), so this has to stay a
// function: an assert would drop those calls under NDEBUG. abort runs no destructors, so after a
// failure the scratch folder stays on disk.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "restore_bench: %s failed\n", what);
    std::abort();
  }
}
// Takes the Result by value and moves the value out, so a large sealed buffer is not copied on its
// way to the caller. Where success is all that matters, as with put_object, the caller drops what
// is returned.
template <class T>
T must(error::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "restore_bench: %s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

// Owns the folder everything else lives in. A temporary folder is deleted with this object; a kept
// one is left for the next run.
struct Scratch {
  Scratch() {
    // A set KESTRIN_BENCH_KEEP wins over KESTRIN_BENCH_DIR; an empty one counts as unset.
    if (const char* keep = std::getenv("KESTRIN_BENCH_KEEP"); keep && *keep) {
      dir = keep;
      kept = true;
      fs::create_directories(dir);
      return;
    }
    const char* env = std::getenv("KESTRIN_BENCH_DIR");
    fs::path base = env ? fs::path(env) : fs::temp_directory_path();
    std::string templ = (base / "kestrin-restore-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside templ, so dir can be taken from it only after this
    // call. It creates just the last path component, so the base folder must exist already.
    check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
    dir = templ;
  }
  ~Scratch() {
    if (kept) return;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  bool kept = false;
};

// 1 MiB stripes: random, then text with a counter, alternately.
void write_source(const fs::path& path) {
  // O_TRUNC matters in a kept folder: when a world is rebuilt there, World deletes the old vaults
  // and repository but leaves the old source in place.
  auto fd = base::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  check(fd.has_value(), "create source");
  base::Bytes stripe(1 << 20);
  // The fixed seed gives the same source on each run, so figures can be compared between runs. It
  // must not be zero: the shifts and xors below would then yield zero for ever.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t at = 0; at < kFileSize; at += stripe.size()) {
    // at >> 20 is the stripe number: at 3 MiB it is 3, which is odd, so that stripe gets text. The
    // 1024 stripes split into 512 random and 512 text ones.
    if ((at >> 20) % 2 == 0) {
      for (std::size_t i = 0; i < stripe.size(); i += 8) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        // The product goes to the output alone; s itself carries on unmultiplied to the next step.
        // Eight bytes are written per step, and the stripe size is a multiple of eight, so the
        // last store ends exactly at the stripe's end.
        const std::uint64_t r = s * 0x2545F4914F6CDD1Dull;
        base::store_le64(stripe.data() + i, r);
      }
    } else {
      std::string line;
      std::size_t i = 0;
      for (std::uint64_t n = at; i < stripe.size(); ++n) {
        line = "line " + std::to_string(n) + " of a document that repeats itself with a counter\n";
        for (char c : line) {
          // The last line is cut where the stripe is full, since 62 does not divide 1 MiB.
          if (i == stripe.size()) break;
          stripe[i++] = static_cast<std::uint8_t>(c);
        }
      }
    }
    check(base::write_all(fd->get(), stripe).has_value(), "write source");
  }
}

// Overwriting lets a run go on in a kept folder where an interrupted one left its `prev` or `cur`
// behind.
void copy_whole(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  check(!ec, "copy");
}

// Version k of the file differs from version k-1 in one 4 KiB page.
void edit(const fs::path& path, int k) {
  // Opened without O_TRUNC, so the page is overwritten in place and the size stays 1 GiB, which
  // BM_Restore's size check relies on for the last delta.
  auto fd = base::open_fd(path, O_WRONLY);
  check(fd.has_value(), "open for edit");
  base::Bytes page(4096, static_cast<std::uint8_t>(k));
  // For k = 1 the page starts at 97 MiB + 12345 = byte 101724217; for k = 8 at 776 MiB + 12345,
  // still inside the 1024 MiB file. The eight pages never overlap. Odd k falls in a text stripe
  // and even k in a random one, so the deltas meet both kinds of data.
  check(base::pwrite_all(fd->get(), page, static_cast<std::uint64_t>(k) * 97 * 1048576 + 12345)
            .has_value(),
        "edit");
}

// The unique_ptr members make this movable but not copyable; load_vault and make_vault hand it
// over by move into World's map.
struct Vault {
  std::unique_ptr<store::ObjectStore> store;
  std::unique_ptr<index::Index> index;
  // Revision ids, as BM_Restore passes them to restore. full and delta8 are the first and ninth
  // revisions of one node; blocks belongs to a node of its own.
  std::int64_t full = 0, delta8 = 0, blocks = 0;
};

index::RevisionInput row(std::int64_t node, std::int64_t seq, const base::Hash32& content,
                         std::uint64_t size, const base::Bytes& stored, std::int64_t codec,
                         std::optional<std::int64_t> base, std::int64_t depth, bool sealed) {
  // The object id is the hash of the bytes as stored, while blake3 holds the hash of the file's
  // content. In an encrypted vault the first therefore covers the sealed bytes. seq also stands in
  // for both times, so they rise along the chain.
  const base::Hash32 oid = base::blake3(base::ByteView(stored));
  return index::RevisionInput{.node_id = node,
                              .seq = seq,
                              .captured_ns = seq,
                              .mtime_ns = seq,
                              .size = static_cast<std::int64_t>(size),
                              .blake3 = base::Bytes(content.bytes.begin(), content.bytes.end()),
                              .object_id = base::Bytes(oid.bytes.begin(), oid.bytes.end()),
                              .base_rev = base,
                              .chain_depth = depth,
                              .codec = codec,
                              .level = 3,
                              .crypto = sealed ? index::kCryptoSealed : index::kCryptoPlain,
                              .stored_size = static_cast<std::int64_t>(stored.size()),
                              .state = index::kStateCommitted,
                              .pinned = false,
                              .meta = std::nullopt};
}

// The full container and eight deltas, each on the version before it, encoded
// once for both vaults. Deltas use 64 MiB chunks: every chunk of a delta
// loads the whole base as its zstd prefix, so 4 MiB chunks would index the
// 1 GiB base 256 times per delta.
struct Chain {
  // Held in memory until both vaults are made. The random stripes do not compress, so full alone
  // takes about half a GiB. deltas[0] turns the source into version 1, and deltas[7] turns version
  // 7 into version 8.
  base::Bytes full;
  kestrin_codec::CodecSummary full_summary;
  std::vector<std::pair<base::Bytes, kestrin_codec::CodecSummary>> deltas;
};

Chain encode_chain(const fs::path& dir, const fs::path& source) {
  Chain chain;
  {
    auto fd = base::open_fd(source, O_RDONLY);
    auto summary =
        kestrin_codec::encode_inner(kestrin_codec::Source::file(std::move(*fd)), chain.full,
                                    kestrin_codec::EncodeOptions{}, nullptr, dir);
    check(summary.has_value(), "encode full");
    chain.full_summary = *summary;
  }
  const fs::path prev = dir / "prev", cur = dir / "cur";
  // The edits are made on copies, because the source must stay version 0: the full container, the
  // block capture, cp and restic all read that same file.
  copy_whole(source, prev);
  kestrin_codec::EncodeOptions options;
  // At 64 MiB a chunk the file has 16 chunks, so the base is loaded 16 times per delta.
  options.chunk_size = kestrin_codec::kMaxChunkSize;
  for (int k = 1; k <= 8; ++k) {
    // cur starts as the previous version, so edits add up: version 3 holds pages 1, 2 and 3 but
    // differs from version 2 in page 3 alone.
    copy_whole(prev, cur);
    edit(cur, k);
    base::Bytes container;
    auto summary = kestrin_codec::encode_delta(
        *base::open_fd(prev, O_RDONLY), *base::open_fd(cur, O_RDONLY), container, options, dir);
    check(summary.has_value(), "encode delta");
    chain.deltas.emplace_back(std::move(container), *summary);
    // The version just encoded becomes the base of the next round. The rename replaces the old
    // prev, so no more than two copies exist beside the source, and after the last round just prev
    // is left to remove.
    fs::rename(cur, prev);
  }
  fs::remove(prev);
  return chain;
}

// Stores one container and its row, and returns the new revision id, which make_vault passes back
// as the base of the next delta. A null cipher means a plain vault, where the container is stored
// as it is.
std::int64_t store_container(Vault& v, std::int64_t node, std::int64_t seq,
                             const base::Bytes& container,
                             const kestrin_codec::CodecSummary& summary, std::int64_t codec,
                             std::optional<std::int64_t> base, std::int64_t depth) {
  const crypto::ContentCipher* cipher = v.store->content();
  base::Bytes stored = container;
  if (cipher) {
    // Sealed as a capture seals: with the metadata record that names the
    // revision, which restore checks against the row.
    capture::Prepared prepared;
    // This row is built from the unsealed container because the record has to exist before sealing
    // can produce the stored bytes. Node, seq, content hash, size, codec, base and depth are the
    // same as in the row inserted below.
    prepared.revision =
        row(node, seq, summary.content_hash, summary.raw_size, container, codec, base, depth, true);
    const base::SecretBytes record =
        must(capture::metadata_record(*v.index, prepared), "metadata record");
    stored = must(cipher->seal(container, record), "seal");
  }
  // The object goes in before its row, so the index never names an object that was not yet stored.
  must(v.store->put_object(stored), "put object");
  return must(index::insert_revision_on(v.index->connection(),
                                        row(node, seq, summary.content_hash, summary.raw_size,
                                            stored, codec, base, depth, cipher != nullptr)),
              "insert revision");
}

// What a kept world needs to open a vault again: its key and revision ids.
void save_vault(const fs::path& dir, const std::array<std::uint8_t, 32>& key, const Vault& v) {
  // make_vault writes this last, so its presence marks a vault whose preparation reached the end.
  // The order (64 hex digits, then full, delta8, blocks) must match what load_vault reads.
  FILE* f = std::fopen((dir / "kept").c_str(), "w");
  check(f != nullptr, "save kept vault");
  for (std::uint8_t b : key) std::fprintf(f, "%02x", b);
  std::fprintf(f, " %lld %lld %lld\n", static_cast<long long>(v.full),
               static_cast<long long>(v.delta8), static_cast<long long>(v.blocks));
  std::fclose(f);
}

std::optional<Vault> load_vault(const fs::path& dir, bool encrypted) {
  FILE* f = std::fopen((dir / "kept").c_str(), "r");
  if (!f) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  Vault v;
  long long ids[3] = {};
  bool ok = true;
  for (auto& b : key) {
    unsigned x = 0;
    // The width 2 takes one byte's digits at a time. After a first failure `ok &&` skips the
    // remaining reads. A plain vault's key digits are read too, just to reach the ids behind them.
    ok = ok && std::fscanf(f, "%2x", &x) == 1;
    b = static_cast<std::uint8_t>(x);
  }
  ok = ok && std::fscanf(f, " %lld %lld %lld", &ids[0], &ids[1], &ids[2]) == 3;
  std::fclose(f);
  // A missing or malformed file is no error: World sees that a vault is absent and prepares
  // everything again. An index that fails to open, by contrast, ends the run through must.
  if (!ok) return std::nullopt;
  v.store = std::make_unique<store::ObjectStore>(fsbackend::FsBackend(dir / "vault"));
  if (encrypted) {
    *v.store =
        v.store->with_content(std::make_shared<crypto::ContentCipher>(std::string(kVaultId), key));
  }
  v.index = std::make_unique<index::Index>(must(index::Index::open(dir / "index.sqlite"), "index"));
  v.full = ids[0];
  v.delta8 = ids[1];
  v.blocks = ids[2];
  return v;
}

Vault make_vault(const fs::path& dir, const fs::path& source, const Chain& chain, bool encrypted) {
  Vault v;
  fs::create_directories(dir / "vault");
  v.store = std::make_unique<store::ObjectStore>(
      must(fsbackend::FsBackend::create(dir / "vault"), "backend"));
  std::array<std::uint8_t, 32> key{};
  if (encrypted) {
    // Drawn anew for each encrypted vault, so the sealed objects can be opened in a later run only
    // with the key that save_vault writes.
    base::random_bytes(key);
    *v.store =
        v.store->with_content(std::make_shared<crypto::ContentCipher>(std::string(kVaultId), key));
  }
  v.index = std::make_unique<index::Index>(
      must(index::Index::create(dir / "index.sqlite", kVaultId), "index"));
  const std::int64_t root =
      must(v.index->add_root(base::as_bytes("r"), index::kPlatformBytes, false, false), "root");
  auto node = [&](std::string_view name) {
    return must(v.index->upsert_node({root, std::nullopt, base::to_bytes(name),
                                      base::to_bytes(name), index::kNodeFile}),
                "node");
  };

  const std::int64_t chain_node = node("chain");
  v.full = store_container(v, chain_node, 1, chain.full, chain.full_summary, index::kCodecFull,
                           std::nullopt, 0);
  std::int64_t base_rev = v.full;
  for (std::size_t k = 0; k < chain.deltas.size(); ++k) {
    // k = 0 gives depth 1 and seq 2 on the full revision; k = 7 gives depth 8 and seq 9. Restoring
    // delta8 thus goes through the whole chain.
    const auto depth = static_cast<std::int64_t>(k + 1);
    base_rev = store_container(v, chain_node, depth + 1, chain.deltas[k].first,
                               chain.deltas[k].second, index::kCodecDelta, base_rev, depth);
  }
  v.delta8 = base_rev;

  // The block form is captured from the source by the engine itself, not built from the Chain, and
  // under a separate node so that it stays out of the chain's history.
  blocks::CaptureArgs args;
  args.node_id = node("blocks");
  args.captured_ns = 1;
  args.generation = 1;
  auto captured = must(blocks::capture(*v.index, *v.store, source, args), "capture");
  // std::get throws if the capture ended in another outcome than Captured, so no wrong id can
  // reach the benchmarks.
  v.blocks = std::get<blocks::Captured>(captured).revision_id;
  save_vault(dir, key, v);
  return v;
}

// Member order matters: scratch comes first, so its folder exists before source is set, and it is
// destroyed last, after the vaults have let go of their stores and indexes.
struct World {
  Scratch scratch;
  fs::path source;
  std::map<bool, Vault> vaults;
  bool restic = false;

  World() {
    source = scratch.dir / "source";
    if (scratch.kept) {
      for (bool encrypted : {false, true}) {
        auto v = load_vault(scratch.dir / (encrypted ? "sealed" : "plain"), encrypted);
        if (v) vaults[encrypted] = std::move(*v);
      }
    }
    // One vault that fails to load means both are rebuilt. Clearing the map first closes a vault
    // that did load before its folder is deleted.
    if (vaults.size() != 2) {
      vaults.clear();
      for (const char* old : {"plain", "sealed", "restic"}) fs::remove_all(scratch.dir / old);
      prepare();
    } else {
      restic = fs::exists(scratch.dir / "restic");
    }
  }

  void prepare() {
    write_source(source);
    {
      // The inner block frees the containers before restic starts. One encoding serves both
      // vaults, so they hold the same content.
      const Chain chain = encode_chain(scratch.dir, source);
      for (bool encrypted : {false, true}) {
        vaults[encrypted] =
            make_vault(scratch.dir / (encrypted ? "sealed" : "plain"), source, chain, encrypted);
      }
    }
    restic = std::system("command -v restic >/dev/null 2>&1") == 0;
    if (restic) {
      const std::string repo = (scratch.dir / "restic").string();
      // Backing up the relative name from inside the folder puts the restored file at
      // <target>/source, the path BM_ResticRestore syncs. A failed init or backup clears the flag,
      // which skips the restic figures and lets the others run.
      restic = std::system(("RESTIC_PASSWORD=bench restic -q -r '" + repo +
                            "' init >/dev/null && "
                            "cd '" +
                            scratch.dir.string() + "' && RESTIC_PASSWORD=bench restic -q -r '" +
                            repo + "' backup source >/dev/null")
                               .c_str()) == 0;
    }
  }
};

// Built on the first call, which each benchmark makes ahead of its timed loop, so the minutes of
// preparation are not measured. All benchmarks share the one world, and its destructor runs at
// normal exit.
World& world() {
  static World w;
  return w;
}

// Called after the loop, when iterations() is final: three runs count as 3 GiB.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kFileSize));
}

void BM_Restore(benchmark::State& state, bool encrypted, int which) {
  World& w = world();
  Vault& v = w.vaults[encrypted];
  // which is 0 for the full revision, 1 for the end of the delta chain, and anything else for
  // blocks.
  const std::int64_t rev = which == 0 ? v.full : which == 1 ? v.delta8 : v.blocks;
  const fs::path target = w.scratch.dir / "restored";
  for (auto _ : state) {
    const auto r = must(restore::restore(*v.index, *v.store, rev, target, false), "restore");
    check(r.size == static_cast<std::int64_t>(kFileSize), "restore size");
    // The deletion is not timed, and it makes the next iteration write a new file instead of
    // meeting the old one.
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  set_bytes(state);
}

void BM_Cp(benchmark::State& state, bool sync) {
  World& w = world();
  const fs::path target = w.scratch.dir / "copied";
  // The && lets the exit status cover both commands, so check catches a failed sync as well as a
  // failed cp. Starting the shell and cp is part of the measured time.
  const std::string cmd = "cp '" + w.source.string() + "' '" + target.string() + "'" +
                          (sync ? " && sync '" + target.string() + "'" : "");
  for (auto _ : state) {
    check(std::system(cmd.c_str()) == 0, "cp");
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  set_bytes(state);
}

// restic writes the restored file without syncing it; with `sync` it is on
// the disk when the run ends, as a restore of ours is.
void BM_ResticRestore(benchmark::State& state, bool sync) {
  World& w = world();
  if (!w.restic) {
    // Marks this benchmark alone as skipped; returning here keeps the timed loop from being
    // entered.
    state.SkipWithError("restic is not installed (bench/restore_bench.sh installs it)");
    return;
  }
  const fs::path target = w.scratch.dir / "restic-out";
  // `latest` is unambiguous, as prepare makes one backup in a new repository.
  const std::string cmd = "RESTIC_PASSWORD=bench restic -q -r '" +
                          (w.scratch.dir / "restic").string() + "' restore latest --target '" +
                          target.string() + "' >/dev/null" +
                          (sync ? " && sync '" + (target / "source").string() + "'" : "");
  for (auto _ : state) {
    check(std::system(cmd.c_str()) == 0, "restic restore");
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  set_bytes(state);
}

}  // namespace

// Real time is needed for a fair comparison: cp and restic work in child processes, whose CPU time
// the benchmark's own process does not show. The fixed count of three avoids extra calibration
// runs at 1 GiB each.
BENCHMARK_CAPTURE(BM_Cp, plain, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Cp, then_sync, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ResticRestore, plain, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ResticRestore, then_sync, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// The last two arguments are encrypted and which; the name before them is a mere label and must be
// kept in step with them by hand.
BENCHMARK_CAPTURE(BM_Restore, full_plain, false, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Restore, delta8_plain, false, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Restore, blocks_plain, false, 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Restore, full_encrypted, true, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Restore, delta8_encrypted, true, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Restore, blocks_encrypted, true, 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

BENCHMARK_MAIN();
