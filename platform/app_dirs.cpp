#include "platform/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kestrin::platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::filesystem::path home_dir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

}  // namespace

std::filesystem::path app_support_dir() {
  std::string data = env("XDG_DATA_HOME");
  if (!data.empty()) return std::filesystem::path(data) / "Kestrin";
  return home_dir() / ".local" / "share" / "Kestrin";
}

std::filesystem::path socket_dir() {
  std::string run = env("XDG_RUNTIME_DIR");
  if (!run.empty()) return std::filesystem::path(run) / "kestrin";
  return app_support_dir();
}

}  // namespace kestrin::platform
