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

// What a lookup gives, as text: the folder, or "error: " and the message.
std::string shown(const std::expected<std::filesystem::path, base::IoError>& dir) {
  return dir ? dir->string() : "error: " + dir.error().message();
}

TEST(AppDirs, FollowTheXdgVariablesThenTheHomeFolderAndFailWithoutOne) {
  struct Case {
    const char* data_home;
    const char* runtime;
    const char* home;           // HOME
    const char* password_home;  // the password entry's home folder
    std::string app;
    std::string sock;
  };
  const std::string none = "error: no home folder";
  const Case cases[] = {
      {"/d", "/r", "/h", "/p", "/d/Kestrin", "/r/kestrin"},
      {nullptr, nullptr, "/h", "/p", "/h/.local/share/Kestrin", "/h/.local/share/Kestrin"},
      {"", "", "/h", "/p", "/h/.local/share/Kestrin", "/h/.local/share/Kestrin"},
      {nullptr, "/r", "/h", "/p", "/h/.local/share/Kestrin", "/r/kestrin"},
      // HOME unset or empty: the password entry names the home folder.
      {nullptr, nullptr, nullptr, "/p", "/p/.local/share/Kestrin", "/p/.local/share/Kestrin"},
      {nullptr, nullptr, "", "/p", "/p/.local/share/Kestrin", "/p/.local/share/Kestrin"},
      // No home folder anywhere: never the root folder in its place.
      {nullptr, nullptr, nullptr, nullptr, none, none},
      {"", "", "", "", none, none},
      {"/d", nullptr, nullptr, nullptr, "/d/Kestrin", "/d/Kestrin"},
      {nullptr, "/r", nullptr, nullptr, none, "/r/kestrin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("HOME=") + (c.home ? c.home : "(unset)") +
                 " password home=" + (c.password_home ? c.password_home : "(none)"));
    EnvGuard env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_RUNTIME_DIR", c.runtime);
    const HomeLookup password = [&]() -> std::optional<std::filesystem::path> {
      if (c.password_home == nullptr) return std::nullopt;
      return std::filesystem::path(c.password_home);
    };
    EXPECT_EQ(shown(app_support_dir(password)), c.app);
    EXPECT_EQ(shown(socket_dir(password)), c.sock);
  }
}

}  // namespace
}  // namespace kestrin::platform
