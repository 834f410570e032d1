// A hostile inviter scripted in the test: its answer to a join names a
// share that is no fresh id, and the joining service must refuse it with
// nothing written.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/file.h"
#include "sync/code/invitation.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"
#include "sync/service/store.h"
#include "sync/service/tests/sharing_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using namespace kestrin_sync::service::sharing_fixture;
namespace code = kestrin_sync::code;

// Listens on 127.0.0.1, admits one invite session for `inv` and answers its
// join with `accepted` naming `share`. With `quiet` it does not say first
// that the code's secret was right, as an owner of an earlier version.
class HostileInviter {
 public:
  HostileInviter(const std::string& share, bool quiet = false) : share_(share), quiet_(quiet) {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    socklen_t len = sizeof in;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&in), &len);
    auto keys = net::generate_keypair();
    keys_ = *keys;
    inv_.addrs = {net::SocketAddr::v4({127, 0, 0, 1}, ntohs(in.sin_port))};
    inv_.id = {1, 2, 3, 4};
    for (std::size_t i = 0; i < 10; ++i) inv_.secret[i] = static_cast<std::uint8_t>(i);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileInviter() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string code() const { return std::string(inv_.to_code().view()); }
  std::atomic<bool> answered{false};

 private:
  void serve() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    net::Stream stream(std::move(c));
    auto hello = net::accept_hello(stream);
    if (!hello) return;
    net::Psk key = inv_.key();
    auto ch =
        net::accept(std::move(stream), keys_.private_key, net::kSessionInvite, hello->body, &key);
    if (!ch) return;
    if (!quiet_ && !ch->send(net::kFramePiece, {})) return;
    auto j = recv(*ch);
    if (!j || !j->holds<msg::Join>()) return;
    // Set first: the joining side may fail before this thread runs on.
    answered = true;
    (void)send(*ch, Msg(msg::Accepted{share_, "Taken", "Inviter"}));
  }
  std::string share_;
  bool quiet_;
  base::UniqueFd fd_;
  net::KeyPair keys_;
  code::Invitation inv_;
  std::thread thread_;
};

TEST(HostileInviter, ANamedShareThatIsNoFreshIdIsRefusedWithNothingWritten) {
  Side victim;
  victim.start("Victim PC");
  // A folder this device owns.
  auto mine = victim.svc->share(victim.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(mine);
  const std::string before = read(victim.data / "sync.json");
  const auto names = victim.data.names();
  const bool outside = fs::exists(victim.data.path().parent_path() / "x");
  const std::string cases[] = {"../x", "../../x", mine->share, "0123456789ABCDEF", ""};
  for (const std::string& named : cases) {
    // The first one says nothing before its answer: the join is sent all
    // the same, after a wait.
    HostileInviter inviter(named, named == cases[0]);
    TempDir target("sh-target");
    ASSERT_TRUE(victim.svc->join(inviter.code(), (target / "in").string(), false));
    ASSERT_TRUE(wait_for([&] { return join_state(*victim.svc).starts_with("failed"); }))
        << named << " " << join_state(*victim.svc);
    EXPECT_TRUE(inviter.answered) << named;
    EXPECT_EQ(read(victim.data / "sync.json"), before) << named;
    EXPECT_FALSE(fs::exists(target / "in")) << named;
    EXPECT_FALSE(fs::exists(victim.data / "x")) << named;
    EXPECT_EQ(fs::exists(victim.data.path().parent_path() / "x"), outside) << named;
    EXPECT_EQ(victim.data.names().size(), names.size()) << named;
    const Store st = victim.store();
    EXPECT_TRUE(st.peers.empty()) << named;
    ASSERT_EQ(st.shares.size(), 1u) << named;
    EXPECT_TRUE(st.shares[0].owner) << named;
    EXPECT_EQ(st.shares[0].folder, victim.files.path().string()) << named;
  }
}

}  // namespace
