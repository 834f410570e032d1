#include "sync/transfer/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <pthread.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/blocks/paths.h"
#include "sync/msg/wire.h"

namespace kestrin_sync::transfer {

namespace fs = std::filesystem;
using blocks::Block;
using blocks::BlockCache;
using blocks::Manifest;
using kestrin::base::UniqueFd;
using service::Msg;

namespace {

constexpr std::int64_t kPartialAge = 259200;
// Blocks asked for and not yet received, at most: four batches.
constexpr std::size_t kBlocksAhead = 4 * kBlocksPerRequest;

std::unexpected<IoError> data_error(const char* text) {
  return std::unexpected(IoError::custom(IoKind::InvalidData, text));
}

struct Source {
  std::string rel;
  Manifest manifest;
  std::optional<UniqueFd> fd;
};

// The manifest of a local file, opened without following links on the way;
// none on any failure.
std::optional<Manifest> local_manifest(const fs::path& root, const fs::path& manifests,
                                       const std::string& rel, const std::string& hash) {
  auto fd = folder::open_regular(root, rel);
  if (!fd) return std::nullopt;
  auto m = hash.empty() ? blocks::of_fd(fd->get())
                        : blocks::manifest_cached_fd(manifests, fd->get(), hash);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Asks for the other device's block list: its manifest, or from version 4
// on its group table. The answer is taken in by one of the two below.
Result<void> ask_manifest(net::Channel& channel, std::uint32_t version, const Want& want) {
  const folder::Entry& e = want.entry;
  if (version >= 4) return service::send(channel, Msg::GetGroups{e.p, e.h});
  return service::send(channel, Msg::GetManifest{e.p, e.h});
}

// The other device's manifest through the group exchange, once get_groups
// is on its way.
Result<std::optional<Manifest>> manifest_by_groups(net::Channel& channel, const Want& want,
                                                   const std::vector<Source>& sources, Stats& stats,
                                                   const OnBytes& on_bytes) {
  const folder::Entry& e = want.entry;
  auto answer = service::recv(channel);
  if (!answer) return std::unexpected(answer.error());
  if (answer->holds<Msg::Missing>()) return std::nullopt;
  const auto* g = answer->get_if<Msg::Groups>();
  if (g == nullptr) return data_error("unexpected answer");
  // A file of s bytes has at most floor(s / 16 KiB) + 2 groups: a larger
  // count is refused before any of its table is received.
  if (g->n > blocks::max_blocks(e.s)) return data_error("group table does not match the file");
  auto table = recv_raw(channel, std::uint64_t{g->n} * blocks::kGroupRow);
  if (!table) return std::unexpected(table.error());
  stats.wire += table->size();
  stats.manifest += table->size();
  if (on_bytes) on_bytes(table->size());
  auto groups = blocks::decode_groups(*table, e.s);
  if (!groups) return std::unexpected(groups.error());
  if (groups->size() != g->n) return data_error("group table does not match its count");

  std::map<std::array<std::uint8_t, 32>, std::vector<blocks::Entry>> known;
  for (const auto& src : sources) {
    auto ranges = blocks::groups(src.manifest);
    if (!ranges) continue;
    for (const auto& r : *ranges) {
      if (known.contains(r.group.hash)) continue;
      std::vector<blocks::Entry> list;
      for (std::size_t i = r.first; i < r.end; ++i) {
        list.emplace_back(src.manifest.b[i].h, src.manifest.b[i].n);
      }
      known.emplace(r.group.hash, std::move(list));
    }
  }
  std::vector<std::vector<blocks::Entry>> lists(groups->size());
  std::vector<std::uint32_t> ask;
  for (std::size_t i = 0; i < groups->size(); ++i) {
    if (auto it = known.find((*groups)[i].hash); it != known.end()) {
      lists[i] = it->second;
    } else {
      ask.push_back(static_cast<std::uint32_t>(i));
    }
  }
  for (std::size_t at = 0; at < ask.size(); at += kGroupsPerRequest) {
    const std::vector<std::uint32_t> chunk(
        ask.begin() + static_cast<std::ptrdiff_t>(at),
        ask.begin() + static_cast<std::ptrdiff_t>(std::min(ask.size(), at + kGroupsPerRequest)));
    if (auto r = service::send(channel, Msg::GetGroupBlocks{chunk}); !r) {
      return std::unexpected(r.error());
    }
    for (std::uint32_t index : chunk) {
      auto m = service::recv(channel);
      if (!m) return std::unexpected(m.error());
      const auto* group = m->get_if<Msg::Group>();
      if (group == nullptr || group->g != index) return data_error("unexpected answer");
      const blocks::Group& want_group = (*groups)[index];
      auto raw = recv_raw(channel, std::uint64_t{want_group.count} * blocks::kEntryRow);
      if (!raw) return std::unexpected(raw.error());
      stats.wire += raw->size();
      stats.manifest += raw->size();
      if (on_bytes) on_bytes(raw->size());
      auto entries = blocks::decode_group_entries(*raw, want_group);
      if (!entries) return std::unexpected(entries.error());
      lists[index] = std::move(*entries);
    }
  }
  auto m = blocks::from_groups(e.h, e.s, lists);
  if (!m) return std::unexpected(m.error());
  return std::optional<Manifest>(std::move(*m));
}

// The other device's manifest whole, once get_manifest is on its way.
Result<std::optional<Manifest>> manifest_whole(net::Channel& channel, const Want& want,
                                               Stats& stats, const OnBytes& on_bytes) {
  const folder::Entry& e = want.entry;
  auto answer = service::recv(channel);
  if (!answer) return std::unexpected(answer.error());
  if (answer->holds<Msg::Missing>()) return std::nullopt;
  auto* m = answer->get_if<Msg::Manifest>();
  if (m == nullptr) return data_error("unexpected answer");
  const std::uint64_t len = blocks::to_json(m->m).size();
  stats.wire += len;
  stats.manifest += len;
  if (on_bytes) on_bytes(len);
  if (auto r = blocks::check(m->m, e.h, e.s); !r) return std::unexpected(r.error());
  return std::optional<Manifest>(std::move(m->m));
}

}  // namespace

namespace {

// Stores received blocks in the partial cache on a thread of its own, so
// that the link and the landing file never wait on the creates and renames
// of the cache. At most 64 blocks wait; a store error is kept and returned
// by the next `put` or `drain`.
class Keeper {
 public:
  explicit Keeper(const BlockCache& cache) : cache_(cache) {}
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper() { (void)drain(); }

  Result<void> put(std::string hash, Bytes bytes) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        lock.unlock();
        return cache_.put(hash, bytes);
      }
    }
    space_.wait(lock, [&] { return queue_.size() < kWaiting || error_; });
    if (error_) return std::unexpected(*error_);
    queue_.emplace_back(std::move(hash), std::move(bytes));
    work_.notify_one();
    return {};
  }

  // Waits until every block given is stored, and ends the thread.
  Result<void> drain() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    stop_ = false;
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  static constexpr std::size_t kWaiting = 64;

  void run() {
    ::pthread_setname_np(::pthread_self(), "sync-partial");
    std::unique_lock lock(mu_);
    while (true) {
      work_.wait(lock, [&] { return !queue_.empty() || stop_; });
      if (queue_.empty()) return;
      auto [hash, bytes] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      auto r = error_ ? Result<void>{} : cache_.put(hash, bytes);
      lock.lock();
      if (!r && !error_) error_ = r.error();
      space_.notify_one();
    }
  }

  const BlockCache& cache_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable space_;
  std::deque<std::pair<std::string, Bytes>> queue_;
  std::optional<IoError> error_;
  bool stop_ = false;
  std::thread thread_;
};

// The answer to one index of a `get_blocks` request: the checked block's
// bytes, kept in the partial cache as well (through `keeper` when given)
// unless `keep` is false; none when the other device answered missing.
// With `unchecked` and `keep` false, a block received as it is comes back
// with only its length checked and its hash in `*unchecked`, for the
// landing file to check off this thread before it writes it.
Result<std::optional<Bytes>> receive_block(
    net::Channel& channel, const std::vector<Block>& blocks, std::uint32_t index,
    const BlockCache& partial, Stats& stats, const OnBytes& on_bytes, Keeper* keeper = nullptr,
    bool keep = true, Bytes room = {}, std::optional<kestrin::base::Hash32>* unchecked = nullptr) {
  auto m = service::recv(channel);
  if (!m) return std::unexpected(m.error());
  if (m->holds<Msg::Missing>()) return std::nullopt;
  const auto* b = m->get_if<Msg::Block>();
  if (b == nullptr) return data_error("unexpected answer");
  if (b->i != index) return data_error("a block out of order");
  const Block& block = blocks[index];
  // No more than the block's length and a little slack is received.
  auto data = recv_raw(channel, std::uint64_t{block.n} + kBlockSlack, std::move(room));
  if (!data) return std::unexpected(data.error());
  if (on_bytes) on_bytes(data->size());
  stats.wire += data->size();
  if (unchecked != nullptr && !keep && !b->z) {
    auto h = kestrin::base::Hash32::from_hex(block.h);
    if (data->size() != block.n || !h) return data_error("block does not match its hash");
    *unchecked = *h;
    stats.blocks_received += 1;
    return std::optional<Bytes>(std::move(*data));
  }
  auto bytes = blocks::decode(b->z, std::move(*data), block);
  if (!bytes) return std::unexpected(bytes.error());
  if (!keep) {
  } else if (keeper != nullptr) {
    if (auto r = keeper->put(block.h, *bytes); !r) return std::unexpected(r.error());
  } else if (auto r = partial.put(block.h, *bytes); !r) {
    return std::unexpected(r.error());
  }
  stats.blocks_received += 1;
  return std::optional<Bytes>(std::move(*bytes));
}

}  // namespace

Result<bool> receive_blocks(net::Channel& channel, const std::vector<Block>& blocks,
                            const std::vector<std::uint32_t>& indices, const BlockCache& partial,
                            Stats& stats, const OnBytes& on_bytes) {
  if (auto r = service::send(channel, Msg::GetBlocks{indices}); !r) {
    return std::unexpected(r.error());
  }
  for (std::uint32_t index : indices) {
    auto r = receive_block(channel, blocks, index, partial, stats, on_bytes);
    if (!r) return std::unexpected(r.error());
    if (!*r) return false;
  }
  return true;
}

Result<FetchResult> fetch_blocks(net::Channel& channel, const fs::path& root,
                                 const fs::path& state_folder, std::uint32_t version,
                                 const Want& want, std::string_view conflict_label, Stats& stats,
                                 const OnBytes& on_bytes, PlaceNotes* notes) {
  const fs::path manifests = state_folder / "manifests";
  const BlockCache partial(state_folder / "partial");

  // The other device is asked for its block list first: it may have to cut
  // and hash the whole file before it can answer, and this side cuts its
  // own sources meanwhile.
  if (auto r = ask_manifest(channel, version, want); !r) return std::unexpected(r.error());

  // 1. Local sources: the old copy, then the similar files.
  std::vector<Source> sources;
  if (auto m = local_manifest(root, manifests, want.path, want.local_hash)) {
    sources.push_back(Source{want.path, std::move(*m), std::nullopt});
  }
  for (const auto& [path, hash] : want.similar) {
    if (hash.empty()) continue;
    if (auto m = local_manifest(root, manifests, path, hash)) {
      sources.push_back(Source{path, std::move(*m), std::nullopt});
    }
  }

  // 2. The other device's manifest.
  auto got = version >= 4 ? manifest_by_groups(channel, want, sources, stats, on_bytes)
                          : manifest_whole(channel, want, stats, on_bytes);
  if (!got) return std::unexpected(got.error());
  if (!*got) return Skipped{};
  const Manifest& M = **got;

  // 3. Blocks held locally: the first source and occurrence win.
  std::unordered_map<std::string, std::pair<std::size_t, std::uint64_t>> local;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    for (const auto& b : sources[s].manifest.b) local.try_emplace(b.h, s, b.o);
  }

  // 4. Needed blocks, each hash once. What the partial cache holds is
  // read from one walk of it.
  const std::unordered_set<std::string> in_partial = partial.held();
  std::unordered_set<std::string> asked;
  std::vector<std::uint32_t> needed;
  for (std::size_t i = 0; i < M.b.size(); ++i) {
    const std::string& h = M.b[i].h;
    if (local.contains(h) || in_partial.contains(h) || asked.contains(h)) continue;
    asked.insert(h);
    needed.push_back(static_cast<std::uint32_t>(i));
  }

  // 5-7. The needed blocks are asked for in batches of at most 32, in
  // order, and the landing file is written block by block as they come:
  // a received block goes into the partial cache (for a later attempt)
  // and straight into the file, and a batch is asked for only once the
  // file has reached a block of the batch before it. Whatever the order, the blocks asked
  // for and the bytes written are those of fetching every needed block
  // first and writing the file afterwards.
  //
  // A received block goes into the partial cache at once only when the
  // file holds it again further on; the others are in the landing file,
  // and should the call end before landing it they are copied from there
  // into the partial cache, so that the next attempt asks only for the
  // rest. A transfer that lands (the common case) thus writes its blocks
  // once, not a second time as thousands of cache files.
  auto incoming = Incoming::start(root, want.path);
  if (!incoming) return Unlanded{incoming.error()};
  incoming->note_to(notes);
  std::unordered_map<std::string, std::size_t> last_use;
  for (std::size_t i = 0; i < M.b.size(); ++i) last_use[M.b[i].h] = i;
  std::size_t requested = 0;  // entries of `needed` asked for
  std::size_t received = 0;   // entries of `needed` answered
  Keeper keeper(partial);
  // Received blocks not put into the partial cache and already given to
  // the landing file, by index.
  std::vector<std::uint32_t> unkept;
  // Blocks this call put into the partial cache.
  std::unordered_set<std::string> stored;
  struct Rescue {
    Incoming& incoming;
    Keeper& keeper;
    const BlockCache& partial;
    const Manifest& M;
    const std::vector<std::uint32_t>& unkept;
    bool landed = false;
    ~Rescue() {
      if (landed) return;
      (void)keeper.drain();
      for (std::uint32_t i : unkept) {
        const Block& b = M.b[i];
        auto bytes = incoming.read_back(b.o, b.n);
        if (!bytes) return;
        if (kestrin::base::blake3(*bytes).hex() == b.h) (void)partial.put(b.h, *bytes);
      }
    }
  } rescue{*incoming, keeper, partial, M, unkept};
  // The index of the block just received when it was not kept, else none.
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t fresh = kNone;
  // The hash the block just received is still to be checked against, on
  // its way into the landing file.
  std::optional<kestrin::base::Hash32> unchecked;
  // The next answer of the request in flight; `keep` for one that is not
  // written to the landing file straight away.
  // Where each request in flight ends in `needed`, oldest first.
  std::deque<std::size_t> ends;
  auto next_answer = [&](bool keep = false) -> Result<std::optional<Bytes>> {
    while (!ends.empty() && ends.front() <= received) ends.pop_front();
    const std::uint32_t i = needed[received++];
    keep = keep || last_use[M.b[i].h] > i;
    // A block that goes only into the landing file is checked there, off
    // this thread.
    auto r = receive_block(channel, M.b, i, partial, stats, on_bytes, &keeper, keep,
                           incoming->spare(M.b[i].n + kBlockSlack), &unchecked);
    if (r && *r && !keep) fresh = i;
    if (r && *r && keep) stored.insert(M.b[i].h);
    return r;
  };
  // The other device answered missing: it has dropped the file and
  // answers each request for it sent after that one with one missing more.
  // Those are taken in before the call ends, so that the link is left at
  // the answer to whatever is asked next.
  auto skip = [&]() -> Result<FetchResult> {
    if (!ends.empty()) ends.pop_front();
    for (; !ends.empty(); ends.pop_front()) {
      auto m = service::recv(channel);
      if (!m) return std::unexpected(m.error());
      if (!m->holds<Msg::Missing>()) return data_error("unexpected answer");
    }
    return Skipped{};
  };
  // The landing file failed: the answers still owed to the requests in
  // flight are read and dropped, so that the link is left at the answer to
  // whatever is asked next, and the file is given up.
  auto give_up = [&](const IoError& cause) -> Result<FetchResult> {
    while (received < requested) {
      while (!ends.empty() && ends.front() <= received) ends.pop_front();
      const std::uint32_t i = needed[received++];
      auto m = service::recv(channel);
      if (!m) return std::unexpected(m.error());
      if (m->holds<Msg::Missing>()) {
        if (auto r = skip(); !r) return r;
        break;
      }
      const auto* b = m->get_if<Msg::Block>();
      if (b == nullptr) return data_error("unexpected answer");
      if (b->i != i) return data_error("a block out of order");
      auto data = recv_raw(channel, std::uint64_t{M.b[i].n} + kBlockSlack);
      if (!data) return std::unexpected(data.error());
      if (on_bytes) on_bytes(data->size());
      stats.wire += data->size();
    }
    return Unlanded{cause};
  };
  // A block from the partial cache, once every block received is in it.
  auto cached = [&](const std::string& h) -> Result<std::optional<Bytes>> {
    if (auto r = keeper.drain(); !r) return std::unexpected(r.error());
    return partial.get(h);
  };
  for (std::size_t i = 0; i < M.b.size(); ++i) {
    const Block& b = M.b[i];
    std::optional<Bytes> bytes;
    if (auto it = local.find(b.h); it != local.end()) {
      Source& src = sources[it->second.first];
      if (!src.fd) {
        if (auto fd = folder::open_regular(root, src.rel)) src.fd = std::move(*fd);
      }
      if (src.fd) {
        if (auto r = blocks::read_block(src.fd->get(), Block{it->second.second, b.n, b.h})) {
          bytes = std::move(*r);
        }
      }
    }
    if (!bytes && received < needed.size() && needed[received] == i) {
      // Further batches are asked for while fewer than kBlocksAhead blocks
      // are still to come, so that the other device always has the next
      // request to read and send while this side takes in the rest: neither
      // side idles for a round trip between batches, nor when the other is
      // held up for a moment. Some 8 MiB of blocks are outstanding; the
      // requests themselves are small, so asking never waits on answers
      // this side has yet to read.
      while (requested < needed.size() &&
             requested - received + kBlocksPerRequest <= kBlocksAhead) {
        const std::size_t end = std::min(needed.size(), requested + kBlocksPerRequest);
        const std::vector<std::uint32_t> batch(
            needed.begin() + static_cast<std::ptrdiff_t>(requested),
            needed.begin() + static_cast<std::ptrdiff_t>(end));
        if (auto r = service::send(channel, Msg::GetBlocks{batch}); !r) {
          return std::unexpected(r.error());
        }
        requested = end;
        ends.push_back(end);
      }
      auto r = next_answer();
      if (!r) return std::unexpected(r.error());
      if (!*r) return skip();
      bytes = std::move(**r);
    }
    if (!bytes) {
      auto r = cached(b.h);
      if (!r) return std::unexpected(r.error());
      bytes = std::move(*r);
    }
    if (!bytes) {
      // A local block that no longer reads back, or a cached one that went
      // away: once the request in flight is answered, it is asked for by
      // itself.
      while (received < requested) {
        auto r = next_answer(true);
        if (!r) return std::unexpected(r.error());
        if (!*r) return skip();
        if (M.b[needed[received - 1]].h == b.h) bytes = std::move(**r);
      }
      if (!bytes) {
        auto r =
            receive_blocks(channel, M.b, {static_cast<std::uint32_t>(i)}, partial, stats, on_bytes);
        if (!r) return std::unexpected(r.error());
        if (!*r) return Skipped{};
        stored.insert(b.h);
        bytes = partial.get(b.h);
      }
      if (!bytes) return std::unexpected(IoError::custom(IoKind::NotFound, "a block is missing"));
    }
    // A block not yet checked is checked by the landing file before it
    // writes it; any other block was checked on its way here.
    auto expect = fresh == i ? std::exchange(unchecked, std::nullopt) : std::nullopt;
    if (auto r = incoming->write(std::move(*bytes), 0, expect); !r) {
      // A block that does not match its hash is the other device's fault
      // and ends the call as any bad answer does; a landing file this
      // device cannot write gives the file up.
      if (r.error().kind == IoKind::InvalidData) return std::unexpected(r.error());
      return give_up(r.error());
    }
    if (fresh == i) unkept.push_back(static_cast<std::uint32_t>(i));
    fresh = kNone;
    unchecked.reset();
  }

  if (auto r = keeper.drain(); !r) return std::unexpected(r.error());
  // Every block is checked and in the landing file before anything is
  // cleared or landed; should one fail its check, those before it go into
  // the partial cache for the next attempt.
  if (auto r = incoming->settle(); !r) {
    if (r.error().kind == IoKind::InvalidData) return std::unexpected(r.error());
    return Unlanded{r.error()};
  }

  // 8-10. Count, clear the partial cache, land. Every block is in the
  // landing file by now, so the partial copies are cleared before the file
  // is flushed: blocks still waiting to go to the device are dropped with
  // them instead of being written out (a whole second copy of the file on
  // a first transfer) and then deleted. Should landing fail, a later
  // attempt fetches those blocks again.
  stats.blocks_reused += M.b.size() - needed.size();
  for (const auto& b : M.b) {
    if (in_partial.contains(b.h) || stored.contains(b.h)) partial.remove(b.h);
  }
  const folder::Entry entry{want.path, want.entry.h, want.entry.s, want.entry.m};
  rescue.landed = true;
  auto landed = incoming->finish(entry, want.local_hash, conflict_label);
  if (!landed) return Unlanded{landed.error()};
  stats.by_blocks += 1;
  return Landed{*landed, want.entry};
}

void prune_partial(const fs::path& state_folder) {
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  auto prune_in = [&](const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const auto& e : it) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (now - static_cast<std::int64_t>(st.st_mtime) > kPartialAge) {
        std::error_code rm;
        fs::remove(e.path(), rm);
      }
    }
  };
  prune_in(state_folder / "manifests");
  std::error_code ec;
  fs::directory_iterator top(state_folder / "partial", ec);
  if (ec) return;
  for (const auto& sub : top) {
    struct stat st {};
    if (::lstat(sub.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) prune_in(sub.path());
  }
}

}  // namespace kestrin_sync::transfer
