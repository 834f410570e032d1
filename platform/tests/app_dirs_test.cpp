#include "platform/app_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kestrin::platform {
namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppDirs, FollowTheXdgVariablesAndFallBackToHome) {
  struct Case {
    const char* data_home;
    const char* runtime;
    const char* app;
    const char* sock;
  };
  const Case cases[] = {
      {"/d", "/r", "/d/Kestrin", "/r/kestrin"},
      {nullptr, nullptr, "/h/.local/share/Kestrin", "/h/.local/share/Kestrin"},
      {"", "", "/h/.local/share/Kestrin", "/h/.local/share/Kestrin"},
      {nullptr, "/r", "/h/.local/share/Kestrin", "/r/kestrin"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("HOME", "/h");
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(app_support_dir(), c.app);
    EXPECT_EQ(socket_dir(), c.sock);
  }
}

}  // namespace
}  // namespace kestrin::platform
