// Joining a folder another device shares: by invitation code or from a
// trusted device's offer, the owner's side of a trusted join, and placing
// and finishing the joined folder on this device.

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <filesystem>

#include "base/utf8.h"
#include "sync/blocks/paths.h"
#include "sync/code/invitation.h"
#include "sync/folder/folder.h"
#include "sync/folder/land.h"
#include "sync/ledger/activity.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

IoError err(base::IoKind kind, std::string_view text) {
  return IoError::custom(kind, std::string(text));
}

// The path is added because the system's error text alone does not say which folder failed.
IoError fs_err(const std::error_code& ec, const fs::path& p) {
  return IoError::from_errno(ec.value()).context(p.string());
}

json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

std::string key_hex(const net::PublicKey& k) { return hex(base::ByteView(k.data(), k.size())); }

constexpr std::string_view kSession = "session";

// How long a joining device waits for the owner to say whether the code's
// secret was right before it shows the check number all the same: an owner
// of an earlier version says nothing until its user has answered.
constexpr std::chrono::seconds kSecretWait(5);

// Dials the device that shares a folder. When none of its addresses
// answers, the error names them, not the last system error of the tries.
std::expected<net::Stream, IoError> dial_owner(const std::vector<net::SocketAddr>& addrs) {
  auto stream = net::dial(addrs);
  if (stream) return stream;
  std::string tried;
  for (const auto& a : addrs) {
    // Only private addresses are named in the message; two of them are joined by " or ".
    if (!net::is_private(a)) continue;
    if (!tried.empty()) tried += " or ";
    tried += a.to_string();
  }
  // With no address to try, the link's own text says so.
  if (tried.empty()) return std::unexpected(stream.error());
  // Only the text is replaced. The error's kind stays that of the failed dial, so tests on the
  // kind still hold.
  IoError e = stream.error();
  e.text = "the other computer did not answer at " + tried;
  return std::unexpected(std::move(e));
}

// Decodes one UTF-8 sequence at `i` (lossy text, so always well formed).
char32_t next_cp(std::string_view s, std::size_t& i) {
  // The lead byte tells how many bytes follow: none below 0x80, one below 0xE0, two below 0xF0,
  // otherwise three. For C3 A9, n is 1, C3 & 1F gives 3, and 3 << 6 with the low six bits of A9
  // (0x29) gives U+00E9. On return `i` stands at the next sequence.
  const auto c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
  ++i;
  for (; n > 0 && i < s.size(); --n, ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

std::string lower(std::string_view text) {
  // Created once and kept for the life of the process. Naming C.UTF-8 makes the result independent
  // of the user's locale. Where it cannot be created, only ASCII letters are lowered.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  const std::string s = base::lossy_utf8(text);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = next_cp(s, i);
    if (loc != nullptr) {
      // Case is mapped by whole code points, one to one: C3 84 (U+00C4) becomes U+00E4 and is
      // written as C3 A4. Lowering byte by byte would leave such letters alone or damage them.
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
    } else if (cp < 0x80) {
      cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
    }
    base::append_utf8(out, cp);
  }
  return out;
}

// Paths compared component by component: a trailing separator makes no
// other folder.
bool same_path(const fs::path& a, const fs::path& b) {
  // The root "/" is kept by the size test. Case counts here, unlike in same_folder, and links are
  // not resolved: two spellings that reach one directory through a link are different paths.
  auto strip = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
  };
  return strip(a.string()) == strip(b.string());
}

}  // namespace

// ---- names and ids -------------------------------------------------------------------

bool is_hex16(std::string_view id) {
  // Takes upper and lower case digits. The cast is needed because isxdigit is undefined for
  // negative char values.
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Turns the name sent by the other device into a single directory name. Since "/" is dropped and
// dots are cut from the end, ".." ends up empty and becomes "Shared folder", and "../x" becomes
// "..x", so the result does not climb out of its parent.
std::string folder_name(std::string_view name) {
  const std::string s = base::lossy_utf8(name);
  std::string kept;
  std::size_t count = 0;
  // The limit counts code points that are kept, not bytes, so a long name is never cut in the
  // middle of a character.
  for (std::size_t i = 0; i < s.size() && count < 80;) {
    const std::size_t start = i;
    const char32_t cp = next_cp(s, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    if (cp < 0x80 &&
        std::string_view("<>:\"/\\|?*").find(static_cast<char>(cp)) != std::string_view::npos) {
      continue;
    }
    kept.append(s, start, i - start);
    ++count;
  }
  // Blanks are cut from both ends but dots only from the end: ".notes" keeps its dot, while
  // "Notes. ." becomes "Notes". This runs after the filter, since dropped characters can leave new
  // blanks at the ends.
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!kept.empty() && blank(kept.front())) kept.erase(kept.begin());
  while (!kept.empty() && (blank(kept.back()) || kept.back() == '.')) kept.pop_back();
  // Windows reserves these names in any case and with any extension, so only the part before the
  // first dot is compared, in capitals: "con.txt" gives CON and becomes "_con.txt". "COM10" has
  // five characters and passes.
  std::string stem = kept.substr(0, kept.find('.'));
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool reserved = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                        (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                         stem[3] >= '0' && stem[3] <= '9');
  if (reserved) kept.insert(kept.begin(), '_');
  return kept.empty() ? std::string("Shared folder") : kept;
}

// Looser than same_path: trailing separators of both kinds and letter case are ignored, so
// "/Data/Photos/" equals "/data/photos".
bool same_folder(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    return s;
  };
  return lower(strip(a)) == lower(strip(b));
}

// Fields not yet known are written as null rather than left out, so the object has the same keys
// in every state.
json::Value JoinProgress::to_json() const {
  return json::Object{{"state", state},
                      {"check", opt_text(check)},
                      {"error", opt_text(error)},
                      {"share_name", opt_text(share_name)},
                      {"folder", opt_text(folder)},
                      {"existing", existing ? json::Value(*existing) : json::Value(nullptr)},
                      {"on_demand", on_demand}};
}

// ---- threads -------------------------------------------------------------------------

Peer* SyncService::peer_of_key(const net::PublicKey& key) {
  // The id covers only 8 bytes of the key's hash, so the whole key is compared as well. The
  // pointer leads into store_.peers: hold mu_ while using it, and do not add or remove peers
  // meanwhile.
  const std::string id = service::device_id(base::ByteView(key.data(), key.size()));
  const std::string text = key_hex(key);
  for (auto& p : store_.peers) {
    if (p.id == id && p.public_key == text) return &p;
  }
  return nullptr;
}

// ---- starting and recording a join -----------------------------------------------------

std::expected<void, IoError> SyncService::begin_join(bool on_demand) {
  std::lock_guard lock(mu_);
  // The test and the claim of the slot share one lock, so two joins started together cannot both
  // pass.
  if (sharing_->join && sharing_->join->busy()) {
    return std::unexpected(err(base::IoKind::WouldBlock, "a join is already in progress"));
  }
  // Drops a join still waiting for a choice about its folder; resolve_join would otherwise finish
  // that older one under the new join's progress.
  sharing_->waiting.reset();
  sharing_->join = JoinProgress{};
  sharing_->join->state = "connecting";
  sharing_->join->on_demand = on_demand;
  return {};
}

// An error gives "failed", true gives "joined", and false gives "choose": place found files in the
// target and parked the join for resolve_join.
void SyncService::end_join(const std::expected<bool, IoError>& outcome) {
  std::lock_guard lock(mu_);
  if (!sharing_->join) sharing_->join = JoinProgress{};
  if (!outcome) {
    sharing_->join->state = "failed";
    sharing_->join->error = outcome.error().message();
  } else {
    sharing_->join->state = *outcome ? "joined" : "choose";
  }
}

std::expected<void, IoError> SyncService::join(const std::string& code_text,
                                               const std::string& folder, bool on_demand) {
  // Code and folder are checked on the caller's thread and before begin_join, so a typing mistake
  // is reported at once and leaves the recorded progress alone.
  auto inv = code::Invitation::parse(code_text);
  if (!inv) return std::unexpected(err(base::IoKind::InvalidInput, "this code is not valid"));
  auto checked = check_folder(folder);
  if (!checked) return std::unexpected(checked.error());
  if (auto r = begin_join(on_demand); !r) return r;
  // The thread gets copies, because the caller's strings may be gone before it runs. It also uses
  // `this`, so the service must outlive it.
  auto started = spawn_detached(
      [this, code_text, f = *checked, on_demand] { end_join(join_now(code_text, f, on_demand)); });
  // begin_join has already set "connecting"; without this the progress would stay there with no
  // thread to move it on.
  if (!started) end_join(std::unexpected(started.error()));
  return started;
}

// The accepted share id must be a share id at all, the one asked for when
// one was, and must not take over a folder this device already has: only a
// member share of the same owner may be joined again in its place.
static std::expected<void, IoError> check_accepted(const Store& store, const Accepted& a,
                                                   const std::optional<std::string>& asked) {
  if (!blocks::valid_share_id(a.share) || (asked && *asked != a.share)) {
    return std::unexpected(
        err(base::IoKind::InvalidData, "the other computer named a folder that is not valid"));
  }
  for (const auto& s : store.shares) {
    if (s.id != a.share) continue;
    // Relies on finish_join, which stores the owner as the first peer of a member share. A share
    // this device owns never matches, so another computer cannot replace it by naming its id.
    const bool same_owner = !s.owner && !s.peers.empty() && s.peers.front() == a.owner.id;
    const auto stored = std::find_if(store.peers.begin(), store.peers.end(),
                                     [&](const Peer& p) { return p.id == a.owner.id; });
    // An equal device id is not enough, as it is only a short hash: the stored public key must
    // match too.
    if (!same_owner || stored == store.peers.end() || stored->public_key != a.owner.public_key) {
      return std::unexpected(
          err(base::IoKind::AlreadyExists, "this folder is already shared here"));
    }
  }
  return {};
}

std::expected<bool, IoError> SyncService::join_now(const std::string& code_text,
                                                   std::optional<std::string> folder,
                                                   bool on_demand) {
  // Runs on the detached thread and returns what end_join expects: true when joined, false when
  // the user has to choose. The code is parsed again because only its text was handed over.
  auto inv = code::Invitation::parse(code_text);
  if (!inv) return std::unexpected(err(base::IoKind::InvalidInput, "this code is not valid"));
  net::Psk key = inv->key();
  auto stream = dial_owner(inv->addrs);
  if (!stream) return std::unexpected(stream.error());
  // The invitation's id travels in the open so that the owner can find the matching key; the
  // secret itself enters only through `key`.
  auto channel = net::connect(std::move(*stream), private_, net::kSessionInvite,
                              base::ByteView(inv->id.data(), inv->id.size()), &key);
  key.clear();
  const auto wrong_code = [] {
    return std::unexpected(
        err(base::IoKind::PermissionDenied, "this code is wrong, was already used or has expired"));
  };
  const auto no_answer = [] {
    return std::unexpected(err(base::IoKind::TimedOut, "no answer from the other computer"));
  };
  // The owner closes an invite session before its handshake ends when it
  // has no open invitation with the code's id.
  if (!channel && link_closed(channel.error())) return wrong_code();
  if (!channel) return std::unexpected(channel.error());
  // The code's secret is proven with the handshake's last message, which
  // the owner reads after this side has finished. It answers at once: an
  // empty piece when the secret was its invitation's, or the refusal of the
  // key. An owner of an earlier version says neither: it is asked all the
  // same after the wait, and its answer to the join tells the rest.
  const auto refused_key = [](const IoError& e) {
    return e.kind == base::IoKind::PermissionDenied && e.text == net::kKeyRefused;
  };
  // Must stay above kDecideWait in serve_join. When the owner's user lets the 180 s pass, a
  // Refused is still sent, and the remaining 20 s let it arrive as a refusal instead of a missing
  // answer.
  constexpr std::chrono::seconds kAnswerWait(200);  // the owner's user has 180 s
  if (auto seen = channel->readable(kSecretWait, kAnswerWait); seen && *seen) {
    auto first = channel->recv();
    if (!first) return refused_key(first.error()) ? wrong_code() : no_answer();
    // An empty piece is the frame type byte with nothing after it, so the received bytes must
    // equal that one byte.
    if (*first != base::Bytes{net::kFramePiece}) {
      return std::unexpected(err(base::IoKind::InvalidData, "unexpected answer"));
    }
  }
  {
    std::lock_guard lock(mu_);
    if (sharing_->join) {
      // The check number is shown only now, so that a code refused at once never puts a number on
      // the screen.
      sharing_->join->state = "confirm";
      sharing_->join->check = channel->code();
    }
  }
  // Must come before my_addrs: with a port of the system's choice, the port is known only once the
  // listener is bound.
  ensure_listener();
  if (auto r = send(*channel, Msg(msg::Join{name_, my_addrs(), version_})); !r) {
    return std::unexpected(r.error());
  }
  auto answer = recv(*channel);
  if (!answer && refused_key(answer.error())) {
    // The refusal came after the wait: the number shown was never one to
    // compare.
    std::lock_guard lock(mu_);
    if (sharing_->join) sharing_->join->check.reset();
    return wrong_code();
  }
  if (!answer) return no_answer();
  if (answer->holds<msg::Refused>()) {
    return std::unexpected(
        err(base::IoKind::PermissionDenied, "the other computer did not allow it"));
  }
  const auto* ok = answer->get_if<msg::Accepted>();
  if (ok == nullptr) return std::unexpected(err(base::IoKind::InvalidData, "unexpected answer"));
  Accepted a;
  a.share = ok->share;
  a.share_name = ok->share_name;
  // The owner's id and key are taken from the channel, which proved them in the handshake. Of the
  // message's content, only the display name goes into the owner's record.
  a.owner.id = service::device_id(
      base::ByteView(channel->remote_key().data(), channel->remote_key().size()));
  a.owner.public_key = key_hex(channel->remote_key());
  a.owner.name = ok->owner_name;
  // The message carries no addresses for the owner, so those of the code are kept for later
  // sessions.
  a.owner.addrs = inv->addrs;
  a.owner.paired_at = env_->wall_secs();
  a.owner.v = 0;
  a.owner.trusted = true;
  a.owner_addrs = inv->addrs;
  a.folder = std::move(folder);
  a.on_demand = on_demand;
  {
    std::lock_guard lock(mu_);
    // A code does not say which share it leads to, so there is no asked id to compare. The lock
    // ends before place, which takes mu_ itself.
    if (auto r = check_accepted(store_, a, std::nullopt); !r) return std::unexpected(r.error());
  }
  return place(std::move(a));
}

std::expected<void, IoError> SyncService::join_offer(const std::string& device,
                                                     const std::string& share_id,
                                                     const std::string& folder, bool on_demand) {
  auto checked = check_folder(folder);
  if (!checked) return std::unexpected(checked.error());
  Peer peer;
  std::vector<net::SocketAddr> addrs;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(store_.peers.begin(), store_.peers.end(),
                           [&](const Peer& p) { return p.id == device && p.trusted; });
    if (it == store_.peers.end()) {
      return std::unexpected(err(base::IoKind::NotFound, "not a trusted device"));
    }
    // Peer and addresses are copied out because the thread runs without the lock, when the
    // iterator may no longer be valid.
    peer = *it;
    addrs = peer_addrs(store_, peer);
    // Stricter than joining by code: any share with this id stops the offer, even one joined
    // earlier from the same owner.
    for (const auto& s : store_.shares) {
      if (s.id == share_id) {
        return std::unexpected(
            err(base::IoKind::AlreadyExists, "this folder is already shared here"));
      }
    }
  }
  // begin_join takes mu_ itself, so it is called after the block above has released it.
  if (auto r = begin_join(on_demand); !r) return r;
  auto started = spawn_detached([this, peer, addrs, share_id, f = *checked, on_demand] {
    end_join(join_trusted(peer, addrs, share_id, f, on_demand));
  });
  if (!started) end_join(std::unexpected(started.error()));
  return started;
}

std::expected<bool, IoError> SyncService::join_trusted(const Peer& owner,
                                                       const std::vector<net::SocketAddr>& addrs,
                                                       const std::string& share_id,
                                                       const std::optional<std::string>& folder,
                                                       bool on_demand) {
  auto stream = dial_owner(addrs);
  if (!stream) {
    // Only a failed dial is noted as unreachable; later errors come from a device that did answer.
    note_reach(owner.id, false);
    return std::unexpected(stream.error());
  }
  // No shared secret is passed here. What ties the session to the paired device is the comparison
  // of its public key below, so nothing may be sent before that.
  auto channel = net::connect(std::move(*stream), private_, net::kSessionTrusted,
                              base::as_bytes(kSession), nullptr);
  if (!channel) return std::unexpected(channel.error());
  if (key_hex(channel->remote_key()) != owner.public_key) {
    return std::unexpected(err(base::IoKind::PermissionDenied, "the other computer's key changed"));
  }
  ensure_listener();
  msg::Hello hello;
  hello.share = share_id;
  hello.v = version_;
  hello.addrs = my_addrs();
  hello.join = true;
  if (auto r = send(*channel, Msg(std::move(hello))); !r) return std::unexpected(r.error());
  auto answer = recv(*channel);
  if (!answer) return std::unexpected(answer.error());
  const auto* ok = answer->get_if<msg::Accepted>();
  // Any answer but Accepted, a Refused included, is reported as an offer that has ended.
  if (ok == nullptr) {
    return std::unexpected(
        err(base::IoKind::PermissionDenied, "the other computer no longer offers this folder"));
  }
  Accepted a;
  a.share = ok->share;
  a.share_name = ok->share_name;
  // Starts from the stored peer, so its key, pairing time and trust carry over; only name and
  // addresses are refreshed.
  a.owner = owner;
  a.owner.name = ok->owner_name;
  a.owner.addrs = addrs;
  a.owner_addrs = addrs;
  a.folder = folder;
  a.on_demand = on_demand;
  {
    std::lock_guard lock(mu_);
    // Here the share was asked for by id, so an answer that names another one is rejected.
    if (auto r = check_accepted(store_, a, share_id); !r) return std::unexpected(r.error());
  }
  return place(std::move(a));
}

Served SyncService::serve_trusted_join(net::Channel& channel, const msg::Hello& hello) {
  const std::string id =
      service::device_id(base::ByteView(channel.remote_key().data(), channel.remote_key().size()));
  bool added = false;
  std::string peer_name;
  std::string share_name;
  {
    std::lock_guard lock(mu_);
    const Peer* p = peer_of_key(channel.remote_key());
    auto share = std::find_if(store_.shares.begin(), store_.shares.end(),
                              [&](const Share& s) { return s.id == hello.share; });
    // No user is asked in this session, so these tests are the whole permission: a known and
    // trusted key, a share that this device owns, offers and has not ended, and no revocation. A
    // revoked device needs a new invitation, which serve_join honours.
    if (p == nullptr || !p->trusted || share == store_.shares.end() || !share->owner ||
        !share->offer || share->ended ||
        std::find(share->revoked.begin(), share->revoked.end(), id) != share->revoked.end()) {
      return send(channel, Msg(msg::Refused{}));
    }
    // A device that is already a member gets the same Accepted again, so a join whose answer was
    // lost can be repeated. Only a first join is logged.
    if (std::find(share->peers.begin(), share->peers.end(), id) == share->peers.end()) {
      share->peers.push_back(id);
      forget_base(share->id, id);
      added = true;
    }
    share_name = share->name;
    if (auto r = save_locked(); !r) return std::unexpected(r.error());
    // `p` points into the peer list and must not be used once the lock ends, so the name is
    // copied.
    peer_name = p->name;
  }
  note_peer(id, hello.v, private_addrs(hello.addrs, 4));
  // Answered first: the log waits for a round of the folder that may be
  // running, and the joining device should not.
  const std::uint64_t t = env_->wall_secs();
  auto sent = send(channel, Msg(msg::Accepted{hello.share, share_name, name_}));
  if (added) log_event(hello.share, activity::Event::at(t, activity::Kind::Added, peer_name));
  return sent;
}

// ---- placing and finishing -----------------------------------------------------------

std::expected<std::optional<std::string>, IoError> SyncService::check_folder(
    const std::string& text) {
  const bool blank = std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
  // Blank text means that the user named no folder; the empty optional tells place to pick one.
  if (blank) return std::optional<std::string>{};
  if (!fs::path(text).is_absolute()) {
    return std::unexpected(err(base::IoKind::InvalidInput, "choose a folder"));
  }
  // Takes mu_, so callers must not hold it. A folder may belong to one share only, whether owned
  // or joined.
  std::lock_guard lock(mu_);
  for (const auto& s : store_.shares) {
    if (same_path(s.folder, text)) {
      return std::unexpected(err(base::IoKind::AlreadyExists, "this folder is already shared"));
    }
  }
  return std::optional<std::string>(text);
}

// Returns true when the join is finished and false when the target holds files, in which case it
// is left in `waiting` for resolve_join.
std::expected<bool, IoError> SyncService::place(Accepted accepted) {
  fs::path target;
  if (accepted.folder) {
    target = *accepted.folder;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::unexpected(err(base::IoKind::NotFound, "no profile folder"));
    const fs::path root = fs::path(home) / "Data";
    // Joining a known share again without naming a folder goes back to its old place. Files there
    // raise no question, and the directory is made again if it is gone.
    std::optional<std::string> earlier;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : store_.shares) {
        if (s.id == accepted.share) {
          earlier = s.folder;
          break;
        }
      }
    }
    if (earlier) {
      std::error_code ec;
      fs::create_directories(*earlier, ec);
      if (ec) return std::unexpected(fs_err(ec, *earlier));
      if (auto r = finish_join(accepted, *earlier); !r) return std::unexpected(r.error());
      return true;
    }
    const std::string name = folder_name(accepted.share_name);
    target = root / name;
    // Tries "Photos", then "Photos (2)", "Photos (3)" and so on. Only folders of known shares are
    // passed over; an unrelated directory of that name stays the target, and its files lead to the
    // choice below.
    for (unsigned n = 2;; ++n) {
      std::lock_guard lock(mu_);
      const bool used = std::any_of(store_.shares.begin(), store_.shares.end(),
                                    [&](const Share& s) { return same_path(s.folder, target); });
      if (!used) break;
      target = root / (name + " (" + std::to_string(n) + ")");
    }
    // resolve_join reads the target from here, so the folder picked must be recorded before the
    // join is parked.
    accepted.folder = target.string();
  }
  // Counted without the lock, as walking a large folder takes time.
  const std::uint64_t count = folder::count_files(target).files;
  {
    std::lock_guard lock(mu_);
    if (sharing_->join) {
      sharing_->join->share_name = accepted.share_name;
      sharing_->join->folder = base::lossy_utf8(target.string());
      sharing_->join->existing = count;
    }
    // Directories without files go straight on. Otherwise nothing on disk is touched until the
    // user has chosen.
    if (count > 0) {
      sharing_->waiting = std::move(accepted);
      return false;
    }
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(fs_err(ec, target));
  if (auto r = finish_join(accepted, target.string()); !r) return std::unexpected(r.error());
  return true;
}

std::expected<void, IoError> SyncService::resolve_join(const std::string& choice) {
  std::optional<Accepted> waiting;
  {
    std::lock_guard lock(mu_);
    // Taking the entry out under the lock lets only one of two simultaneous calls act on it. It is
    // used up whatever follows: after an unknown choice or a failed rename, the join has to be
    // started again.
    waiting = std::exchange(sharing_->waiting, std::nullopt);
  }
  if (!waiting) return std::unexpected(err(base::IoKind::NotFound, "nothing to choose"));
  fs::path target = waiting->folder.value_or(std::string());
  // Leaves by many returns, so the outcome is recorded once, after the call. "new" changes
  // `target` through the capture, and the code below then reports the changed path.
  auto run = [&]() -> std::expected<void, IoError> {
    std::error_code ec;
    const std::string last = target.filename().string();
    if (choice == "merge") {
    } else if (choice == "new") {
      for (unsigned n = 2;; ++n) {
        const fs::path c = target.parent_path() / (last + " (" + std::to_string(n) + ")");
        // symlink_status does not follow links, so a dangling link also counts as taken.
        // fs::exists on the path itself would call that name free.
        if (fs::exists(fs::symlink_status(c, ec))) continue;
        bool used = false;
        {
          std::lock_guard lock(mu_);
          // A share keeps its claim on a folder that is missing from the disk at the moment, so
          // the store is asked as well.
          used = std::any_of(store_.shares.begin(), store_.shares.end(),
                             [&](const Share& s) { return same_path(s.folder, c); });
        }
        if (used) continue;
        fs::create_directories(c, ec);
        if (ec) return std::unexpected(fs_err(ec, c));
        target = c;
        break;
      }
    } else if (choice == "replace") {
      const std::string label =
          "before Kestrin " + folder::stamp(static_cast<std::int64_t>(env_->wall_secs()));
      // The old content is not deleted but renamed next to the target, as "Photos (before Kestrin
      // ...)". If that name exists, a number from 2 on is added to the label.
      fs::path aside = target.parent_path() / (last + " (" + label + ")");
      for (unsigned n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) {
        aside = target.parent_path() / (last + " (" + label + " " + std::to_string(n) + ")");
      }
      fs::rename(target, aside, ec);
      if (ec) return std::unexpected(fs_err(ec, target));
      // An empty folder takes the old one's place. If this fails, the files are still under the
      // name they were moved to.
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(fs_err(ec, target));
    } else if (choice == "cancel") {
      // Cancelling goes the way of an error, so the progress ends as "failed" with the text
      // "cancelled".
      return std::unexpected(err(base::IoKind::Interrupted, "cancelled"));
    } else {
      return std::unexpected(err(base::IoKind::InvalidInput, "unknown choice"));
    }
    return finish_join(*waiting, target.string());
  };
  auto r = run();
  // Taken only after run has returned, because run and finish_join lock mu_ themselves.
  std::lock_guard lock(mu_);
  if (sharing_->join) {
    if (r) {
      sharing_->join->state = "joined";
      sharing_->join->folder = base::lossy_utf8(target.string());
    } else {
      sharing_->join->state = "failed";
      sharing_->join->error = r.error().message();
    }
  }
  return r;
}

std::expected<void, IoError> SyncService::finish_join(const Accepted& a,
                                                      const std::string& target) {
  {
    std::lock_guard lock(mu_);
    // The id is checked again here: every way into this point must hand
    // over a share id that names no folder outside the state folder.
    const auto state = share_dir(a.share);
    if (!state) {
      return std::unexpected(
          err(base::IoKind::InvalidData, "the other computer named a folder that is not valid"));
    }
    auto p = std::find_if(store_.peers.begin(), store_.peers.end(),
                          [&](const Peer& x) { return x.id == a.owner.id; });
    if (p != store_.peers.end()) {
      if (p->public_key != a.owner.public_key) {
        return std::unexpected(
            err(base::IoKind::PermissionDenied, "the other computer's key changed"));
      }
      // Joining makes a known peer trusted again and takes over its new name. Its addresses are
      // replaced only if there are any, so an empty list does not wipe the ones that work.
      p->trusted = true;
      p->name = a.owner.name;
      if (!a.owner_addrs.empty()) p->addrs = a.owner_addrs;
    } else {
      store_.peers.push_back(a.owner);
    }
    // Removes the entry of an earlier join, so that the id stays unique in the list when the new
    // one is added.
    std::erase_if(store_.shares, [&](const Share& s) { return s.id == a.share; });
    {
      std::error_code ec;
      // State left by an earlier join of this share is removed, so the new one starts without it.
      // A file that does not exist is no error for fs::remove.
      fs::remove(*state / "local.json", ec);
      fs::remove(*state / "catalog.json", ec);
      // The error_code forms do not throw: if the state folder does not exist yet, `ec` is set and
      // the loop does not run.
      for (fs::directory_iterator it(*state, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if ((n.starts_with("base-") || n.starts_with("moves-")) && n.ends_with(".json")) {
          // Has its own error code, since a failed removal stored in `ec` would end the loop and
          // leave the remaining files.
          std::error_code ignored;
          fs::remove(it->path(), ignored);
        }
      }
    }
    Share s;
    s.id = a.share;
    s.name = a.share_name;
    s.folder = base::lossy_utf8(target);
    s.owner = false;
    // The owner is the first and, at this point, only peer; check_accepted reads it from the front
    // to recognise the same owner.
    s.peers = {a.owner.id};
    s.owner_addrs = a.owner_addrs;
    s.on_demand = a.on_demand;
    s.offer = true;
    store_.shares.push_back(std::move(s));
    // Saved before the member is started, so a running member has its share on disk.
    if (auto r = save_locked(); !r) return std::unexpected(r.error());
  }
  log_event(a.share, activity::Event::at(env_->wall_secs(), activity::Kind::Joined,
                                         activity::clip(a.owner.name, activity::kTextLimit)));
  // By now the share is stored, so an error from here makes this join "failed" while the share
  // stays in the list.
  return spawn_member(a.share);
}

}  // namespace kestrin_sync::service
