// Two real vault hosts, each in its own network namespace: the first sync
// request starts each one's sync service, which listens only once there is
// someone to listen for, and then only on its own port inside its own
// namespace, reachable from the other device over the private link.

#include <string>
#include <variant>

#include "cli/tests/two_devices.h"

namespace kestrin_cli::testing {
namespace {

namespace json = kestrin::json;

const json::Value* field(const std::variant<json::Value, std::string>& answer,
                         std::string_view key) {
  const auto* v = std::get_if<json::Value>(&answer);
  return v == nullptr ? nullptr : v->find(key);
}

using TwoDevicesHarness = TwoDeviceTest;

TEST_F(TwoDevicesHarness, ServicesStartOnTheFirstRequestAndListenInTheirOwnNamespace) {
  Device& a = devices->a();
  Device& b = devices->b();
  ASSERT_NE(a.netns, b.netns);
  ASSERT_GT(a.pid(), 0);
  ASSERT_GT(b.pid(), 0);

  // Nothing was shared before: no service runs until it is asked for.
  for (const Device* d : {&a, &b}) {
    EXPECT_FALSE(fs::exists(d->sync_dir() / "device.key")) << d->side;
  }
  const auto status_a = devices->ask(a, R"({"op":"sync_status"})");
  const auto status_b = devices->ask(b, R"({"op":"sync_status"})");
  ASSERT_NE(field(status_a, "device_id"), nullptr) << std::get<std::string>(status_a);
  ASSERT_NE(field(status_b, "device_id"), nullptr) << std::get<std::string>(status_b);
  EXPECT_NE(*field(status_a, "device_id")->as_string(), *field(status_b, "device_id")->as_string());
  EXPECT_EQ(*field(status_a, "port")->as_u64(), a.port);
  EXPECT_EQ(*field(status_b, "port")->as_u64(), b.port);
  for (const Device* d : {&a, &b}) {
    EXPECT_TRUE(fs::exists(d->sync_dir() / "device.key")) << d->side;
  }
  // With nothing shared and nobody trusted there is nothing to listen for.
  EXPECT_FALSE(*field(status_a, "listening")->as_bool());
  EXPECT_FALSE(devices->listens(&a, a.port));
  EXPECT_FALSE(devices->connects(b, a.addr, a.port));

  // Paired: each service starts with its host and listens for the other.
  ASSERT_TRUE(devices->stop(a));
  ASSERT_TRUE(devices->stop(b));
  ASSERT_TRUE(devices->trust_each_other());
  ASSERT_TRUE(devices->start(a));
  ASSERT_TRUE(devices->start(b));

  const auto again_a = devices->ask(a, R"({"op":"sync_status"})");
  const auto again_b = devices->ask(b, R"({"op":"sync_status"})");
  ASSERT_NE(field(again_a, "listening"), nullptr) << std::get<std::string>(again_a);
  ASSERT_NE(field(again_b, "listening"), nullptr) << std::get<std::string>(again_b);
  EXPECT_TRUE(*field(again_a, "listening")->as_bool());
  EXPECT_TRUE(*field(again_b, "listening")->as_bool());
  // The same identities as before, each trusting the other.
  EXPECT_EQ(*field(again_a, "device_id")->as_string(), *field(status_a, "device_id")->as_string());
  const json::Array& known = *field(again_a, "devices")->as_array();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(*known[0].find("id")->as_string(), *field(status_b, "device_id")->as_string());
  EXPECT_TRUE(*known[0].find("trusted")->as_bool());

  // Each listens on its own port inside its own namespace, and nowhere else.
  EXPECT_TRUE(devices->listens(&a, a.port));
  EXPECT_FALSE(devices->listens(&a, b.port));
  EXPECT_TRUE(devices->listens(&b, b.port));
  EXPECT_FALSE(devices->listens(&b, a.port));
  EXPECT_FALSE(devices->listens(nullptr, a.port));
  EXPECT_FALSE(devices->listens(nullptr, b.port));
  // And the other device reaches it over the private link.
  EXPECT_TRUE(devices->connects(a, b.addr, b.port));
  EXPECT_TRUE(devices->connects(b, a.addr, a.port));
  EXPECT_FALSE(devices->connects(a, b.addr, a.port));
}

}  // namespace
}  // namespace kestrin_cli::testing
