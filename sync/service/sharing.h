#pragma once
// What the service keeps in memory about sharing folders with other
// devices: open invitations, join requests waiting for the user, the join
// this device runs, the folder offers of trusted devices, the hold map and
// the automatic keeping's failures. Everything here but the hold map and the
// failure map sits under the service lock.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/secret.h"
#include "sync/msg/records.h"
#include "sync/net/net.h"
#include "sync/service/store.h"

namespace kestrin_sync::service {

// An open invitation as the status view lists it.
struct InviteView {
  std::string id;  // 8 lower-case hex digits
  std::string share;
  kestrin::base::SecretString code;
  kestrin::base::SecretString qr_svg;
  std::optional<std::uint64_t> expires;
  bool multi = false;
  std::uint32_t joined = 0;

  // `reveal`: whether the code and its QR image are shown. They carry the
  // invitation's secret and go only to whoever made the invitation.
  kestrin::json::Value to_json(bool reveal) const;
};

struct Invite {
  InviteView view;
  std::array<std::uint8_t, 4> id_bytes{};
  kestrin::base::SecretArray<32> key;
  bool used = false;
};

// The one-shot answer of the user to a waiting join request.
class Answer {
 public:
  // Hands the answer over; false when the session no longer waits.
  bool send(bool allow);
  // Waits at most `limit` for an answer; afterwards nothing is taken.
  std::optional<bool> wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
  bool gone_ = false;
};

struct PendingView {
  std::string id;  // 12 lower-case hex digits
  std::string device;
  std::string share_name;
  std::string check;
  kestrin::json::Value to_json() const;
};

struct Pending {
  PendingView view;
  std::shared_ptr<Answer> answer;
};

struct JoinProgress {
  std::string state;  // "connecting", "confirm", "choose", "joined", "failed"
  std::optional<std::string> check;
  std::optional<std::string> error;
  std::optional<std::string> share_name;
  std::optional<std::string> folder;
  std::optional<std::uint64_t> existing;
  bool on_demand = false;
  kestrin::json::Value to_json() const;
  // A join that still runs or waits for the user.
  bool busy() const { return state == "choose" || state == "confirm" || state == "connecting"; }
};

// A join the owner accepted, on its way to its place on this device.
struct Accepted {
  std::string share;
  std::string share_name;
  Peer owner;
  std::vector<net::SocketAddr> owner_addrs;
  std::optional<std::string> folder;
  bool on_demand = false;
};

// The folders one trusted device offered at its last answer.
struct OfferEntry {
  std::uint64_t at = 0;
  std::vector<Offer> list;
};

struct Sharing {
  std::vector<Invite> invites;
  std::vector<Pending> pending;
  std::optional<JoinProgress> join;
  std::optional<Accepted> waiting;
  std::map<std::string, OfferEntry> offers;  // by device id
  // The devices whose last link from here failed, with when (Unix time):
  // shown unreachable until a link to them works again, and not connected
  // until a round with them ends well after that.
  std::map<std::string, std::uint64_t> unreachable;

  // Records whether a link from here to `device` worked, at time `t`.
  void note_reach(const std::string& device, bool worked, std::uint64_t t) {
    if (worked) {
      unreachable.erase(device);
    } else {
      unreachable[device] = t;
    }
  }
  // Whether a link from here to `device` failed at `t` or later.
  bool cut_since(const std::string& device, std::uint64_t t) const {
    const auto it = unreachable.find(device);
    return it != unreachable.end() && it->second >= t;
  }
};

// 16 hex digits of either case.
bool is_hex16(std::string_view id);
// A folder name safe on every common file system, made of a shared folder's
// name: never empty, at most 80 characters.
std::string folder_name(std::string_view name);
// The same folder: trailing separators dropped, letter case ignored.
bool same_folder(std::string_view a, std::string_view b);

}  // namespace kestrin_sync::service
