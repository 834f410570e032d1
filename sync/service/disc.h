#pragma once
// The discovery state of the sync service: the pair window, the pairing in
// progress and the view of it, the devices seen nearby, and the announcer
// with the presence record in force. Guarded by its own lock, which ranks
// after the service lock.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "sync/discover/discover.h"
#include "sync/net/net.h"

namespace kestrin_sync::service {

// Carries the user's yes or no to the pairing that waits for it. The
// sending end is the service's (`Disc::answer`); closing it without an
// answer counts as no.
class AnswerBox {
 public:
  void send(bool yes);
  void close();
  // The answer when there is one (a closed box answers no), else none.
  std::optional<bool> take();
  // The same, waiting at most `limit` for it.
  std::optional<bool> wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
  bool closed_ = false;
};

struct PairWindow {
  std::string label;  // 16 hex digits; the body of a pairing session's hello
  std::optional<std::string> registered;
  std::int64_t deadline_ns = 0;  // on the service's monotonic clock
  std::uint32_t attempts = 0;
};

struct Nearby {
  std::string id;  // 8 hex digits, what the host names the device by
  std::string name;
  std::string label;
  std::vector<net::SocketAddr> addrs;
  std::int64_t seen_ns = 0;
  bool server = false;
  bool dismissed = false;
};

struct PresenceRecord {
  std::string registered;
  std::string tag;
  std::vector<discover::IpAddress> ips;
};

struct Disc {
  std::mutex mu;
  std::optional<PairWindow> window;
  std::optional<discover::PairingView> view;
  std::shared_ptr<AnswerBox> answer;
  bool busy = false;
  std::map<std::string, Nearby> nearby;  // by the record's full name
  std::shared_ptr<discover::Announcer> announcer;
  std::optional<std::pair<std::string, std::string>> labels;
  std::optional<PresenceRecord> presence_record;
  std::uint64_t generation = 0;
  // Why the announcer could not be started the last time it was tried;
  // none once it runs, or while discovery is off.
  std::optional<std::string> error;
};

// How a pairing ended.
struct PairOutcome {
  enum class Kind : std::uint8_t { Paired, Refused, Failed };
  Kind kind = Kind::Failed;
  std::string why;  // the refusal's reason or the error's text

  static PairOutcome paired() { return {Kind::Paired, {}}; }
  static PairOutcome refused(std::string why) { return {Kind::Refused, std::move(why)}; }
  static PairOutcome failed(const kestrin::base::IoError& e) { return {Kind::Failed, e.message()}; }
};

inline constexpr std::size_t kMaxNearby = 64;
inline constexpr std::uint32_t kMaxPairAttempts = 10;

// The private IP addresses of a list of socket addresses, in order.
std::vector<discover::IpAddress> private_ips(const std::vector<net::SocketAddr>& addrs);

}  // namespace kestrin_sync::service
