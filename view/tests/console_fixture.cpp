/*
 * Runs a sync service and a console together in one process for tests, handing requests straight
 * to Setup::answer instead of going through HTTP. The console's output is captured, and sign_in()
 * reads the setup code from it, sets the password and keeps the session token. From then on get()
 * and post() send that token as a cookie; before that they go out signed out. Devices and shares
 * are written directly into the service's store, so no pairing is needed.
 */
#include "view/tests/console_fixture.h"

#include <gtest/gtest.h>

namespace kestrin_view::testing {

Server::Server(ServerOptions options) {
  fs::create_directories(folders_root());
  kestrin_sync::service::Options o;
  o.port = 0;
  o.local_only = true;
  if (options.server_mode) o.folders_root = folders_root().string();
  if (options.nas_root) o.nas_root = options.nas_root->string();
  auto started =
      kestrin_sync::service::SyncService::start_with(data() / "sync", std::string(kName), o);
  // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
  // cannot be used in a constructor.
  EXPECT_TRUE(started.has_value());
  if (started) sync_ = *started;

  setup::Options s;
  s.data_folder = data();
  s.folders_root = folders_root();
  s.sync_data_folder = data() / "sync";
  s.port = kPort;
  s.out = &out_;
  s.sync = sync_;
  if (options.with_host) {
    // Captures a copy of host_ and not the Server itself. The request is recorded before it is
    // answered, and answer runs with mu held, so it must not lock mu again.
    s.host = [host = host_](const protocol::HostRequest& request) {
      std::lock_guard lock(host->mu);
      host->requests.push_back(request);
      return host->answer(request);
    };
  }
  auto opened = setup::Setup::open(std::move(s));
  EXPECT_TRUE(opened.has_value());
  if (opened) setup_ = *opened;
}

Server::~Server() {
  // Lets go of the console, which was given the same service, before the service is shut down.
  setup_.reset();
  if (sync_) sync_->shutdown();
}

void Server::sign_in() {
  // The last announcement is the one wanted. It is 22 characters long, hence the offset below, and
  // the 8 after it are the code. Once a password is set first_setup answers 409, so this works
  // once per data folder.
  const auto at = out_.text().rfind("first-time setup code ");
  ASSERT_NE(at, std::string::npos);
  const setup::Answer a =
      setup_->first_setup("127.0.0.1", out_.text().substr(at + 22, 8), kPassword);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.cookie.has_value());
  // Skips the 4 characters of "kss=" and takes the 64 hex digits, leaving the cookie's attributes
  // behind.
  session_ = a.cookie->substr(4, 64);
}

namespace {

setup::Request request(std::string method, std::string target, std::string body,
                       const std::optional<std::string>& session) {
  setup::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  r.headers.emplace_back("host", "nas.local:47111");
  r.headers.emplace_back("x-kestrin", "1");
  if (session) r.headers.emplace_back("cookie", "kss=" + *session);
  return r;
}

}  // namespace

setup::Answer Server::get(const std::string& target) {
  return setup_->answer(request("GET", target, {}, session_));
}

setup::Answer Server::post(const std::string& target, const std::string& body) {
  return setup_->answer(request("POST", target, body, session_));
}

// A body that is not JSON gives null.
json::Value Server::body_of(const setup::Answer& answer) {
  auto parsed = json::parse(answer.body, 64);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

void Server::add_device(const std::string& id, const std::string& name, bool trusted, bool admin) {
  sync_->with_store([&](kestrin_sync::service::Store& store) {
    kestrin_sync::service::Peer p;
    p.id = id;
    p.public_key = std::string(64, '0');
    p.name = name;
    p.trusted = trusted;
    p.admin = admin;
    store.peers.push_back(std::move(p));
  });
}

// Creates the folder on disk as well as the store entry, and returns its path so a test can put
// files in it.
fs::path Server::add_share(const std::string& id, const std::string& name,
                           std::vector<std::string> peers, bool owner) {
  const fs::path folder = folders_root() / name;
  fs::create_directories(folder);
  sync_->with_store([&](kestrin_sync::service::Store& store) {
    kestrin_sync::service::Share s;
    s.id = id;
    s.name = name;
    s.folder = folder.string();
    s.owner = owner;
    s.peers = std::move(peers);
    store.shares.push_back(std::move(s));
  });
  return folder;
}

// An id that matches no share changes nothing and reports nothing.
void Server::change_share(const std::string& id,
                          const std::function<void(kestrin_sync::service::Share&)>& change) {
  sync_->with_store([&](kestrin_sync::service::Store& store) {
    for (auto& s : store.shares) {
      if (s.id == id) change(s);
    }
  });
}

}  // namespace kestrin_view::testing
