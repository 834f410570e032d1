#pragma once
// Which secret-store session a test program runs in. with_secret_service.sh
// sets KESTRIN_SECRET_SERVICE to "private" inside its own D-Bus session and
// keyring, or to "missing" when the tools for one are not installed; live
// tests run only in the private session, headless tests only outside it.

#include <cstdlib>
#include <optional>
#include <string>

namespace kestrin::platform::testing {

inline std::string session_mode() {
  const char* v = std::getenv("KESTRIN_SECRET_SERVICE");
  return v != nullptr ? v : "";
}

// Why a test against the real Secret Service cannot run here, or none.
inline std::optional<std::string> live_skip_reason() {
  const std::string mode = session_mode();
  if (mode == "private") return std::nullopt;
  if (mode == "missing") return "dbus-run-session or gnome-keyring-daemon is not installed";
  return "run through platform/tests/with_secret_service.sh";
}

// Points this process at a session bus that does not exist, as on a machine
// without one. Must run before anything in the process talks to a bus;
// returns the reason to skip when the process runs inside a session.
inline std::optional<std::string> enter_headless() {
  if (!session_mode().empty()) return "runs only without a session bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrin-no-bus", 1);
  return std::nullopt;
}

}  // namespace kestrin::platform::testing
