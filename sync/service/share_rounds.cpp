// The two sides of a share round, the fetch session of the block server,
// the member list the owner hands out and learns back, and the rescan of
// every shared folder.

#include <algorithm>
#include <chrono>
#include <set>

#include "base/bytes.h"
#include "base/file.h"
#include "base/time.h"
#include "sync/blocks/paths.h"
#include "sync/folder/land.h"
#include "sync/folder/moves.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/ondemand/catalog.h"
#include "sync/search/search.h"
#include "sync/service/helpers.h"
#include "sync/service/on_demand.h"
#include "sync/service/rounds.h"
#include "sync/service/words_exchange.h"
#include "sync/transfer/server.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMembers = 64;

IoError text_error(base::IoKind kind, std::string text) {
  return IoError::custom(kind, std::move(text));
}

// The error of a round a test cut short.
IoError cut_short() { return text_error(base::IoKind::Other, "the round was cut short"); }

// Where a round's fetch writes down the steps it takes with one device
// (folder/moves.h): first the steps it is about to take, into the log of
// agreed steps, after the base when that changed since it was read (so that
// the log never holds more than the saved base does); then each landing
// file just before it is placed, and each file once it landed.
class StepWriter final : public transfer::PlaceNotes {
 public:
  StepWriter(fs::path state, std::string device, const folder::MoveLog& log,
             const folder::BaseMap& base)
      : state_(std::move(state)),
        device_(std::move(device)),
        log_(log),
        base_(base),
        saved_(base) {}

  // The number of the other device's last step the log may say was taken,
  // once the base that holds it is saved.
  std::uint64_t taken = 0;

  rounds::StepLog steps() {
    rounds::StepLog out;
    out.planned = [this](std::vector<folder::Planned> planned) -> std::expected<void, IoError> {
      if (base_ != saved_) {
        if (auto r = folder::save_base(state_, device_, base_); !r) return r;
        saved_ = base_;
      }
      folder::MoveLog next = log_;
      next.taken = std::max(next.taken, taken);
      next.planned = std::move(planned);
      if (auto r = folder::save_moves(state_, device_, next); !r) return r;
      auto started = folder::LandedLog::start(state_, device_);
      if (!started) return std::unexpected(started.error());
      landings_ = std::move(*started);
      return {};
    };
    out.landed = [this](const std::string& p, const std::string& h) {
      if (landings_) landings_->note(p, h);
    };
    out.placing = this;
    return out;
  }

  void placing(const folder::Entry& entry, std::string_view landing) override {
    if (landings_) landings_->placing(entry.p, entry.h, landing);
  }
  void dropped(std::string_view landing) override {
    if (landings_) landings_->dropped(landing);
  }

  // Once the round has saved what the landings back.
  void settled() {
    landings_.reset();
    folder::forget_landed(state_, device_);
  }

 private:
  fs::path state_;
  std::string device_;
  const folder::MoveLog& log_;
  const folder::BaseMap& base_;
  folder::BaseMap saved_;
  std::optional<folder::LandedLog> landings_;
};

// The base and the log of agreed steps with one device, read before a
// round lists anything: the steps of a round with that device that did not
// end are taken in first, as the folder (or the record of landings) shows
// them, and saved. `online`: the on-demand folder's online-only entries.
// With a device that speaks an earlier version (`steps` false) nothing is
// taken in: it would move this side's base alone, which such a device never
// hears of; the steps are dropped, as that version never wrote them.
struct Agreed {
  folder::BaseMap base;
  folder::MoveLog log;
};
std::expected<Agreed, IoError> load_agreed(const fs::path& state, const std::string& device,
                                           const fs::path& root, folder::LocalIndex& index,
                                           const std::map<std::string, folder::Entry>* online,
                                           bool steps) {
  Agreed out{folder::load_base(state, device), folder::load_moves(state, device)};
  if (!steps) {
    if (!out.log.planned.empty()) {
      out.log.planned.clear();
      if (auto r = folder::save_moves(state, device, out.log); !r) {
        return std::unexpected(r.error());
      }
    }
    folder::forget_landed(state, device);
    return out;
  }
  if (folder::settle_planned(root, index, out.base, out.log, folder::read_landed(state, device),
                             online)) {
    if (auto r = folder::save_base(state, device, out.base); !r) return std::unexpected(r.error());
    if (auto r = folder::save_moves(state, device, out.log); !r) return std::unexpected(r.error());
    folder::forget_landed(state, device);
  }
  return out;
}

std::vector<folder::Entry> all_entries(const folder::LocalIndex& index) {
  std::vector<folder::Entry> out;
  out.reserve(index.files.size());
  for (const auto& [p, e] : index.files) out.push_back(e);
  return out;
}

bool read_only(const std::optional<Access>& a, std::uint64_t now) {
  return a && a->role == Role::Read && (!a->expires || *a->expires > now);
}

// What a round records while it ends, whatever its outcome.
void close_round(SyncService& s, const std::string& share_id, const fs::path& state,
                 const std::string& peer_id, const std::string& peer_name, Meter& meter,
                 const net::WireCount& wire, std::chrono::steady_clock::time_point started,
                 const std::optional<IoError>& error) {
  traffic::Counts c = meter.counts();
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count());
  c.rounds = 1;
  c.failed = error ? 1 : 0;
  c.ms = ms;
  c.rx = wire.received.load();
  c.tx = wire.sent.load();
  c.ms_in = c.zin > 0 ? std::max<std::uint64_t>(ms, 1) : 0;
  c.ms_out = c.zout > 0 ? std::max<std::uint64_t>(ms, 1) : 0;
  s.record_traffic(share_id, peer_id, peer_name, c);
  if (error) {
    activity::Event e = activity::Event::at(s.env().wall_secs(), activity::Kind::Error,
                                            activity::clip(peer_name, activity::kTextLimit));
    e.m = activity::clip(error->message(), activity::kTextLimit);
    meter.push(std::move(e));
  }
  auto events = meter.take_batch().into_events();
  s.notice_round(share_id, peer_id, peer_name, error, events);
  if (!events.empty()) (void)activity::append(state, std::move(events));
}

// The error of a round that did its work but had to leave something out:
// files it could not land, folders or files its scan could not read.
std::optional<IoError> left_out(const folder::ScanGaps& gaps,
                                const std::vector<rounds::Unfetched>& unfetched) {
  std::string text = rounds::unfetched_text(unfetched);
  if (!gaps.empty()) text += (text.empty() ? "" : "; ") + gaps.text();
  if (text.empty()) return std::nullopt;
  return text_error(base::IoKind::Other, std::move(text));
}

// Landing files that the round's scan came across and no transfer has
// under way were left by a process that ended while it landed them: their
// blocks go into the partial block cache for the fetch to take, and they
// go. Those that a record of landings not yet settled names stay: whether
// they are still there tells whether their file was placed. The caller
// holds the share lock.
void take_up_landings(const fs::path& root, const fs::path& state,
                      std::vector<std::string> landing) {
  if (landing.empty()) return;
  const std::set<std::string> noted = folder::noted_landing_files(state);
  if (!noted.empty()) {
    std::erase_if(landing, [&](const std::string& rel) {
      const std::size_t slash = rel.rfind('/');
      return noted.count(slash == rel.npos ? rel : rel.substr(slash + 1)) != 0;
    });
  }
  if (landing.empty()) return;
  (void)folder::take_up_landing_files(root, landing, blocks::BlockCache(state / "partial"));
}

std::vector<search::FileEntry> file_entries(const std::vector<folder::Entry>& files) {
  std::vector<search::FileEntry> out;
  out.reserve(files.size());
  for (const auto& e : files) out.push_back(search::FileEntry{e.p, e.h, e.s, e.m});
  return out;
}

// The search index of a share, for one round; none when it cannot be
// opened (the round goes on without it).
std::optional<search::SearchIndex> open_search(const fs::path& state) {
  auto idx = search::SearchIndex::open(state / "search.db");
  if (!idx) return std::nullopt;
  return std::move(*idx);
}

// What the owner tells a member about the other members' copies: for each
// other device of the share with a recorded listing, its differences from
// the owner's files (at most 2000, `more` when cut).
std::vector<HeldSummary> held_summaries(search::SearchIndex& idx,
                                        const std::vector<std::string>& peers,
                                        const std::string& member,
                                        const std::vector<search::FileEntry>& own) {
  std::vector<HeldSummary> out;
  for (const auto& d : peers) {
    if (d == member) continue;
    auto seen = idx.held_seen(d);
    if (!seen || !*seen) continue;
    auto diff = idx.held_diff(d, own, 2000);
    if (!diff) continue;
    out.push_back(HeldSummary{d, static_cast<std::uint64_t>(std::max<std::int64_t>(**seen, 0)),
                              std::move(diff->first), diff->second});
  }
  return out;
}

// The member's record of what the owner and the other members hold.
void learn_held(search::SearchIndex& idx, const std::string& owner, const std::string& me,
                const std::vector<search::FileEntry>& owner_files,
                const std::vector<HeldSummary>& held, std::uint64_t now) {
  (void)idx.set_held(owner, owner_files, now);
  for (std::size_t i = 0; i < held.size() && i < kMaxMembers; ++i) {
    const HeldSummary& h = held[i];
    if (h.d.empty() || h.d == me || h.d == owner) continue;
    if (h.more) {
      (void)idx.forget_held(h.d);
    } else {
      (void)idx.set_held_diff(h.d, owner_files, h.diff, h.seen);
    }
  }
}

}  // namespace

std::expected<fs::path, IoError> SyncService::share_state(const std::string& share_id) const {
  // A stopped service makes no state folder: its data folder may be gone.
  if (stopping_)
    return std::unexpected(IoError::custom(base::IoKind::Other, "the service has stopped"));
  auto dir = share_dir(share_id);
  if (!dir) return dir;
  // The state of a share names its files and their words: the user's alone.
  if (auto made = base::make_private_dirs(*dir); !made) return std::unexpected(made.error());
  return dir;
}

bool SyncService::same_mode(const Share& share) {
  std::lock_guard lock(mu_);
  for (const auto& s : store_.shares) {
    if (s.id == share.id) return s.on_demand == share.on_demand;
  }
  return false;
}

void SyncService::learn_members(const std::string& share_id, const std::string& owner_id,
                                std::uint32_t v, const std::vector<Member>& members) {
  std::lock_guard lock(mu_);
  bool changed = false;
  auto owner = std::find_if(store_.peers.begin(), store_.peers.end(),
                            [&](const Peer& p) { return p.id == owner_id; });
  if (owner != store_.peers.end() && owner->v != v) {
    owner->v = v;
    changed = true;
  }
  if (v >= 2) {
    const std::string me = device_id();
    std::vector<std::string> list{owner_id};
    for (std::size_t i = 0; i < members.size() && i < kMaxMembers; ++i) {
      const Member& m = members[i];
      if (!blocks::is_hex64(m.public_key)) continue;
      if (service::device_id(unhex(m.public_key)) != m.id) continue;
      if (m.id == me || m.id == owner_id) continue;
      const auto addrs = private_addrs(m.addrs, 4);
      auto known = std::find_if(store_.peers.begin(), store_.peers.end(),
                                [&](const Peer& p) { return p.id == m.id; });
      if (known != store_.peers.end()) {
        if (known->public_key != m.public_key) continue;
        if (known->addrs != addrs || known->v != m.v) {
          known->addrs = addrs;
          known->v = m.v;
          changed = true;
        }
      } else {
        Peer p;
        p.id = m.id;
        p.public_key = m.public_key;
        p.name = activity::clip(m.name, activity::kNameLimit);
        p.paired_at = env_->wall_secs();
        p.addrs = addrs;
        p.v = m.v;
        p.trusted = false;
        store_.peers.push_back(std::move(p));
        changed = true;
      }
      list.push_back(m.id);
    }
    for (auto& s : store_.shares) {
      if (s.id == share_id && s.peers != list) {
        s.peers = list;
        changed = true;
      }
    }
  }
  if (changed) (void)save_locked();
}

std::vector<Member> SyncService::members_for(const Share& share, const std::string& member,
                                             std::uint64_t now) {
  std::lock_guard lock(mu_);
  std::vector<Member> out;
  for (const auto& d : share.peers) {
    if (d == member) continue;
    if (auto a = share.access.find(d); a != share.access.end()) {
      if (a->second.role == Role::None) continue;
      if (a->second.expires && *a->second.expires <= now) continue;
    }
    auto p = std::find_if(store_.peers.begin(), store_.peers.end(),
                          [&](const Peer& x) { return x.id == d; });
    if (p == store_.peers.end() || p->addrs.empty() || p->v < 2) continue;
    out.push_back(Member{p->id, p->public_key, p->name, p->addrs, p->v});
  }
  return out;
}

void SyncService::learn_access(const std::string& share_id, const std::optional<Access>& access) {
  std::lock_guard lock(mu_);
  for (auto& s : store_.shares) {
    if (s.id == share_id && !s.owner && s.my_access != access) {
      s.my_access = access;
      (void)save_locked();
    }
  }
}

std::expected<RoundCounts, IoError> SyncService::member_round(const Share& share,
                                                              const Peer& owner) {
  const auto started = std::chrono::steady_clock::now();
  Meter meter(*this, share.id, owner.id, owner.name);
  auto wire = std::make_shared<net::WireCount>();

  auto state = share_state(share.id);
  if (!state) return std::unexpected(state.error());
  // A round that fails before it holds the share still counts as a failed
  // round, with its error in the activity log, which it writes holding the
  // share as every writer of the log does.
  auto failed = [&](const IoError& e) -> std::expected<RoundCounts, IoError> {
    std::lock_guard held(*folder_lock(share.id));
    close_round(*this, share.id, *state, owner.id, owner.name, meter, *wire, started, e);
    return std::unexpected(e);
  };
  auto stream = net::dial(share.owner_addrs);
  if (!stream) return failed(stream.error());
  static constexpr std::string_view kBody = "session";
  auto channel = net::connect(std::move(*stream), private_, net::kSessionTrusted,
                              base::as_bytes(kBody), nullptr);
  if (!channel) return failed(channel.error());
  channel->attach_wire(wire);
  if (hex(base::ByteView(channel->remote_key().data(), channel->remote_key().size())) !=
      owner.public_key) {
    return failed(text_error(base::IoKind::PermissionDenied, "the other computer's key changed"));
  }

  auto lock_of = folder_lock(share.id);
  std::unique_lock share_lock(*lock_of);
  if (!same_mode(share)) return RoundCounts{};

  std::optional<IoError> error;
  RoundCounts counts;
  folder::ScanGaps gaps;
  std::vector<rounds::Unfetched> unfetched;
  bool ended = false;
  auto body = [&]() -> std::expected<void, IoError> {
    const fs::path root = share.folder;
    folder::LocalIndex index = folder::load_index(*state);
    if (auto r = folder::check_root(root, *state); !r) return std::unexpected(r.error());
    // A folder kept on demand lists its online-only files through its
    // catalog. One that cannot be read holds the share: sending the index
    // without it would tell the owner those files were deleted here.
    std::optional<ondemand::Catalog> catalog;
    std::vector<std::string> handed;
    std::vector<std::string> landing;
    if (share.on_demand) {
      auto c = ondemand::load_catalog(*state);
      if (!c) return std::unexpected(c.error());
      catalog = std::move(*c);
      auto scanned = scan_share(share, index, *catalog, &gaps, &landing);
      if (!scanned) return std::unexpected(scanned.error());
      handed = std::move(*scanned);
      catalog->overlay(index.files);
    } else {
      auto scanned = index.scan(root, std::nullopt, &landing);
      if (!scanned) return std::unexpected(scanned.error());
      gaps = std::move(*scanned);
    }
    take_up_landings(root, *state, std::move(landing));
    // An owner last heard speaking an earlier version is spoken to in that
    // version, exactly as it expects, until its index says otherwise.
    const std::uint32_t speak = spoken_to(version_, owner.v);
    auto with_owner =
        load_agreed(*state, owner.id, root, index, catalog ? &catalog->placeholders : nullptr,
                    speak >= kMovesVersion);
    if (!with_owner) return std::unexpected(with_owner.error());
    folder::BaseMap& base = with_owner->base;
    folder::MoveLog& log = with_owner->log;
    if (speak >= kMovesVersion) folder::note_missing(root, index, base);

    msg::Hello hello;
    hello.share = share.id;
    hello.v = version_;
    if (listening()) hello.addrs = my_addrs();
    if (version_ >= 5 && owner.v >= 5 && owner.trusted) {
      hello.presence = presence_hex();
    }
    if (auto r = send(*channel, Msg(std::move(hello))); !r) return r;
    msg::Index mine;
    mine.files = all_entries(index);
    mine.v = speak;
    if (speak >= kMovesVersion) {
      mine.base = folder::claims(index.files, base);
      mine.moves = log.out;
      mine.taken = log.taken;
    }
    if (auto r = send(*channel, Msg(std::move(mine))); !r) return r;

    auto first = recv(*channel);
    if (!first) return std::unexpected(first.error());
    if (const auto* e = first->get_if<msg::Ended>()) {
      ended = true;
      share_lock.unlock();
      owner_ended(share.id, e->reason);
      return std::unexpected(text_error(base::IoKind::NotFound, "the folder is no longer shared"));
    }
    if (const auto* h = first->get_if<msg::Held>()) {
      const std::uint64_t t = env_->wall_secs();
      if (h->reason == "expired") {
        Access a;
        a.role = share.my_access ? share.my_access->role : Role::None;
        a.expires = share.my_access && share.my_access->expires ? *share.my_access->expires : t;
        learn_access(share.id, a);
        return std::unexpected(text_error(base::IoKind::PermissionDenied,
                                          "this computer's access to the folder has ended"));
      }
      if (h->reason == "no_access") {
        learn_access(share.id, Access{Role::None, std::nullopt});
        return std::unexpected(text_error(base::IoKind::PermissionDenied,
                                          "the owner paused this computer's access to the folder"));
      }
      if (h->reason == "no_read") {
        return std::unexpected(
            text_error(base::IoKind::Other,
                       "paused on the other computer: it cannot read its copy of the folder"));
      }
      return std::unexpected(
          text_error(base::IoKind::Other,
                     "paused on the other computer: it cannot write to its copy of the folder"));
    }
    auto* theirs = first->get_if<msg::Index>();
    if (theirs == nullptr)
      return std::unexpected(text_error(base::IoKind::InvalidData, "expected index"));
    learn_members(share.id, owner.id, theirs->v, theirs->members);
    const std::uint32_t v = std::min(speak, theirs->v);
    const std::uint64_t now_secs = env_->wall_secs();
    // The owner's steps this side may not have yet, then the paths the two
    // bases still differ on, before anything is planned.
    std::uint64_t their_last = 0;
    StepWriter writer(*state, owner.id, log, base);
    if (v >= kMovesVersion) {
      their_last = folder::take_moves(theirs->moves, base);
      folder::forget_disputed(base, index.files, theirs->files,
                              folder::base_of(theirs->files, theirs->base));
      // For the next round's listing: the index planned below is as sent.
      folder::note_missing(root, index, base);
    }
    if (theirs->v >= 6 && version_ >= 6) {
      learn_access(share.id, theirs->access);
      if (!share.on_demand && read_only(theirs->access, now_secs)) {
        const std::uint64_t moved = folder::owner_wins(root, index, base, theirs->files, name_,
                                                       static_cast<std::int64_t>(now_secs));
        if (moved > 0) {
          activity::Event e = activity::Event::at(now_secs, activity::Kind::KeptCopy, owner.name);
          e.n = moved;
          meter.push(std::move(e));
          tell(OwnerWon{moved, share.name});
        }
      }
    }
    writer.taken = their_last;
    rounds::FetchContext cx{
        *channel,      root,
        *state,        v,
        owner.name,    meter,
        now_secs,      [&](const transfer::Stats& st) { add_transfer(share.id, owner.id, st); },
        writer.steps()};
    std::expected<rounds::Fetched, IoError> fetched;
    if (catalog) {
      fetched = fetch_on_demand(*channel, root, *state, index.files, base, *catalog, theirs->files,
                                owner.name, meter, now_secs, cx.steps);
    } else {
      fetched = rounds::fetch(cx, index, base, theirs->files);
    }
    if (!fetched) return std::unexpected(fetched.error());
    if (env_->cut_round("member fetched")) return std::unexpected(cut_short());
    unfetched = std::move(fetched->unfetched);
    counts.received = fetched->got.size();
    if (auto idx = open_search(*state)) {
      (void)idx->update(file_entries(all_entries(index)));
      learn_held(*idx, owner.id, device_id(), file_entries(theirs->files),
                 v >= 7 ? theirs->held : std::vector<HeldSummary>{}, now_secs);
      if (v >= 2) {
        if (auto r = words_exchange::ask_words(*channel, *idx); !r) return r;
      }
    }
    // The steps this fetch took; to an owner of an earlier version, the
    // files it took and nothing more, as that version reads a got list.
    GotList turn = v >= kMovesVersion ? rounds::got_list(fetched->moves) : std::move(fetched->got);
    if (auto r = send(*channel, Msg(msg::Turn{std::move(turn)})); !r) return r;
    std::uint64_t done_n = 0;
    const rounds::StopTest at_done = [&](Msg m) -> std::variant<GotList, Msg> {
      if (auto* d = m.get_if<msg::Done>()) {
        done_n = d->n;
        return std::move(d->got);
      }
      return m;
    };
    auto served = rounds::serve_gets(*channel, root, *state, index, base, at_done, meter, nullptr,
                                     v >= kMovesVersion);
    if (!served) return std::unexpected(served.error());
    counts.sent = *served;
    // The owner saved what it took of this side's steps before it said it
    // was done.
    log.out.clear();
    log.planned.clear();
    if (v >= kMovesVersion) log.taken = std::max({log.taken, their_last, done_n});
    // The catalog goes first: an index saved without it would list
    // online-only files that the next scan finds missing and reports
    // deleted, while a catalog saved alone only adds entries the owner
    // already agrees with.
    if (catalog) {
      if (auto r = ondemand::save_catalog(*state, *catalog); !r) return r;
    }
    if (auto r = folder::save_index(*state, index); !r) return r;
    if (auto r = folder::save_base(*state, owner.id, base); !r) return r;
    if (auto r = folder::save_moves(*state, owner.id, log); !r) return r;
    writer.settled();
    if (catalog && explorer_on(share.id)) {
      settle_explorer(root, index.files, base, *catalog, handed);
      project(share, *catalog);
      if (auto r = ondemand::save_catalog(*state, *catalog); !r) return r;
    }
    return {};
  };
  if (auto r = body(); !r) error = r.error();
  if (!error) error = left_out(gaps, unfetched);
  close_round(*this, share.id, *state, owner.id, owner.name, meter, *wire, started, error);
  if (!ended && share_lock.owns_lock()) share_lock.unlock();
  if (error) return std::unexpected(*error);
  return counts;
}

Served SyncService::owner_round(net::Channel& channel, const msg::Hello& hello) {
  auto found = share_and_peer(hello.share, channel.remote_key());
  if (!found) return std::unexpected(found.error());
  const Share share = std::move(found->first);
  const Peer member = std::move(found->second);
  if (!share.owner)
    return std::unexpected(text_error(base::IoKind::PermissionDenied, "not our share"));
  note_peer(member.id, hello.v, private_addrs(hello.addrs, 4));
  auto state = share_state(share.id);
  if (!state) return std::unexpected(state.error());

  auto lock_of = folder_lock(share.id);
  std::lock_guard share_lock(*lock_of);
  const auto started = std::chrono::steady_clock::now();
  Meter meter(*this, share.id, member.id, member.name);
  auto wire = std::make_shared<net::WireCount>();
  channel.attach_wire(wire);
  note(share.id, member.id, [](PeerView& v) { v.active = true; });

  std::uint64_t received = 0, served_count = 0;
  folder::ScanGaps gaps;
  std::vector<rounds::Unfetched> unfetched;
  // The round is recorded here before the member is told it is done, so
  // that this side's status lists every round the member calls done; should
  // telling it fail, the round's time is taken back.
  bool recorded = false;
  std::optional<std::uint64_t> last_before;
  auto record = [&] {
    const std::uint64_t t = env_->wall_secs();
    note(share.id, member.id, [&](PeerView& v) {
      last_before = v.last_sync;
      v.last_sync = t;
      v.error.reset();
      v.received += received;
      v.sent += served_count;
    });
    recorded = true;
  };
  auto body = [&]() -> std::expected<void, IoError> {
    const fs::path root = share.folder;
    folder::LocalIndex index = folder::load_index(*state);
    if (auto r = folder::check_root(root, *state); !r) return std::unexpected(r.error());
    std::vector<std::string> landing;
    auto scanned = index.scan(root, std::nullopt, &landing);
    if (!scanned) return std::unexpected(scanned.error());
    gaps = std::move(*scanned);
    take_up_landings(root, *state, std::move(landing));
    auto first = recv(channel);
    if (!first) return std::unexpected(first.error());
    auto* theirs = first->get_if<msg::Index>();
    if (theirs == nullptr)
      return std::unexpected(text_error(base::IoKind::InvalidData, "expected index"));
    const std::uint32_t v = std::min(version_, theirs->v);
    const std::uint64_t now_secs = env_->wall_secs();
    auto with_member = load_agreed(*state, member.id, root, index, nullptr, v >= kMovesVersion);
    if (!with_member) return std::unexpected(with_member.error());
    folder::BaseMap& base = with_member->base;
    folder::MoveLog& log = with_member->log;
    StepWriter writer(*state, member.id, log, base);
    // The member's steps this side may not have yet, then the paths the two
    // bases still differ on once the member has taken this side's steps,
    // before anything is planned.
    if (v >= kMovesVersion) {
      log.acked(theirs->taken);
      (void)folder::take_moves(theirs->moves, base);
      folder::BaseMap their_base = folder::base_of(theirs->files, theirs->base);
      (void)folder::take_moves(log.out, their_base);
      folder::forget_disputed(base, index.files, theirs->files, their_base);
      folder::note_missing(root, index, base);
    }
    msg::Index mine;
    mine.files = all_entries(index);
    // A member of an earlier version is told the version it was always
    // told; one of this version that spoke an earlier one in this round
    // learns this side's.
    mine.v = hello.v >= kMovesVersion ? version_ : std::min(version_, kMovesVersion - 1);
    if (v >= kMovesVersion) {
      mine.base = folder::claims(index.files, base);
      mine.moves = log.out;
    }
    mine.members = members_for(share, member.id, now_secs);
    if (auto a = share.access.find(member.id); a != share.access.end()) mine.access = a->second;
    const bool member_reads_only = read_only(mine.access, now_secs);
    auto idx = open_search(*state);
    if (idx) {
      (void)idx->set_held(member.id, file_entries(theirs->files), now_secs);
      if (v >= 7)
        mine.held = held_summaries(*idx, share.peers, member.id, file_entries(mine.files));
    }
    if (auto r = send(channel, Msg(std::move(mine))); !r) return r;
    // The member's files are planned below as it listed them before its
    // turn: what it fetched meanwhile supersedes them.
    auto served = rounds::serve_gets(channel, root, *state, index, base, &Msg::turn, meter,
                                     &theirs->files, v >= kMovesVersion);
    if (!served) return std::unexpected(served.error());
    served_count = *served;
    rounds::Fetched fetched;
    if (!member_reads_only) {
      rounds::FetchContext cx{
          channel,       root,
          *state,        v,
          member.name,   meter,
          now_secs,      [&](const transfer::Stats& st) { add_transfer(share.id, member.id, st); },
          writer.steps()};
      auto got = rounds::fetch(cx, index, base, theirs->files);
      if (!got) return std::unexpected(got.error());
      if (env_->cut_round("owner fetched")) return std::unexpected(cut_short());
      fetched = std::move(*got);
      unfetched = std::move(fetched.unfetched);
    }
    received = fetched.got.size();
    if (auto r = folder::save_index(*state, index); !r) return r;
    if (auto r = folder::save_base(*state, member.id, base); !r) return r;
    // The member takes this round's steps from `done`, and says so in its
    // next index; until then they are kept to be sent again. A member of an
    // earlier version gets the files taken and nothing more, as that version
    // reads a got list.
    msg::Done done{v >= kMovesVersion ? rounds::got_list(fetched.moves) : fetched.got, 0};
    if (v >= kMovesVersion) {
      for (auto& m : fetched.moves) log.add(std::move(m.p), std::move(m.h), std::move(m.b));
      done.n = log.next - 1;
    }
    log.planned.clear();
    if (auto r = folder::save_moves(*state, member.id, log); !r) return r;
    writer.settled();
    record();
    if (auto r = send(channel, Msg(std::move(done))); !r) return r;
    if (idx) {
      (void)idx->update(file_entries(all_entries(index)));
      words_exchange::fill_words(root, index.files, *idx);
    }
    return {};
  };
  std::optional<IoError> error;
  if (auto r = body(); !r) error = r.error();
  if (error && recorded) {
    note(share.id, member.id, [&](PeerView& v) { v.last_sync = last_before; });
  }
  if (!error) error = left_out(gaps, unfetched);
  close_round(*this, share.id, *state, member.id, member.name, meter, *wire, started, error);
  note(share.id, member.id, [&](PeerView& v) {
    v.active = false;
    if (error) v.error = error->message();
  });
  if (error) return std::unexpected(*error);
  return {};
}

Served SyncService::serve_fetch_session(net::Channel& channel, const msg::Hello& hello) {
  auto found = share_and_peer(hello.share, channel.remote_key());
  if (!found) return std::unexpected(found.error());
  const Share& share = found->first;
  const Peer& asker = found->second;
  auto state = share_state(share.id);
  if (!state) return std::unexpected(state.error());
  // Read once, without the share lock: every block read checks its hash.
  const folder::LocalIndex index = folder::load_index(*state);
  auto wire = std::make_shared<net::WireCount>();
  channel.attach_wire(wire);
  std::atomic<std::uint64_t> total{0};
  const fs::path root = share.folder;
  const ondemand::Permit permit = [&](std::string_view p, std::string_view h) {
    const auto it = index.files.find(std::string(p));
    return it != index.files.end() && !it->second.h.empty() && it->second.h == h &&
           folder::is_regular(root, p);
  };
  const ondemand::OnSent on_sent = [&](std::uint64_t n) {
    note(share.id, asker.id,
         [&](PeerView& v) { v.bytes_sent = base::saturating_add(v.bytes_sent, n); });
    total += n;
  };
  auto r = ondemand::serve_fetch(channel, root, *state, permit, on_sent);
  traffic::Counts c;
  c.rx = wire->received.load();
  c.tx = wire->sent.load();
  c.od_out = total.load();
  record_traffic(share.id, asker.id, asker.name, c);
  return r;
}

void SyncService::add_transfer(const std::string& share_id, const std::string& device,
                               const transfer::Stats& st) {
  note(share_id, device, [&](PeerView& v) {
    v.transfer.whole += st.whole;
    v.transfer.by_blocks += st.by_blocks;
    v.transfer.blocks_reused += st.blocks_reused;
    v.transfer.blocks_received += st.blocks_received;
    v.transfer.wire += st.wire;
    v.transfer.manifest += st.manifest;
  });
}

void SyncService::owner_ended(const std::string& share_id, const std::string& reason) {
  const std::string why = reason == "removed" || reason == "revoked" ? reason : "stopped";
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto s = std::find_if(store_.shares.begin(), store_.shares.end(),
                          [&](const Share& x) { return x.id == share_id && !x.owner; });
    if (s == store_.shares.end() || s->ended) return;
    s->ended = why;
    name = s->name;
    (void)save_locked();
  }
  if (auto share = share_by_id(share_id)) detach_explorer(*share);
  tell(ShareEnded{name, why});
}

std::expected<std::uint64_t, IoError> SyncService::sync_now() {
  std::vector<Share> shares;
  {
    std::lock_guard lock(mu_);
    shares = store_.shares;
  }
  std::uint64_t total = 0;
  for (const auto& share : shares) {
    auto lock_of = folder_lock(share.id);
    std::lock_guard share_lock(*lock_of);
    if (!same_mode(share)) continue;
    auto state = share_state(share.id);
    if (!state) return std::unexpected(state.error());
    folder::LocalIndex index = folder::load_index(*state);
    const auto before = index.files;
    if (auto r = folder::check_root(share.folder, *state); !r) return std::unexpected(r.error());
    if (share.on_demand) {
      // A catalog that cannot be read stops the run: without it every
      // online-only file would look deleted.
      auto catalog = ondemand::load_catalog(*state);
      if (!catalog) return std::unexpected(catalog.error());
      if (auto r = scan_share(share, index, *catalog); !r) return std::unexpected(r.error());
      catalog->overlay(index.files);
      if (auto r = ondemand::save_catalog(*state, *catalog); !r) return std::unexpected(r.error());
    } else if (auto r = index.scan(share.folder); !r) {
      return std::unexpected(r.error());
    }
    for (const auto& [p, e] : index.files) {
      auto it = before.find(p);
      if (it == before.end() || !(it->second == e)) ++total;
    }
    if (auto r = folder::save_index(*state, index); !r) return std::unexpected(r.error());
  }
  kick_rounds();
  return total;
}

std::expected<std::vector<std::string>, IoError> SyncService::scan_share(
    const Share& share, folder::LocalIndex& index, ondemand::Catalog& catalog,
    folder::ScanGaps* gaps, std::vector<std::string>* landing) {
  // Without a placeholder layer nothing online-only stands on the disk: the
  // scan is the ordinary one, and the catalog's placeholders come back into
  // the index through the caller's overlay.
  (void)catalog;
  auto r = index.scan(share.folder, std::nullopt, landing);
  if (!r) return std::unexpected(r.error());
  if (gaps != nullptr) *gaps = std::move(*r);
  return std::vector<std::string>{};
}

void SyncService::take_up_left_landings(const std::vector<Share>& shares) {
  for (const auto& share : shares) {
    if (stopping_) return;
    const fs::path root = share.folder;
    // Looked for without the share lock: a landing file under way is
    // claimed, and passed by whoever finds it.
    const std::vector<std::string> landing = folder::find_landing_files(root);
    if (landing.empty()) continue;
    auto lock_of = folder_lock(share.id);
    std::lock_guard share_lock(*lock_of);
    auto state = share_state(share.id);
    if (!state) continue;
    take_up_landings(root, *state, landing);
  }
}

std::expected<void, IoError> SyncService::note_held(const fs::path& state,
                                                    const folder::Entry& entry) {
  folder::LocalIndex index = folder::load_index(state);
  index.files[entry.p] = entry;
  return folder::save_index(state, index);
}

}  // namespace kestrin_sync::service
