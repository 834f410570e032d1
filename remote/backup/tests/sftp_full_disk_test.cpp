// The SFTP store on a server whose disk fills up under several uploads at
// once (see small_volume.h for the small disk).

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "remote/backup/tests/small_volume.h"
#include "remote/store/tests/await.h"
#include "remote/targets/sftp/tests/sftp_server.h"

namespace kestrin_remote::backup {
namespace {

namespace fs = std::filesystem;
using testing::in_own_mount_namespace;
using testing::SmallVolume;

// Two uploads fill an SFTP server's disk together. The server answers late,
// so that each upload's failure is looked into while the other one's partial
// upload is being removed: both are named target_full all the same, and
// neither partial upload stays behind. Either would fit alone, so one may
// still get through whole when the other one lags far behind; then the
// other one fails, and for want of room.
TEST(SftpFullDisk, UploadsThatFailTogetherAreAllNamedFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  if (!in_own_mount_namespace()) return;
  sftp::Sshd::Options late;
  late.reply_delay = std::chrono::milliseconds(100);
  sftp::Sshd server(late);
  SmallVolume volume(server.data(), "12m");
  auto s = server.store(server.profile("/data/backup"));
  ASSERT_TRUE(s);
  const store::Bytes bytes(10 << 20, 'b');

  // Two uploads side by side, on two connections.
  const auto side_by_side = [&](const std::string& name, const store::Bytes& body) {
    auto& io = store::testing::test_context();
    io.restart();
    std::vector<std::optional<store::Result<void>>> results(2);
    for (std::size_t i = 0; i < results.size(); ++i) {
      asio::co_spawn(io, s->put(name + std::to_string(i), body),
                     [&results, i](std::exception_ptr e, store::Result<void> r) {
                       if (!e) results[i] = std::move(r);
                     });
    }
    io.run();
    return results;
  };
  // Small ones first: the second connection is made before the race.
  for (const auto& r : side_by_side("together/small-", store::Bytes(16, 's'))) {
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().word();
  }
  const auto big = side_by_side("together/big-", bytes);
  std::size_t through = 0;
  for (std::size_t i = 0; i < big.size(); ++i) {
    const auto& r = big[i];
    ASSERT_TRUE(r.has_value());
    if (r->has_value()) {
      ++through;
      const auto whole = store::testing::await(s->get("together/big-" + std::to_string(i)));
      EXPECT_TRUE(whole && *whole && **whole == bytes);
      continue;
    }
    EXPECT_EQ(r->error().word(), "target_full") << server.log();
  }
  EXPECT_LE(through, 1u);
  for (const auto& e : fs::recursive_directory_iterator(server.data())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
  }
}

}  // namespace
}  // namespace kestrin_remote::backup
