// Pairing two devices of the same user: the pair window, the gate of
// pairing sessions, dialling a device seen nearby, the exchange of
// pair_hello messages, both users' answers and storing the other device.
//
// Pairing state is touched only under the discovery lock, never together
// with the service lock and never across network input or output.

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "sync/discover/discover.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/disc.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
using std::chrono::milliseconds;

namespace {

// Monotonic times here are in nanoseconds, while the limits below and the length of the window are
// given in seconds.
constexpr std::int64_t kNsPerSec = 1'000'000'000;
constexpr std::int64_t kAnswerWaitSecs = 180;
constexpr std::int64_t kRequestAgeSecs = 300;

IoError err(base::IoKind kind, std::string text) { return IoError::custom(kind, std::move(text)); }

IoError no_random() { return err(base::IoKind::Other, "no random source"); }

// Gives two digits for each random byte: 8 bytes make a label of 16 characters, 4 bytes an id of
// 8.
std::expected<std::string, IoError> random_hex(std::size_t n) {
  auto bytes = random(n);
  if (!bytes) return std::unexpected(no_random());
  return hex(*bytes);
}

// The code stays empty, because there is none to show before the two devices share a channel.
discover::PairingView view_of(std::string name, std::string state) {
  return discover::PairingView{std::move(name), {}, std::move(state), std::nullopt};
}

base::Bytes bytes_of(const std::string& text) { return base::Bytes(text.begin(), text.end()); }

}  // namespace

// ---- the answer box -----------------------------------------------------------------

void AnswerBox::send(bool yes) {
  {
    std::lock_guard lock(mu_);
    // The first answer stands. A later one, or one that comes after close(), is ignored.
    if (!value_ && !closed_) value_ = yes;
  }
  cv_.notify_all();
}

void AnswerBox::close() {
  {
    std::lock_guard lock(mu_);
    // Closing keeps an answer already given, so sending yes and closing right after still delivers
    // the yes.
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<bool> AnswerBox::take() {
  std::lock_guard lock(mu_);
  // The answer is looked at before the closed flag, since a box may be both. Closed without an
  // answer counts as no, and nullopt means that the user has not decided yet.
  if (value_) return value_;
  if (closed_) return false;
  return std::nullopt;
}

std::optional<bool> AnswerBox::wait(milliseconds limit) {
  std::unique_lock lock(mu_);
  // The condition is tested before the first sleep and after each waking, so an answer given
  // earlier returns at once and a stray wake-up is not taken for one.
  cv_.wait_for(lock, limit, [&] { return value_.has_value() || closed_; });
  if (value_) return value_;
  if (closed_) return false;
  return std::nullopt;
}

// ---- the window ---------------------------------------------------------------------

std::expected<void, IoError> SyncService::pair_window_open(std::uint64_t secs) {
  {
    std::lock_guard lock(mu_);
    if (store_.discovery_off) {
      return std::unexpected(err(base::IoKind::PermissionDenied, "LAN discovery is off"));
    }
  }
  // The listener comes first, because the announcement below carries its port and other devices
  // dial it.
  ensure_listener();
  if (!listening_) {
    auto why = listen_error();
    return std::unexpected(err(base::IoKind::AddrInUse, why ? *why : "cannot listen"));
  }
  discovery_start();
  // Without the responder no other computer sees the window, nor this one
  // theirs.
  if (auto why = discovery_error()) return std::unexpected(err(base::IoKind::Other, *why));

  // Zero becomes 1 second and 1000 becomes 300. With 120, the deadline is 120,000,000,000 ns from
  // now.
  const std::uint64_t clamped = std::clamp<std::uint64_t>(secs, 1, 300);
  const std::int64_t deadline = env_->mono_ns() + static_cast<std::int64_t>(clamped) * kNsPerSec;
  const auto ips = private_ips(my_addrs());
  const std::uint16_t port = my_port();

  std::lock_guard lock(disc_->mu);
  Disc& d = *disc_;
  // An expired window stays in place until someone clears it. Without this step the next branch
  // would bring it back to life, with its old label and its used-up attempts.
  if (d.window && env_->mono_ns() >= d.window->deadline_ns) {
    auto old = std::move(*d.window);
    d.window.reset();
    if (d.announcer && old.registered) d.announcer->withdraw(*old.registered);
  }
  if (d.window) {
    // Still open: only the deadline moves.
    d.window->deadline_ns = deadline;
    return {};
  }
  PairWindow w;
  // The label is announced with the window, and a dialling device has to send it back:
  // pairing_gate() admits a session only if its body equals it.
  auto label = random_hex(8);
  if (!label) return std::unexpected(label.error());
  w.label = *label;
  w.deadline_ns = deadline;
  // Without an announcer or a private address the window still opens, only unannounced. The same
  // holds when announce() fails: registered stays empty, so there is nothing to withdraw later.
  if (d.announcer && !ips.empty()) {
    auto instance = discover::random_label();
    if (!instance) return std::unexpected(instance.error());
    auto host = discover::random_label();
    if (!host) return std::unexpected(host.error());
    discover::Announcement a;
    a.instance = *instance;
    a.host_label = *host;
    a.addresses = ips;
    a.port = port;
    a.txt = discover::pair_txt_kind(name_, w.label, server_mode());
    if (auto name = d.announcer->announce(a)) w.registered = *name;
  }
  // A new window names the devices it sees anew.
  std::vector<std::string> ids;
  // All ids are made before the first is assigned. If the random source fails halfway, the nearby
  // devices keep their old ids, and the announcement just made is taken back.
  for (std::size_t i = 0; i < d.nearby.size(); ++i) {
    auto id = random_hex(4);
    if (!id) {
      if (d.announcer && w.registered) d.announcer->withdraw(*w.registered);
      return std::unexpected(id.error());
    }
    ids.push_back(*id);
  }
  std::size_t i = 0;
  for (auto& [key, n] : d.nearby) n.id = ids[i++];
  // The outcome of an earlier pairing is cleared, but a pairing still running keeps its view.
  if (!d.busy) d.view.reset();
  d.window = std::move(w);
  return {};
}

void SyncService::pair_window_close() { close_window(true); }

// With answer_no, a question still waiting for the user is answered with no, which run_pairing()
// picks up and sends to the other device. Does nothing if there is no window.
void SyncService::close_window(bool answer_no) {
  std::lock_guard lock(disc_->mu);
  Disc& d = *disc_;
  if (!d.window) return;
  auto w = std::move(*d.window);
  d.window.reset();
  if (answer_no && d.answer) {
    // Taken out of the shared state, so that pair_confirm() finds no question left to answer.
    auto box = std::move(d.answer);
    box->send(false);
    box->close();
  }
  if (d.announcer && w.registered) d.announcer->withdraw(*w.registered);
}

// ---- the accepting side -------------------------------------------------------------

Served SyncService::pairing_gate(net::Stream stream, const base::Bytes& body,
                                 Strangers::Place place) {
  bool admitted = false;
  {
    std::lock_guard lock(disc_->mu);
    Disc& d = *disc_;
    if (d.window && env_->mono_ns() < d.window->deadline_ns &&
        d.window->attempts < kMaxPairAttempts) {
      // Counted before the label is compared, so wrong labels and tries made during another
      // pairing use up attempts too. At kMaxPairAttempts the window admits nobody more, even with
      // the right label.
      ++d.window->attempts;
      if (!d.busy && body == bytes_of(d.window->label)) {
        admitted = true;
        // Set under the same lock as the check, so only one pairing runs at a time. From here on
        // every path must reach end_pairing(), which clears it.
        d.busy = true;
        d.view = view_of("", "waiting");
      }
    }
  }
  if (!admitted) {
    stream.close();
    return std::unexpected(err(base::IoKind::PermissionDenied, "not pairing now"));
  }
  auto channel = net::accept(std::move(stream), private_, net::kSessionPairing, body, nullptr);
  // Runs on the calling thread, which therefore stays here while the users decide.
  const PairOutcome outcome = channel ? run_pairing(*channel, false, "", std::move(place))
                                      : PairOutcome::failed(channel.error());
  end_pairing(outcome);
  // A refusal is a proper end of the session and is not reported as an error; it shows in the
  // view.
  if (outcome.kind == PairOutcome::Kind::Failed) {
    return std::unexpected(err(base::IoKind::Other, outcome.why));
  }
  return {};
}

// ---- the dialling side --------------------------------------------------------------

namespace {

struct DialTarget {
  std::vector<net::SocketAddr> addrs;
  std::string label;
  std::string name;
};

}  // namespace

std::expected<void, IoError> SyncService::pair_with(const std::string& id) {
  DialTarget t;
  {
    std::lock_guard lock(disc_->mu);
    Disc& d = *disc_;
    if (!d.window || env_->mono_ns() >= d.window->deadline_ns) {
      return std::unexpected(err(base::IoKind::NotFound, "open Add a device first"));
    }
    if (d.busy) {
      return std::unexpected(err(base::IoKind::WouldBlock, "a pairing is already in progress"));
    }
    // The map is not keyed by the id the user interface passes in, so the entries are searched.
    auto it = std::find_if(d.nearby.begin(), d.nearby.end(),
                           [&](const auto& kv) { return kv.second.id == id; });
    if (it == d.nearby.end()) {
      return std::unexpected(err(base::IoKind::NotFound, "that device is no longer nearby"));
    }
    // Copied out, because the nearby list may change as soon as the lock is released.
    t = {it->second.addrs, it->second.label, it->second.name};
    d.busy = true;
    d.view = view_of(t.name, "waiting");
  }
  return dial_pairing(std::move(t.addrs), std::move(t.label), std::move(t.name));
}

std::expected<void, IoError> SyncService::pair_request(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (store_.discovery_off) {
      return std::unexpected(err(base::IoKind::PermissionDenied, "LAN discovery is off"));
    }
  }
  // Unlike pair_with(), this asks for no open window here; it answers a device that wants to link.
  DialTarget t;
  {
    std::lock_guard lock(disc_->mu);
    Disc& d = *disc_;
    if (d.busy) {
      return std::unexpected(err(base::IoKind::WouldBlock, "a pairing is already in progress"));
    }
    const std::int64_t now = env_->mono_ns();
    auto it = std::find_if(d.nearby.begin(), d.nearby.end(), [&](const auto& kv) {
      // A request counts for less than 300 seconds after the device was last seen: at 299 it can
      // still be answered, at 300 it cannot. Dismissed ones are passed over.
      return kv.second.id == id && !kv.second.dismissed &&
             now - kv.second.seen_ns < kRequestAgeSecs * kNsPerSec;
    });
    if (it == d.nearby.end()) {
      return std::unexpected(
          err(base::IoKind::NotFound, "that device is no longer asking to link"));
    }
    t = {it->second.addrs, it->second.label, it->second.name};
    d.busy = true;
    d.view = view_of(t.name, "waiting");
  }
  return dial_pairing(std::move(t.addrs), std::move(t.label), std::move(t.name));
}

std::expected<void, IoError> SyncService::dial_pairing(std::vector<net::SocketAddr> addrs,
                                                       std::string label, std::string name) {
  // The caller has already set busy. Success only means that the thread has started; how the
  // pairing ends is shown in the view.
  auto started = spawn_detached([this, addrs = std::move(addrs), label = std::move(label),
                                 name = std::move(name)] {
    PairOutcome outcome;
    auto stream = net::dial(addrs);
    if (!stream) {
      outcome = PairOutcome::failed(stream.error());
    } else {
      auto channel = net::connect(std::move(*stream), private_, net::kSessionPairing,
                                  bytes_of(label), nullptr);
      outcome = channel ? run_pairing(*channel, true, name) : PairOutcome::failed(channel.error());
    }
    end_pairing(outcome);
  });
  if (!started) {
    // There is no thread to end the pairing, so it is ended here; otherwise busy would stay set
    // and block later pairings.
    end_pairing(PairOutcome::failed(started.error()));
    return std::unexpected(started.error());
  }
  return {};
}

void SyncService::link_dismiss(const std::string& id) {
  std::lock_guard lock(disc_->mu);
  for (auto& [key, n] : disc_->nearby) {
    if (n.id == id) {
      // The device stays in the list with its flag. Only pair_request() passes over it here;
      // pair_with() does not look at the flag.
      n.dismissed = true;
      return;
    }
  }
}

// ---- the exchange -------------------------------------------------------------------

PairOutcome SyncService::run_pairing(net::Channel& ch, bool initiator, const std::string& fallback,
                                     Strangers::Place place) {
  msg::PairHello mine;
  mine.name = discover::clean_name(name_);
  mine.addrs = my_addrs();
  mine.v = kVersion;
  if (server_mode()) mine.kind = "server";

  auto unexpected_answer = [] {
    return PairOutcome::failed(err(base::IoKind::InvalidData, "unexpected answer"));
  };
  std::optional<msg::PairHello> theirs;
  // The other device is not known yet on either side: its pair_hello is
  // read under the strangers' bounds.
  auto read_hello = [&]() -> std::optional<PairOutcome> {
    auto m = recv_first(ch, place);
    if (!m) return PairOutcome::failed(m.error());
    const auto* h = m->get_if<msg::PairHello>();
    // The lowest version accepted is 5. A message of another kind is turned down in the same way.
    if (h == nullptr || h->v <= 4) return unexpected_answer();
    theirs = *h;
    return std::nullopt;
  };
  // The two sides run in opposite order; if both read first, neither would ever send. It also
  // means the accepting side gives its name and addresses only after a valid pair_hello.
  if (initiator) {
    if (auto s = send(ch, Msg(mine)); !s) return PairOutcome::failed(s.error());
    if (auto bad = read_hello()) return *bad;
  } else {
    if (auto bad = read_hello()) return *bad;
    if (auto s = send(ch, Msg(mine)); !s) return PairOutcome::failed(s.error());
  }
  // A device can reach itself through its own address, and must not be stored as its own peer.
  if (ch.remote_key() == public_) {
    return PairOutcome::failed(err(base::IoKind::InvalidInput, "this is the same computer"));
  }
  std::string name = discover::clean_name(theirs->name);
  // The fallback is the name seen nearby. The accepting side passes an empty one, so there the
  // name can stay empty.
  if (name.empty()) name = discover::clean_name(fallback);

  auto box = std::make_shared<AnswerBox>();
  {
    // View and box change under one lock, so pair_confirm() cannot find the state "confirm"
    // together with the box of an earlier pairing.
    std::lock_guard lock(disc_->mu);
    disc_->view = discover::PairingView{name, ch.code(), "confirm", std::nullopt};
    if (disc_->answer) disc_->answer->close();
    disc_->answer = box;
  }
  if (!initiator) tell(PairingRequest{name});

  const std::int64_t deadline = env_->mono_ns() + kAnswerWaitSecs * kNsPerSec;
  bool said_yes = false;
  bool their_yes = false;
  // Runs until both sides have said yes, one says no, the link fails or 180 seconds pass. Each
  // turn waits about 200 ms at most in one place, on the box or on the channel, so the deadline is
  // checked regularly.
  for (;;) {
    if (env_->mono_ns() >= deadline) {
      return PairOutcome::failed(err(base::IoKind::TimedOut, "no answer in time"));
    }
    if (!said_yes) {
      // Until the other side has said yes, the box is only glanced at, since the waiting is done
      // on the channel below. After their yes the channel is not read again, so the wait moves to
      // the box.
      std::optional<bool> answer = their_yes ? box->wait(milliseconds(200)) : box->take();
      if (answer) {
        if (auto s = send(ch, Msg(msg::PairAnswer{*answer})); !s) {
          return PairOutcome::failed(s.error());
        }
        if (!*answer) {
          // Let the other side's own answer, if it is on its way, arrive
          // before the link closes.
          if (!their_yes) {
            auto r = ch.readable(milliseconds(3000), milliseconds(60000));
            if (r && *r) (void)recv(ch);
          }
          return PairOutcome::refused("refused on this computer");
        }
        said_yes = true;
        {
          std::lock_guard lock(disc_->mu);
          if (disc_->view) disc_->view->state = "waiting";
        }
        // If their yes came first, this was the last one needed. Otherwise the loop goes on and
        // only listens for the other side.
        if (their_yes) break;
        continue;
      }
      if (their_yes) continue;
    }
    auto r = ch.readable(milliseconds(200), milliseconds(60000));
    if (!r) return PairOutcome::failed(r.error());
    // Nothing has arrived yet, which is no error: the next turn looks at the deadline and the box
    // again.
    if (!*r) continue;
    auto m = recv(ch);
    if (!m) return PairOutcome::failed(m.error());
    const auto* a = m->get_if<msg::PairAnswer>();
    if (a == nullptr) return unexpected_answer();
    // Their no ends the pairing at once, even if the user here has not answered or has already
    // said yes.
    if (!a->allow) return PairOutcome::refused("refused on the other computer");
    if (said_yes) break;
    their_yes = true;
  }

  // Only the value "server" is taken over from the other device; anything else it sends is
  // dropped.
  std::optional<std::string> kind;
  if (theirs->kind == std::optional<std::string>("server")) kind = "server";
  // Reached only after both yeses. The key is the one from the channel and not something the
  // message claimed.
  auto stored =
      store_paired(ch.remote_key(), name, private_addrs(theirs->addrs, 4), theirs->v, kind);
  if (!stored) return PairOutcome::failed(stored.error());
  return PairOutcome::paired();
}

void SyncService::end_pairing(const PairOutcome& outcome) {
  {
    std::lock_guard lock(disc_->mu);
    Disc& d = *disc_;
    d.busy = false;
    if (d.answer) {
      // A question still open is closed, so the user can no longer answer a pairing that has
      // ended.
      d.answer->close();
      d.answer.reset();
    }
    if (!d.view) d.view = discover::PairingView{};
    switch (outcome.kind) {
      case PairOutcome::Kind::Failed:
        d.view->state = "failed";
        d.view->why = outcome.why;
        break;
      case PairOutcome::Kind::Paired:
        d.view->state = "done";
        d.view->why.reset();
        break;
      case PairOutcome::Kind::Refused:
        d.view->state = "refused";
        d.view->why = outcome.why;
        break;
    }
  }
  // Done after the lock is released, since close_window() takes it itself. After a failure or a
  // refusal the window stays open, so the user can try again until the deadline.
  if (outcome.kind == PairOutcome::Kind::Paired) {
    close_window(false);
    // A device that paired from its list of requests had no window, and so
    // perhaps no listener yet: the other device now dials it.
    ensure_listener();
    kick_rounds();
  }
}

std::expected<void, IoError> SyncService::pair_confirm(bool yes) {
  std::lock_guard lock(disc_->mu);
  Disc& d = *disc_;
  // All three must hold: right after an answer the box is gone and the state has changed, so a
  // second click gets NotFound.
  if (!d.view || d.view->state != "confirm" || !d.answer) {
    return std::unexpected(err(base::IoKind::NotFound, "no pairing waits for an answer"));
  }
  auto box = std::move(d.answer);
  // Must come before close(), after which an answer would be ignored. run_pairing() holds the box
  // as well, so it can read the answer after this function has returned.
  box->send(yes);
  d.view->state = yes ? "waiting" : "refused";
  box->close();
  return {};
}

std::expected<void, IoError> SyncService::store_paired(const net::PublicKey& key,
                                                       const std::string& name,
                                                       const std::vector<net::SocketAddr>& addrs,
                                                       std::uint32_t v,
                                                       const std::optional<std::string>& kind) {
  // The id is derived from the key, so a device that pairs again finds its old entry and does not
  // become a second peer.
  const std::string id = service::device_id(key);
  const std::string text = hex(key);
  std::lock_guard lock(mu_);
  auto it = std::find_if(store_.peers.begin(), store_.peers.end(),
                         [&](const Peer& p) { return p.id == id; });
  if (it == store_.peers.end()) {
    Peer p;
    p.id = id;
    p.public_key = text;
    p.name = name;
    p.paired_at = env_->wall_secs();
    p.addrs = addrs;
    p.v = v;
    p.trusted = true;
    p.kind = kind;
    p.admin = server_mode();
    store_.peers.push_back(std::move(p));
  } else {
    // The same id with another key is turned down before anything in the entry is changed.
    if (it->public_key != text) {
      return std::unexpected(
          err(base::IoKind::PermissionDenied, "the other computer's key changed"));
    }
    it->trusted = true;
    it->name = name;
    it->v = v;
    it->kind = kind;
    // Pairing again can add the admin right but does not take it away; paired_at also keeps its
    // first value.
    if (server_mode()) it->admin = true;
    // An empty list would leave the peer without an address to dial, so the ones already known are
    // kept.
    if (!addrs.empty()) it->addrs = addrs;
  }
  return save_locked();
}

}  // namespace kestrin_sync::service
