// Files of shared folders opened from this device: finding a file, the
// swarm of the devices that hold it, and bringing it here (open and
// hydrate).

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "base/bytes.h"
#include "base/time.h"
#include "base/utf8.h"
#include "cloud/cloud.h"
#include "sync/blocks/paths.h"
#include "sync/folder/folder.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/ondemand/cap.h"
#include "sync/ondemand/catalog.h"
#include "sync/ondemand/swarm.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

// The text swarm() returns when no device of the share passes its filter, which wants a peer known
// in the store, at least one address and a v of 2 or more.
constexpr std::string_view kOlderDevices =
    "the other computers need Kestrin 0.4 or later to open files on demand";
constexpr std::string_view kSession = "session";

std::unexpected<IoError> fail(base::IoKind kind, std::string_view text) {
  return std::unexpected(IoError::custom(kind, std::string(text)));
}

// lstat does not follow links, so a symbolic link counts as "not regular" even when it points at a
// regular file. A missing path or a failed lstat gives false too.
bool regular_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

json::Value opt(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// A copy of what the dialling threads need, made under mu_ so that they can run without the
// service lock.
struct Candidate {
  Peer peer;
  std::vector<net::SocketAddr> addrs;
};

// One fetch session that has asked for the file's block list.
std::optional<std::pair<ondemand::Source, blocks::Manifest>> ask_manifest(
    const Candidate& c, const net::PrivateKey& key, const std::string& share_id,
    const folder::Entry& entry) {
  // Whatever goes wrong in here ends in nullopt, not in an error, so one device that is off or
  // lacks the file does not stop swarm() from using the others.
  auto stream = net::dial(c.addrs);
  if (!stream) return std::nullopt;
  auto channel = net::connect(std::move(*stream), key, net::kSessionTrusted,
                              base::as_bytes(kSession), nullptr);
  if (!channel) return std::nullopt;
  const auto& remote = channel->remote_key();
  // The key proven in the handshake must be the one stored for this peer. Without the comparison,
  // whichever device now answers at the address would be taken as the peer.
  if (hex(base::ByteView(remote.data(), remote.size())) != c.peer.public_key) {
    return std::nullopt;  // the key changed: left out
  }
  msg::Hello hello;
  hello.share = share_id;
  hello.v = kVersion;
  hello.fetch = true;
  if (!send(*channel, Msg(std::move(hello)))) return std::nullopt;
  if (!send(*channel, Msg::GetManifest{entry.p, entry.h})) return std::nullopt;
  auto answer = recv(*channel);
  if (!answer) return std::nullopt;
  auto* m = answer->get_if<Msg::Manifest>();
  if (m == nullptr) return std::nullopt;  // "not there"
  blocks::Manifest manifest = std::move(m->m);
  // The channel moves into the Source, so the session that gave the block list stays open for
  // fetching the blocks. The key reference taken above points into the channel and must not be
  // used after this.
  return std::make_pair(ondemand::Source{c.peer.id, std::move(*channel)}, std::move(manifest));
}

// An opening as it stands: its view with the fetch's progress so far.
OpenView with_progress(const OpenView& view, const ondemand::Progress& progress) {
  // State, path and error come from the stored view, the four counters from the Progress the fetch
  // works on. The counters inside the stored view itself are not updated while a fetch runs.
  OpenView v = view;
  v.total = progress.total;
  v.done = progress.done;
  v.bytes = progress.bytes;
  v.sources = progress.sources;
  return v;
}

// The on-demand catalog no longer lists `path` as a placeholder: the file
// is held here.
std::expected<void, IoError> drop_placeholder(const fs::path& state, const std::string& path) {
  // Loads, changes and saves the whole catalog, so the folder lock must be held, as hydrate()
  // does; otherwise another writer's change could be lost in between. A path that is not listed is
  // no error.
  auto catalog = ondemand::load_catalog(state);
  if (!catalog) return std::unexpected(catalog.error());
  catalog->placeholders.erase(path);
  return ondemand::save_catalog(state, *catalog);
}

}  // namespace

json::Value OpenView::to_json() const {
  // Path and error are written as null until they are set, so the reader finds the same keys in
  // every state.
  return json::Object{
      {"share", share},      {"p", p},         {"state", state},     {"total", total},
      {"done", done},        {"bytes", bytes}, {"sources", sources}, {"path", opt(path)},
      {"error", opt(error)},
  };
}

std::expected<ondemand::Swarm, IoError> SyncService::swarm(
    const Share& share, const folder::Entry& entry, std::shared_ptr<ondemand::Progress> progress) {
  std::vector<Candidate> candidates;
  {
    // The lock covers only the copying of peers and addresses. Dialling comes after it is
    // released, so a slow device does not hold up the rest of the service.
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < share.peers.size(); ++i) {
      const auto it = std::find_if(store_.peers.begin(), store_.peers.end(),
                                   [&](const Peer& p) { return p.id == share.peers[i]; });
      if (it == store_.peers.end()) continue;
      // In a share owned by another device, the first peer is reached at the addresses kept with
      // the share, the others at those from the store. With peers A and B, A uses owner_addrs and
      // B uses peer_addrs; in a share owned here both use peer_addrs.
      auto addrs = i == 0 && !share.owner ? share.owner_addrs : peer_addrs(store_, *it);
      if (addrs.empty() || it->v < 2) continue;
      candidates.push_back(Candidate{*it, std::move(addrs)});
    }
  }
  if (candidates.empty()) return fail(base::IoKind::Unsupported, kOlderDevices);

  // Every device is asked at once; the answers keep the list's order.
  std::vector<std::optional<std::pair<ondemand::Source, blocks::Manifest>>> answers(
      candidates.size());
  {
    // The threads hold references to the locals of this call, so all of them are joined before the
    // block ends. Each writes only its own element of answers, which has its full size from the
    // start, so no lock is needed.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      try {
        threads.emplace_back([&, i] {
          try {
            // An exception leaving a thread's function would end the whole program, so it is
            // turned into "no answer" here.
            answers[i] = ask_manifest(candidates[i], private_, share.id, entry);
          } catch (...) {
            answers[i].reset();
          }
        });
      } catch (const std::system_error&) {
        // No further thread could be started: this device is asked on the calling thread, which is
        // slower but leaves nobody out.
        answers[i] = ask_manifest(candidates[i], private_, share.id, entry);
      }
    }
    for (auto& t : threads) t.join();
  }
  std::vector<std::pair<ondemand::Source, blocks::Manifest>> sources;
  for (auto& a : answers) {
    if (a) sources.push_back(std::move(*a));
  }

  // The callback holds the service weakly, so a swarm that outlives it does not keep it alive;
  // traffic reported after that is dropped. The share id is copied because the caller's share may
  // be gone by then.
  std::weak_ptr<SyncService> weak = weak_from_this();
  const std::string share_id = share.id;
  ondemand::OnTraffic on_traffic = [weak, share_id](const std::string& device, std::uint64_t n) {
    auto self = weak.lock();
    if (!self) return;
    self->note(share_id, device,
               [&](PeerView& v) { v.bytes_received = base::saturating_add(v.bytes_received, n); });
    // The same bytes are booked in both counters: 1000 bytes from a device add 1000 to rx and 1000
    // to od_in, and od_in is not taken off rx.
    traffic::Counts c;
    c.rx = n;
    c.od_in = n;
    self->record_traffic(share_id, device, "", c);
  };
  auto cache = share_state(share.id);
  if (!cache) return std::unexpected(cache.error());
  auto made = ondemand::Swarm::create(std::move(sources), entry.h, entry.s, *cache / "cache",
                                      std::move(progress), std::move(on_traffic));
  if (!made) return made;
  // The cap's clean-up leaves the swarm's blocks and file alone while it lives.
  std::vector<std::string> hashes;
  hashes.reserve(made->manifest().b.size());
  for (const auto& b : made->manifest().b) hashes.push_back(b.h);
  made->keep(ondemand::Leases::hold(leases(share.id), std::move(hashes), {entry.p}));
  return made;
}

std::expected<OpenView, IoError> SyncService::open(const std::shared_ptr<SyncService>& self,
                                                   const std::string& share_id,
                                                   const std::string& path) {
  // Does not wait for a fetch. The caller gets a "done" view when the file is here, else a
  // "fetching" view while a detached thread runs hydrate(); how that goes on and ends is read from
  // opening_.
  auto found = self->entry_of(share_id, path);
  if (!found) return std::unexpected(found.error());
  struct {
    Share share;
    folder::Entry entry;
    bool here;
  } file{std::get<0>(*found), std::get<1>(*found), std::get<2>(*found)};
  const auto* ref = &file;
  OpenView view;
  view.share = ref->share.id;
  view.p = ref->entry.p;
  view.state = "fetching";

  if (ref->here) {
    if (ref->share.on_demand) {
      // The catalog is loaded, changed and saved under the folder lock. A failure on the way only
      // loses the note of this opening, and the file is still reported as here.
      auto lock = self->folder_lock(ref->share.id);
      std::lock_guard held(*lock);
      if (auto state = self->share_state(ref->share.id)) {
        if (auto catalog = ondemand::load_catalog(*state)) {
          catalog->note_open(ref->entry.p, self->env_->wall_secs());
          (void)ondemand::save_catalog(*state, *catalog);
        }
      }
    }
    view.state = "done";
    view.path = base::lossy_utf8(folder::full(ref->share.folder, ref->entry.p).string());
    return view;
  }

  auto progress = std::make_shared<ondemand::Progress>();
  {
    std::lock_guard lock(self->mu_);
    auto& list = self->opening_;
    // One fetch at a time for each share and path: a second open gets a "fetching" view and starts
    // no thread. The check and the adding below share one hold of the lock, so two calls at once
    // cannot both start.
    const bool running = std::any_of(list.begin(), list.end(), [&](const auto& o) {
      return o.first.share == view.share && o.first.p == view.p && o.first.state == "fetching";
    });
    if (running) return view;
    // Finished openings stay listed until the next fetch starts, so that their outcome can still
    // be read. If a.txt has failed and b.txt is then fetched, a.txt leaves the list here.
    std::erase_if(list, [](const auto& o) { return o.first.state != "fetching"; });
    list.emplace_back(view, progress);
  }
  // The entry is looked up again by share, path and state, since the list may have changed in the
  // meantime and a kept reference would dangle. At most one matches, thanks to the check above.
  auto finish = [self, view](const std::expected<fs::path, IoError>& result) {
    std::lock_guard lock(self->mu_);
    for (auto& [v, p] : self->opening_) {
      if (v.share != view.share || v.p != view.p || v.state != "fetching") continue;
      if (result) {
        v.state = "done";
        v.path = base::lossy_utf8(result->string());
      } else {
        v.state = "failed";
        v.error = result.error().message();
      }
      break;
    }
  };
  try {
    // Share and entry are copied into the thread because the locals of open() are gone while it
    // runs, and self keeps the service alive until the fetch ends.
    std::thread([self, share = ref->share, entry = ref->entry, progress, finish] {
      std::expected<fs::path, IoError> result =
          std::unexpected(IoError::custom(base::IoKind::Other, "the fetch stopped"));
      try {
        result = self->hydrate(share, entry, progress);
      } catch (const std::exception& e) {
        // The exception must become a result: an entry left at "fetching" would turn away every
        // later open of the same path.
        result = std::unexpected(IoError::custom(base::IoKind::Other, e.what()));
      }
      finish(result);
    }).detach();
  } catch (const std::system_error& e) {
    finish(std::unexpected(IoError::custom(base::IoKind::Other, e.what())));
  }
  return view;
}

std::expected<fs::path, IoError> SyncService::hydrate(
    const Share& share, const folder::Entry& entry, std::shared_ptr<ondemand::Progress> progress) {
  auto state = share_state(share.id);
  if (!state) return std::unexpected(state.error());
  const fs::path root = share.folder;
  const fs::path target = folder::full(root, entry.p);
  // Only fetched here and locked later. The transfer runs without the lock, so other work on the
  // folder does not wait for it.
  auto share_lock = folder_lock(share.id);

  // Recording, under the share lock: the open in the catalog of an
  // on-demand folder, then the folder brought back under its cap.
  auto record = [&]() -> std::expected<void, IoError> {
    // Both callers have already dropped the placeholder on disk, and the catalog is loaded afresh
    // here, so this save does not bring it back. The second save writes what enforce_cap left in
    // the catalog.
    if (!share.on_demand) return {};
    auto catalog = ondemand::load_catalog(*state);
    if (!catalog) return std::unexpected(catalog.error());
    catalog->note_open(entry.p, env_->wall_secs());
    if (auto r = ondemand::save_catalog(*state, *catalog); !r) return r;
    enforce_cap(share, *catalog, entry.p);
    return ondemand::save_catalog(*state, *catalog);
  };

  // With the placeholder layer, an online-only file is filled in by kestrin_cloud::hydrate, and
  // this call builds no swarm of its own.
  if (placeholder_layer_ && kestrin_cloud::state_of(target).online_only) {
    if (auto r = kestrin_cloud::hydrate(target); !r) return std::unexpected(r.error());
    std::lock_guard held(*share_lock);
    // Looked at again under the lock: the path may have been removed or replaced since the content
    // came in, and then it must not be noted as held.
    if (share.on_demand && regular_here(target)) {
      if (auto r = drop_placeholder(*state, entry.p); !r) return std::unexpected(r.error());
      if (auto r = note_held(*state, entry); !r) return std::unexpected(r.error());
    }
    if (auto r = record(); !r) return std::unexpected(r.error());
    return target;
  }

  auto swarm = this->swarm(share, entry, progress);
  if (!swarm) return std::unexpected(swarm.error());
  // Blocks of the version already here can serve for the new one. The result is ignored, because
  // this only spares transfer.
  if (regular_here(target)) (void)blocks::reuse_from(target, swarm->manifest(), swarm->cache());
  // The file is written into its landing file as it comes in; only the
  // last step, below, picks its name.
  auto incoming = swarm->fetch_file(root, entry);
  if (!incoming) return std::unexpected(incoming.error());
  // The sessions end before the folder lock is taken. The manifest and the cache are still used
  // below.
  swarm->close();

  std::lock_guard held(*share_lock);
  // A file at the path replaces nothing only when it is the version this
  // device knows for the path. Anything else there was made by the user
  // since the last scan: it is the local version, and the fetched file
  // lands beside it as a conflict copy.
  std::string local_hash;
  if (regular_here(target)) {
    const folder::LocalIndex index = folder::load_index(*state);
    auto h = folder::hash_file(target);
    // The file is hashed now because the index may be older than the content. If the index says h1
    // and the file gives h1, local_hash is h1; if it gives h2, or cannot be hashed, local_hash
    // stays empty.
    if (h && !h->empty() && index.hash_of(entry.p) == *h) local_hash = *h;
  }
  auto landed = incoming->finish(entry, local_hash, name_);
  if (!landed) return std::unexpected(landed.error());
  // The whole file has landed, under either name, so its blocks are no longer needed in the cache.
  for (const auto& b : swarm->manifest().b) swarm->cache().remove(b.h);
  // After landing under another name, the path itself does not hold the fetched version, so its
  // placeholder and its held note are left alone.
  if (*landed == entry.p) {
    if (share.on_demand) {
      if (auto r = drop_placeholder(*state, entry.p); !r) return std::unexpected(r.error());
    }
    if (auto r = note_held(*state, entry); !r) return std::unexpected(r.error());
  }
  if (auto r = record(); !r) return std::unexpected(r.error());
  // Built from the name that was really used, so after a conflict the fetched copy is opened and
  // not the user's own file.
  return folder::full(root, *landed);
}

std::vector<OpenView> SyncService::opening() {
  std::lock_guard lock(mu_);
  std::vector<OpenView> out;
  for (const auto& [view, progress] : opening_) out.push_back(with_progress(view, *progress));
  return out;
}

// Takes no lock itself: the caller must hold mu_, under which open() and its finish step change
// the list.
json::Value SyncService::opening_locked() const {
  json::Array out;
  for (const auto& [view, progress] : opening_) {
    out.push_back(with_progress(view, *progress).to_json());
  }
  return out;
}

}  // namespace kestrin_sync::service
