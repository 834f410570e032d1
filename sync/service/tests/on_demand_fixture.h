#pragma once
// What the service tests that run two devices share: a device (its key pair
// and sync data folder, a folder for its files), a service started on
// 127.0.0.1 only whose rounds wait at most a given time between kicks, and a
// file dated back so a scan takes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/file.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::service::on_demand_fixture {

inline constexpr const char* kShare = "0123456789abcdef";

// Rounds wait for a kick at most `wait`: short for rounds that follow each
// other quickly, an hour for rounds that run only when the test wakes them.
class WaitEnv : public Env {
 public:
  explicit WaitEnv(std::chrono::milliseconds wait) : wait_(wait) {}
  void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds) override {
    kick.wait(seen, wait_);
  }

 private:
  std::chrono::milliseconds wait_;
};

struct Device {
  kestrin::testing::TempDir data{"sync-data"};
  kestrin::testing::TempDir files{"sync-files"};
  net::KeyPair keys;
  std::string id;
  std::string public_hex;

  Device() {
    auto k = net::generate_keypair();
    EXPECT_TRUE(k);
    keys = *k;
    const kestrin::base::ByteView pub(keys.public_key.data(), keys.public_key.size());
    public_hex = hex(pub);
    id = device_id(pub);
    kestrin::base::Bytes both(64);
    std::copy_n(keys.private_key.data(), 32, both.begin());
    std::copy_n(keys.public_key.begin(), 32, both.begin() + 32);
    EXPECT_TRUE(write_private(data / "device.key", both));
  }
  Peer as_peer(std::string name, bool trusted = false) const {
    Peer p;
    p.id = id;
    p.public_key = public_hex;
    p.name = std::move(name);
    p.paired_at = 1;
    p.v = kVersion;
    p.trusted = trusted;
    return p;
  }
  std::filesystem::path state() const { return data / "shares" / kShare; }
};

// `version` is the protocol version the service speaks; `ops` stands in for
// the service's own answers when given.
inline std::shared_ptr<SyncService> start(
    Device& d, std::string name, std::chrono::milliseconds wait = std::chrono::milliseconds(100),
    std::uint32_t version = kVersion, std::shared_ptr<Operations> ops = nullptr) {
  Options o;
  o.port = 0;
  o.local_only = true;
  o.version = version;
  auto s =
      SyncService::start_with(d.data.path(), std::move(name), o,
                              SyncService::Deps{std::make_shared<WaitEnv>(wait), std::move(ops)});
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// A file with a modification time well in the past, so a scan takes it;
// `age` tells edits of one file apart.
inline void put(const std::filesystem::path& p, std::string_view bytes,
                std::chrono::seconds age = std::chrono::seconds(100)) {
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

}  // namespace kestrin_sync::service::on_demand_fixture
