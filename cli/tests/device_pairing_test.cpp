// Two real vault hosts on a private LAN with mDNS of their own, driven only
// through their control sockets as a user's tools would drive them.

#include <string>
#include <variant>

#include "cli/tests/two_devices.h"

namespace kestrin_cli::testing {
namespace {

namespace json = kestrin::json;

class LanDevices : public TwoDeviceTest {
 protected:
  LanDevices() { lan_discovery = true; }
};

// The device the status lists under this id, or null.
const json::Value* listed(const json::Value& status, const std::string& id) {
  const json::Value* devices = status.find("devices");
  if (devices == nullptr || devices->as_array() == nullptr) return nullptr;
  for (const json::Value& d : *devices->as_array()) {
    const json::Value* v = d.find("id");
    if (v != nullptr && v->as_string() != nullptr && *v->as_string() == id) return &d;
  }
  return nullptr;
}

TEST_F(LanDevices, PairedDevicesTrustEachOther) {
  Device& a = devices->a();
  Device& b = devices->b();
  ASSERT_TRUE(pair_devices());

  json::Value sa, sb;
  ASSERT_TRUE(status_of(a, sa));
  ASSERT_TRUE(status_of(b, sb));
  const std::string id_a = *sa.find("device_id")->as_string();
  const std::string id_b = *sb.find("device_id")->as_string();
  const json::Value* b_on_a = listed(sa, id_b);
  const json::Value* a_on_b = listed(sb, id_a);
  ASSERT_NE(b_on_a, nullptr);
  ASSERT_NE(a_on_b, nullptr);
  EXPECT_TRUE(*b_on_a->find("trusted")->as_bool());
  EXPECT_TRUE(*a_on_b->find("trusted")->as_bool());
  EXPECT_EQ(sa.find("devices")->as_array()->size(), 1u);
  EXPECT_EQ(sb.find("devices")->as_array()->size(), 1u);
  // The windows are closed and the lists of nearby devices gone with them.
  EXPECT_TRUE(sa.find("discovery")->find("window_secs_left")->is_null());
  EXPECT_TRUE(sb.find("discovery")->find("window_secs_left")->is_null());

  // The pairing is kept: after a restart each host still trusts the other
  // and listens for it.
  ASSERT_TRUE(devices->stop(a));
  ASSERT_TRUE(devices->start(a));
  ASSERT_TRUE(status_of(a, sa));
  EXPECT_TRUE(*sa.find("listening")->as_bool());
  ASSERT_NE(listed(sa, id_b), nullptr);
  EXPECT_TRUE(*listed(sa, id_b)->find("trusted")->as_bool());
  EXPECT_TRUE(devices->connects(b, a.addr, a.port));
}

}  // namespace
}  // namespace kestrin_cli::testing
