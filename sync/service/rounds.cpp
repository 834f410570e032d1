/*
 * Carries out both halves of a sync round over one channel: fetch brings this folder up to the
 * peer's list, and serve_gets answers the peer's requests until its closing message. fetch plans
 * actions, settles conflicts whose version is already kept here, copies what another local path
 * holds, and asks the peer only for the rest that fits on the disk. The index says what is held
 * here and the base map which version of a path both sides agreed on; both are changed in place as
 * steps succeed. Trouble storing one file is noted and the round goes on, while a channel error
 * ends it.
 */
#include "sync/service/rounds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/file.h"
#include "sync/folder/land.h"
#include "sync/folder/plan.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/search/search.h"
#include "sync/service/words_exchange.h"
#include "sync/transfer/fetch.h"
#include "sync/transfer/server.h"

namespace kestrin_sync::service::rounds {

namespace base = kestrin::base;
using folder::Entry;
using transfer::Want;

namespace {

// How much copy_local reads at a time, 1 MiB; a read that comes up shorter than this is taken as
// the end of the file.
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

std::unexpected<IoError> fail(base::IoKind kind, const char* text) {
  return std::unexpected(IoError::custom(kind, text));
}

// The extension of a path: the text after its last '.', ASCII letters
// lowered; none when there is no '.' or a '/' follows it.
std::optional<std::string> extension(std::string_view p) {
  // For example "a/b.TAR.Gz" gives "gz", and "dir.d/notes" gives none because a slash follows the
  // dot. "name." gives an empty extension, which is not the same as none.
  const std::size_t dot = p.rfind('.');
  if (dot == p.npos) return std::nullopt;
  const std::string_view after = p.substr(dot + 1);
  if (after.find('/') != after.npos) return std::nullopt;
  std::string out(after);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether an open file is still the one the index lists: the same size
// and modification time as at the scan. A file written since is not sent
// under the listed hash (the asker would refuse its bytes and end the
// round); it is offered again once a rescan has listed it anew.
bool unchanged(int fd, const Entry& listed) {
  // Asked of the open descriptor and not of the path, so the answer is about the very file whose
  // bytes would be sent, even if its name passes to another file meanwhile.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == listed.s &&
         folder::mtime_ns(st) == listed.m;
}

// Bytes as a person reads them: "512 KB", "12.6 MB", "3.1 GB"; rounded up
// for what a file needs, down for what is free, so that one never seems to
// fit the other when it does not.
std::string amount(std::uint64_t n, bool up) {
  // Whole-number division, with one added for a remainder when rounding up. 12,510,000 bytes are
  // 125 tenths of a MB and a rest: "12.6 MB" as a need, "12.5 MB" as free space.
  auto div = [&](std::uint64_t v, std::uint64_t by) { return v / by + (up && v % by != 0); };
  if (n < 1'000'000) return std::to_string(div(n, 1000)) + " KB";
  if (n < 1'000'000'000) {
    const std::uint64_t tenths = div(n, 100'000);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
  }
  const std::uint64_t tenths = div(n, 100'000'000);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

// A wanted file that has reached the disk: landed is the path it really got, which can differ from
// want.path, and entry is the version that came, which fetch then records as agreed.
struct Result3 {
  Want want;
  std::string landed;
  Entry entry;
};

}  // namespace

// Asks for one file and reads its answer before returning, so requests and answers alternate on
// the channel. An error means the channel or the peer's answer is of no more use and ends the
// round. Trouble with this file alone comes back as a result instead: Skipped when the peer
// answers that it is missing, Unlanded when it could not be stored here.
std::expected<transfer::FetchResult, IoError> receive(net::Channel& channel, const fs::path& root,
                                                      const Want& want, std::string_view peer_name,
                                                      Meter& meter, transfer::PlaceNotes* notes) {
  if (auto r = send(channel, Msg(msg::Get{want.entry.p, false})); !r) {
    return std::unexpected(r.error());
  }
  auto answer = recv(channel);
  if (!answer) return std::unexpected(answer.error());
  if (answer->holds<msg::Missing>()) return transfer::Skipped{};
  const auto* file = answer->get_if<msg::File>();
  if (file == nullptr || file->z || file->e.p != want.entry.p) {
    return fail(base::IoKind::InvalidData, "unexpected answer");
  }
  auto incoming = transfer::Incoming::start(root, want.path);
  // The peer is already sending, so the body has to be taken off the channel in any case; left
  // there, its bytes would be read as the next message. They count as received traffic too.
  if (!incoming) {
    // Nowhere to put it: the body is read and dropped.
    auto n = transfer::skip_body(channel, false, file->e.s);
    if (!n) return std::unexpected(n.error());
    meter.rx(*n);
    return transfer::Unlanded{incoming.error()};
  }
  incoming->note_to(notes);
  auto body = transfer::receive_body(channel, *incoming, false, file->e.s);
  if (!body) return std::unexpected(body.error());
  meter.rx(body->received);
  if (body->unwritten) return transfer::Unlanded{*body->unwritten};
  // Lands under the path wanted here, which for a conflict is the copy's name, but with the hash,
  // size and time the peer sent.
  const Entry landing{want.path, file->e.h, file->e.s, file->e.m};
  auto landed = incoming->finish(landing, want.local_hash, peer_name);
  if (!landed) return transfer::Unlanded{landed.error()};
  return transfer::Landed{*landed, file->e};
}

// Whether something on the way to the file is a symbolic link or no folder at all. A parent that
// is merely missing gives another error code and so false, since a new file may well come with a
// new folder.
bool crosses_link(const fs::path& root, std::string_view rel) {
  auto parent = folder::open_parent(root, rel, false);
  if (parent) return false;
  const int code = parent.error().os_code;
  return code == ELOOP || code == ENOTDIR;
}

// Tries the plain conflict name and then numbered ones from 2 on, until one is neither on the disk
// nor known to the listed test. That test covers names one side lists as held although nothing
// lies there on this disk; it may be left empty.
std::string free_conflict_name(const fs::path& root, std::string_view rel,
                               std::string_view peer_name, std::uint64_t now_secs,
                               const std::function<bool(const std::string&)>& listed) {
  std::string name = folder::conflict_name(rel, peer_name, static_cast<std::int64_t>(now_secs));
  // The first free name: an earlier copy of the same minute stays.
  for (unsigned n = 2; n < 1000; ++n) {
    auto parent = folder::open_parent(root, name, false);
    struct stat st {};
    // Links are not followed, so even a link that points nowhere counts as taking the name.
    const bool here = parent && ::fstatat(parent->first.get(), parent->second.c_str(), &st,
                                          AT_SYMLINK_NOFOLLOW) == 0;
    if (!here && !(listed && listed(name))) break;
    name = folder::conflict_name(rel, peer_name, static_cast<std::int64_t>(now_secs), n);
  }
  return name;
}

// Whether to fetch by blocks. Up to kBlocksFrom a file always goes whole, and from kAlwaysBlocks
// on it goes by blocks. In between it does so only when a regular file is already at the path, as
// there is then old content whose blocks may be reused.
bool is_big(const fs::path& root, const Want& want) {
  const std::uint64_t s = want.entry.s;
  if (s <= kBlocksFrom) return false;
  return folder::is_regular(root, want.path) || s >= kAlwaysBlocks;
}

// Picks at most two local files likely to share content with the wanted one: same extension,
// between half and double its size, nearest size first. For a wanted 100 MB that means 50 to 200
// MB, and a 90 MB file goes before one of 120 MB. Files that both lack an extension match each
// other.
std::vector<std::pair<std::string, std::string>> similar_here(const fs::path& root,
                                                              const folder::LocalIndex& index,
                                                              const Entry& e) {
  std::vector<std::pair<std::string, std::string>> out;
  if (e.s < kAlwaysBlocks) return out;
  const auto ext = extension(e.p);
  const std::uint64_t low = e.s / 2;
  // Capped, because doubling a huge size would wrap around to a small upper bound and shut out
  // every candidate.
  const std::uint64_t high = e.s > UINT64_MAX / 2 ? UINT64_MAX : e.s * 2;
  struct Candidate {
    std::uint64_t distance;
    const Entry* entry;
  };
  std::vector<Candidate> found;
  for (const auto& [p, x] : index.files) {
    if (p == e.p || x.h.empty() || x.s < low || x.s > high) continue;
    if (extension(p) != ext) continue;
    if (!folder::is_regular(root, p)) continue;
    found.push_back({x.s > e.s ? x.s - e.s : e.s - x.s, &x});
  }
  // Stable, so candidates equally far off keep the order of the index.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  for (std::size_t i = 0; i < found.size() && i < 2; ++i) {
    out.emplace_back(found[i].entry->p, found[i].entry->h);
  }
  return out;
}

// Makes a file that is new here out of a local one with the same hash, which spares the transfer.
// Each failure on the way gives none and not an error, because fetch then simply asks the peer for
// the file.
std::optional<std::string> copy_local(const fs::path& root, const folder::LocalIndex& index,
                                      const Entry& e, std::string_view peer_name,
                                      transfer::PlaceNotes* notes) {
  if (!index.hash_of(e.p).empty()) return std::nullopt;
  {
    auto parent = folder::open_parent(root, e.p, false);
    if (parent) {
      // The index can be behind the disk: a file made at this path since the scan is not listed
      // yet, so the disk is looked at as well.
      struct stat st {};
      if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        return std::nullopt;
      }
    }
  }
  const Entry* source = nullptr;
  for (const auto& [p, x] : index.files) {
    if (p != e.p && x.h == e.h && folder::is_regular(root, p)) {
      source = &x;
      break;
    }
  }
  if (source == nullptr) return std::nullopt;
  auto in = folder::open_regular(root, source->p);
  if (!in) return std::nullopt;
  auto incoming = transfer::Incoming::start(root, e.p);
  if (!incoming) return std::nullopt;
  incoming->note_to(notes);
  base::Bytes buf(kCopyBuffer);
  while (true) {
    // read_full stops short only where the file ends, so a short read is written and ends the
    // loop. An empty file ends it at the first read.
    auto n = base::read_full(in->get(), buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (!incoming->write(base::ByteView(buf.data(), *n))) return std::nullopt;
    if (*n < buf.size()) break;
  }
  // The local hash is empty because the path was found free of a listed or regular file above.
  auto landed = incoming->finish(e, "", peer_name);
  if (!landed) return std::nullopt;
  return *landed;
}

// Turns an action that would write one more conflict copy into a plain agreement when a copy of
// the same file already holds that version. Without this, a round that meets the same conflict
// again could add a further copy of the same content.
void agree_held_copies(const fs::path& root, const folder::LocalIndex& index,
                       std::vector<folder::Action>& actions) {
  // The conflict copies listed here, by the version they hold.
  std::multimap<std::string_view, std::string_view> copies;
  for (const auto& [p, x] : index.files) {
    if (!x.h.empty() && transfer::conflict_origin(p)) copies.emplace(x.h, p);
  }
  if (copies.empty()) return;
  // Whether another copy of the same file as `e` holds its version, as
  // the scan found it.
  auto held = [&](const Entry& e) {
    // Compared by the file the copies come from, so the same content kept as a copy of some other
    // file does not count. The copy must also still be as scanned: one edited since may no longer
    // hold the version, which would then be agreed on without being kept.
    const std::string of = transfer::conflict_root(e.p);
    const auto [from, to] = copies.equal_range(e.h);
    for (auto it = from; it != to; ++it) {
      const std::string p(it->second);
      if (p != e.p && transfer::conflict_root(p) == of && index.as_scanned(root, p)) return true;
    }
    return false;
  };
  for (auto& a : actions) {
    const Entry* e = nullptr;
    if (const auto* c = std::get_if<folder::Conflict>(&a)) e = &c->e;
    // A file changed here since the scan: the version would land beside it.
    if (const auto* f = std::get_if<folder::Fetch>(&a); f && !index.as_scanned(root, f->e.p)) {
      e = &f->e;
    }
    // e points into a, so path and hash are copied into the new action before the assignment
    // destroys what it points to.
    if (e != nullptr && held(*e)) a = folder::Agree{std::string(e->p), std::string(e->h)};
  }
}

// A figure that cannot be read keeps its default. With free left unset, take checks only the name
// and lets any size through.
Room Room::of(const fs::path& root) {
  Room room;
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) != 0) return room;
  if (st.f_namemax > 0) room.name_max = st.f_namemax;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  if (unit == 0) return room;
  room.unit = unit;
  // f_bavail is what an ordinary process may use, without the blocks reserved for root. The
  // product is capped so that it cannot wrap around to a small number.
  const std::uint64_t blocks = st.f_bavail;
  room.free = blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
  return room;
}

// Gives the reason a file cannot be stored, or none after setting its space aside. Because that
// space is deducted, files that fit singly are refused once their sum does not: with 10 MB free,
// the first of two 6 MB files is taken and the second refused. A refused file takes nothing, so a
// smaller one after it can still fit.
std::optional<std::string> Room::take(std::string_view rel, std::uint64_t size) {
  std::size_t longest = 0;
  // Measures each part between slashes in bytes: "ab/cdef" gives 2 and 4. After the last part, end
  // is the length of the path, so the next start lies beyond it and the loop ends.
  for (std::size_t start = 0; start <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  if (longest > name_max) {
    return "its name is too long for this disk (" + std::to_string(longest) +
           " bytes in one part, at most " + std::to_string(name_max) + ")";
  }
  if (!free) return std::nullopt;
  // What the file takes on the disk: its size in whole allocation units.
  const std::uint64_t units = size / unit + (size % unit != 0 ? 1 : 0);
  // With units of 4096 bytes, a file of 5000 takes 2 units and needs 8192. The cap keeps a huge
  // size from wrapping into a small need, and a need exactly equal to the free space still fits.
  const std::uint64_t need = units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
  if (need > *free) {
    return "not enough free space on the disk (it needs " + amount(need, true) + ", " +
           amount(*free, false) + " free)";
  }
  *free -= need;
  return std::nullopt;
}

// A deleted path goes in with an empty hash, as fetch records it in its moves.
GotList got_list(const std::vector<folder::Move>& moves) {
  GotList out;
  out.reserve(moves.size());
  for (const auto& m : moves) out.emplace_back(m.p, m.h);
  return out;
}

// Describes the round's steps before they are done: path, new hash (empty for a delete) and the
// version agreed until now, which is why it has to run before base changes. A conflict appears
// under the peer's path and not the copy's name, since that is the path whose version gets agreed.
std::vector<folder::Planned> planned_steps(const std::vector<folder::Action>& actions,
                                           const folder::BaseMap& base) {
  std::vector<folder::Planned> out;
  out.reserve(actions.size());
  for (const auto& a : actions) {
    if (const auto* f = std::get_if<folder::Fetch>(&a)) {
      out.push_back({std::string(folder::kLand), f->e.p, f->e.h, folder::agreed(base, f->e.p)});
    } else if (const auto* c = std::get_if<folder::Conflict>(&a)) {
      out.push_back({std::string(folder::kLand), c->e.p, c->e.h, folder::agreed(base, c->e.p)});
    } else if (const auto* d = std::get_if<folder::Delete>(&a)) {
      out.push_back({std::string(folder::kDelete), d->p, "", folder::agreed(base, d->p)});
    } else if (const auto* g = std::get_if<folder::Agree>(&a)) {
      out.push_back({std::string(folder::kAgree), g->p, g->h, folder::agreed(base, g->p)});
    }
  }
  return out;
}

// Local copies, deletes and agreements change index and base at once, so they stay in the caller's
// maps even if a later error returns no result. Files from the peer enter both maps only after all
// transfers are through; until then steps.landed is what has been told of them.
std::expected<Fetched, IoError> fetch(FetchContext& cx, folder::LocalIndex& index,
                                      folder::BaseMap& base, const std::vector<Entry>& peer_files) {
  folder::empty_recycle(cx.state, cx.now_secs);
  auto actions = folder::plan(index.files, peer_files, base);
  agree_held_copies(cx.root, index, actions);
  Fetched out;
  GotList& got = out.got;
  auto left_out = [&](const std::string& p, std::string cause) {
    out.unfetched.push_back(Unfetched{p, std::move(cause)});
  };
  // Every step of the agreed versions goes through here.
  auto agree = [&](const std::string& p, const std::string& h) {
    // A path not agreed on before starts with an empty hash, which stands for no file. The move
    // keeps the earlier version, so it is built before that is overwritten; agreeing on the same
    // version again adds no move.
    std::string& at = base[p];
    if (at == h) return;
    out.moves.push_back(folder::Move{0, p, h, at});
    at = h;
  };
  // Told before the first action is carried out; when the plan is refused, the round ends with
  // none of them done.
  if (cx.steps.planned && !actions.empty()) {
    if (auto r = cx.steps.planned(planned_steps(actions, base)); !r) {
      return std::unexpected(r.error());
    }
  }
  auto landed = [&](const std::string& p, const std::string& h) {
    if (cx.steps.landed) cx.steps.landed(p, h);
  };

  // Content already here under another path is copied, not transferred.
  std::vector<folder::Action> rest;
  for (auto& a : actions) {
    if (const auto* f = std::get_if<folder::Fetch>(&a)) {
      // Copies are made before the deletes further down, so a source is still there when it is
      // needed. A file moved on the peer shows as a fetch of the new path and a delete of the old
      // one: the content is copied first, and only then is the old file recycled.
      if (auto copied = copy_local(cx.root, index, f->e, cx.peer_name, cx.steps.placing)) {
        landed(f->e.p, f->e.h);
        index.files[f->e.p] = Entry{*copied, f->e.h, f->e.s, f->e.m};
        agree(f->e.p, f->e.h);
        got.emplace_back(f->e.p, f->e.h);
        cx.meter.event(activity::Kind::Received, f->e.p);
        continue;
      }
    }
    rest.push_back(std::move(a));
  }

  // What the disk takes is looked at once, after the local copies: a file
  // that does not fit (its name or its size) is not asked for, and is
  // asked for again once a later round finds it fits.
  Room room = Room::of(cx.root);
  std::vector<Want> wants;
  // A conflict copy takes a name neither side lists as held.
  std::set<std::string_view> theirs;
  const auto listed = [&](const std::string& p) {
    // Filled on the first call, so a round that needs no conflict name does not build it. The
    // views point into peer_files, which stays unchanged during the round.
    if (theirs.empty()) {
      for (const Entry& e : peer_files) {
        if (!e.h.empty()) theirs.insert(e.p);
      }
    }
    return !index.hash_of(p).empty() || theirs.count(p) != 0;
  };
  for (auto& a : rest) {
    const Entry* incoming = nullptr;
    if (const auto* f = std::get_if<folder::Fetch>(&a)) incoming = &f->e;
    if (const auto* c = std::get_if<folder::Conflict>(&a)) incoming = &c->e;
    // Passed over without a note in unfetched, and the agreed version of the path stays as it was.
    if (incoming != nullptr && crosses_link(cx.root, incoming->p)) continue;
    if (auto* f = std::get_if<folder::Fetch>(&a)) {
      Want w{f->e, f->e.p, index.hash_of(f->e.p), {}};
      if (auto why = room.take(w.path, w.entry.s)) {
        left_out(f->e.p, std::move(*why));
        continue;
      }
      w.similar = similar_here(cx.root, index, f->e);
      wants.push_back(std::move(w));
    } else if (auto* c = std::get_if<folder::Conflict>(&a)) {
      // Two paths are at work here: the file is asked for under the peer's path and written under
      // the free copy name. The local hash is empty because nothing is expected at that name.
      Want w{c->e,
             free_conflict_name(cx.root, c->e.p, cx.peer_name, cx.now_secs, listed),
             std::string(),
             {}};
      if (auto why = room.take(w.path, w.entry.s)) {
        left_out(c->e.p, std::move(*why));
        continue;
      }
      w.similar = similar_here(cx.root, index, c->e);
      wants.push_back(std::move(w));
    } else if (auto* d = std::get_if<folder::Delete>(&a)) {
      // Given the hash the plan goes by. When nothing was recycled, the path keeps its index entry
      // and agreed version, and the delete does not count as done.
      auto gone = folder::recycle_if(cx.root, d->p, d->h, cx.state, cx.now_secs);
      if (!gone) return std::unexpected(gone.error());
      if (*gone) {
        cx.meter.event(activity::Kind::Recycled, d->p);
        index.files[d->p] = folder::deleted_entry(d->p);
        agree(d->p, std::string());
        // A folder emptied by the deletes goes with them, as it went on
        // the other device.
        folder::remove_empty_folders(cx.root, d->p);
      }
    } else if (auto* g = std::get_if<folder::Agree>(&a)) {
      agree(g->p, g->h);
    }
  }

  std::vector<Result3> results;
  auto on_bytes = [&](std::uint64_t n) { cx.meter.rx(n); };
  auto unlanded = [&](const Want& w, const IoError& e) { left_out(w.entry.p, e.message()); };
  // What one fetch of a single file came to.
  auto take = [&](const Want& w, const transfer::FetchResult& r) {
    // A skipped file matches neither case: it is not agreed on and not listed as left out either.
    if (const auto* l = std::get_if<transfer::Landed>(&r)) {
      landed(w.entry.p, l->entry.h);
      results.push_back({w, l->path, l->entry});
    }
    if (const auto* u = std::get_if<transfer::Unlanded>(&r)) unlanded(w, u->cause);
  };
  if (cx.v < 3) {
    for (const auto& w : wants) {
      auto r = receive(cx.channel, cx.root, w, cx.peer_name, cx.meter, cx.steps.placing);
      if (!r) return std::unexpected(r.error());
      take(w, *r);
    }
  } else {
    transfer::prune_partial(cx.state);
    std::vector<Want> small, big;
    // Small files are fetched whole in a single call, then the big ones by blocks, one after the
    // other. Each want is judged before it is moved, and wants is not used again after this.
    for (auto& w : wants) (is_big(cx.root, w) ? big : small).push_back(std::move(w));
    transfer::Stats stats;
    // Does for whole files what take does for the others. The landing is told at once, so a round
    // that breaks off later has already reported the files in place.
    auto on_landed = [&](const Want& w, const std::string& at, const Entry& e) {
      landed(w.entry.p, e.h);
      results.push_back({w, at, e});
    };
    if (auto r = transfer::fetch_whole(cx.channel, cx.root, small, cx.peer_name, stats, on_bytes,
                                       on_landed, unlanded, cx.steps.placing);
        !r) {
      return std::unexpected(r.error());
    }
    for (const auto& w : big) {
      auto r = transfer::fetch_blocks(cx.channel, cx.root, cx.state, cx.v, w, cx.peer_name, stats,
                                      on_bytes, cx.steps.placing);
      if (!r) return std::unexpected(r.error());
      take(w, *r);
    }
    if (cx.add_transfer) cx.add_transfer(stats);
    traffic::Counts c;
    c.whole = stats.whole;
    c.by_blocks = stats.by_blocks;
    c.reused = stats.blocks_reused;
    c.blocks = stats.blocks_received;
    c.lists = stats.manifest;
    cx.meter.add(c);
  }

  for (const auto& r : results) {
    traffic::Counts c;
    c.fin = 1;
    c.cin = r.entry.s;
    cx.meter.add(c);
    const std::string& p = r.want.entry.p;
    // In place only when the file was wanted under its own path and also landed there. A plain
    // fetch can end up beside the local file as well; it is then listed as a conflict copy, and
    // the entry of the original path is left alone.
    if (r.want.path == p && r.landed == p) {
      index.files[p] = Entry{p, r.entry.h, r.entry.s, r.entry.m};
      cx.meter.event(activity::Kind::Received, p);
    } else {
      // Listed at once, though its time may be one the next scan leaves
      // for later: a fetch that comes across its version again sees it.
      index.files[r.landed] = Entry{r.landed, r.entry.h, r.entry.s, r.entry.m};
      cx.meter.event(activity::Kind::Conflict, r.landed);
    }
    // Agreed on also when it landed as a copy, since the version is kept here either way. The hash
    // is that of the version received, which need not be the one planned.
    agree(p, r.entry.h);
    got.emplace_back(p, r.entry.h);
  }
  return out;
}

// Empty when nothing was left out. With five entries, three are named with their causes and "and 2
// more" follows.
std::string unfetched_text(const std::vector<Unfetched>& unfetched) {
  constexpr std::size_t kNamed = 3;
  std::string out;
  for (std::size_t i = 0; i < unfetched.size() && i < kNamed; ++i) {
    out += i == 0 ? "could not receive " : ", ";
    out += '"' + unfetched[i].path + "\" (" + unfetched[i].cause + ")";
  }
  if (unfetched.size() > kNamed)
    out += " and " + std::to_string(unfetched.size() - kNamed) + " more";
  return out;
}

// Answers one request after another until stop turns a message into the peer's list of what it
// got; that list goes to take_got, which is handed base, and ends the loop. The count returned
// covers files sent whole for a Get, while what the block server sends shows only in the traffic.
std::expected<std::uint64_t, IoError> serve_gets(net::Channel& channel, const fs::path& root,
                                                 const fs::path& state,
                                                 const folder::LocalIndex& index,
                                                 folder::BaseMap& base, const StopTest& stop,
                                                 Meter& meter, std::vector<Entry>* listed,
                                                 bool deletions) {
  ondemand::BlockServer server;
  transfer::SendTally tally;
  // Permits a path only together with the hash listed for it now, and only while a regular file is
  // there. A request made for an older version is thus turned down, not answered with newer
  // content.
  const ondemand::Permit permit = [&](std::string_view p, std::string_view h) {
    const auto it = index.files.find(std::string(p));
    return it != index.files.end() && !it->second.h.empty() && it->second.h == h &&
           folder::is_regular(root, p);
  };
  const ondemand::OnSent on_sent = [&](std::uint64_t n) { meter.tx(n); };
  std::uint64_t served = 0;
  std::optional<search::SearchIndex> words_db;
  bool words_db_tried = false;
  while (true) {
    auto m = recv(channel);
    if (!m) return std::unexpected(m.error());
    auto stopped = stop(std::move(*m));
    if (auto* got = std::get_if<GotList>(&stopped)) {
      folder::take_got(*got, index.files, base, listed, deletions);
      return served;
    }
    // handle gives nothing back when it has dealt with the message itself; otherwise it returns
    // the message for the checks below.
    auto handed =
        server.handle(channel, root, state, permit, on_sent, std::move(std::get<Msg>(stopped)));
    if (!handed) return std::unexpected(handed.error());
    if (!*handed) continue;
    Msg& msg = **handed;
    if (auto* ask = msg.get_if<msg::GetWords>()) {
      // The database is opened on the first ask only; without it the words
      // are still extracted, just not kept.
      if (!words_db_tried) {
        // Set before the attempt, so that a database that fails to open is not tried again at each
        // ask.
        words_db_tried = true;
        if (auto opened = search::SearchIndex::open(state / "search.db")) {
          words_db.emplace(std::move(*opened));
        }
      }
      auto answer =
          words_exchange::answer_words(root, index.files, words_db ? &*words_db : nullptr, ask->hs);
      if (auto r = send(channel, Msg(std::move(answer))); !r) return std::unexpected(r.error());
      continue;
    }
    const auto* get = msg.get_if<msg::Get>();
    if (get == nullptr) return fail(base::IoKind::InvalidData, "expected a request");
    const auto it = index.files.find(get->p);
    std::optional<base::UniqueFd> fd;
    // The peer's path is opened only if the index lists content for it, and the opened file must
    // then still match that listing. Whatever fails here leaves fd empty.
    if (it != index.files.end() && !it->second.h.empty() && folder::safe_rel(get->p)) {
      if (auto f = folder::open_regular(root, get->p); f && unchanged(f->get(), it->second)) {
        fd = std::move(*f);
      }
    }
    // Missing settles this one request and keeps the round going; a peer that runs receive takes
    // it as a skipped file.
    if (!fd) {
      if (auto r = send(channel, Msg(msg::Missing{get->p})); !r) return std::unexpected(r.error());
      continue;
    }
    // The listed entry goes out with the bytes, which is why the descriptor had to match it first.
    auto n = transfer::send_file(channel, it->second, fd->get(), get->z, tally);
    if (!n) return std::unexpected(n.error());
    meter.tx(*n);
    traffic::Counts c;
    c.fout = 1;
    c.cout = it->second.s;
    meter.add(c);
    meter.event(activity::Kind::Sent, get->p);
    ++served;
  }
}

}  // namespace kestrin_sync::service::rounds
