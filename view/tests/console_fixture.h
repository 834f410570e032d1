#pragma once
// A server console over a real sync service in a temporary folder, with a
// vault host played by the test: every host request is kept, and the answer
// is whatever the test sets.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/writer.h"
#include "sync/service/service.h"
#include "testing/temp_dir.h"
#include "view/console.h"
#include "view/setup.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/reply.h"

namespace kestrin_view::testing {

namespace fs = std::filesystem;
namespace json = kestrin::json;
namespace protocol = kestrin_worker::protocol;

// The vault host as the test plays it.
struct FakeHost {
  using Result = std::expected<protocol::Reply, std::string>;
  std::mutex mu;
  std::vector<protocol::HostRequest> requests;
  std::function<Result(const protocol::HostRequest&)> answer = [](const protocol::HostRequest&) {
    return Result(protocol::Reply{protocol::Reply::Done{}});
  };

  std::vector<protocol::HostRequest> seen() {
    std::lock_guard lock(mu);
    return requests;
  }
};

struct ServerOptions {
  bool server_mode = true;
  bool with_host = true;
  std::optional<fs::path> nas_root;
};

class Server {
 public:
  static constexpr std::uint16_t kPort = 47111;
  static constexpr std::string_view kPassword = "correct horse battery";
  static constexpr std::string_view kName = "NAS box";

  explicit Server(ServerOptions options = {});
  ~Server();

  fs::path data() const { return dir_ / "server"; }
  fs::path folders_root() const { return data() / "folders"; }
  kestrin_sync::service::SyncService& sync() { return *sync_; }
  setup::Setup& setup() { return *setup_; }
  FakeHost& host() { return *host_; }
  // The API context as the front end builds it.
  console::Console console() const { return setup_->console(); }

  // First setup; afterwards requests carry the session.
  void sign_in();
  // One request through the front end, with the Host header, the POST
  // marker and the session when signed in.
  setup::Answer get(const std::string& target);
  setup::Answer post(const std::string& target, const std::string& body);
  // The session token after sign_in().
  const std::string& session() const { return *session_; }
  // The answer's body read back as JSON (null when it is not JSON).
  static json::Value body_of(const setup::Answer& answer);

  // A paired device in the sync state, and a shared folder kept in a new
  // folder under the folders root (owned here unless told otherwise).
  void add_device(const std::string& id, const std::string& name, bool trusted = true,
                  bool admin = false);
  fs::path add_share(const std::string& id, const std::string& name,
                     std::vector<std::string> peers = {}, bool owner = true);
  void change_share(const std::string& id,
                    const std::function<void(kestrin_sync::service::Share&)>& change);

 private:
  kestrin::testing::TempDir dir_{"console"};
  kestrin::base::StringWriter out_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<kestrin_sync::service::SyncService> sync_;
  std::shared_ptr<setup::Setup> setup_;
  std::optional<std::string> session_;
};

}  // namespace kestrin_view::testing
