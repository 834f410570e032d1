/*
 * Stands in for the clock, the worker client and the service, so that the protection tests run
 * without a real process or link. A request to the service first needs the connector, which yields
 * a channel or a refusal; the channel then decodes the bytes, notes the op and encodes the
 * script's answer. The clock function, the connector and the channels point back to the object
 * they came from, so that object must stay in place and outlive them.
 */
#include "host/tests/protection_fixture.h"

#include "base/file.h"

namespace kestrin_host::protection::fixture {

std::function<Clock::time_point()> FakeClock::fn() {
  return [this] { return t; };
}

CallResult FakeWorker::call(const Request& r) {
  sent->push_back(r);
  return answer(r);
}
std::optional<Clock::duration> FakeWorker::service_retry_after() const { return std::nullopt; }
std::vector<std::string> FakeWorker::open_vaults() const { return opens; }
bool FakeWorker::remembered_freeze(std::string_view) const { return false; }

Connector Script::connector() {
  return [this]() -> std::expected<std::unique_ptr<ServiceChannel>, kestrin::base::IoError> {
    // Counted before the reachable check, so refused attempts show up in connects too.
    ++connects;
    if (!reachable) {
      return std::unexpected(
          kestrin::base::IoError::custom(kestrin::base::IoKind::Unsupported, "down"));
    }
    return std::make_unique<ScriptChannel>(*this);
  };
}

std::expected<kestrin::base::Bytes, kestrin::base::IoError> Script::ScriptChannel::exchange(
    kestrin::base::ByteView bytes) {
  auto request = Request::from_json(kestrin::base::as_text(bytes));
  EXPECT_TRUE(request.has_value());
  s_.ops.emplace_back(request->op());
  std::string out;
  s_.answer(*request).to_json(out);
  return kestrin::base::Bytes(out.begin(), out.end());
}

protocol::ServiceInfo info(std::string vault_dir, bool is_protected,
                           std::optional<std::pair<std::string, std::string>> migration) {
  protocol::ServiceInfo i;
  i.version = "9.9";
  i.vault_dir = std::move(vault_dir);
  i.is_protected = is_protected;
  if (migration) {
    protocol::MigrationInfo m;
    m.state = migration->first;
    m.direction = migration->second;
    i.migration = m;
  }
  return i;
}

// A failed ASSERT_TRUE returns from put alone; the calling test goes on.
void put(const fs::path& p, std::string_view text) { ASSERT_TRUE(kestrin::testing::put_file(p, text)); }

std::optional<protocol::Response::Error> error_of(const std::optional<protocol::Response>& r) {
  if (!r) return std::nullopt;
  if (const auto* e = std::get_if<protocol::Response::Error>(&r->value)) return *e;
  return std::nullopt;
}

}  // namespace kestrin_host::protection::fixture
