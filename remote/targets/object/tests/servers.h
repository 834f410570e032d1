#pragma once
// The servers the object-storage store's tests talk to, each started by the
// test on 127.0.0.1 from a private folder and stopped by its process id when
// the test ends (also when it fails): s3rver and webdav-server (npm) and
// Apache with mod_dav. And a small scripted HTTP server for answers the real
// ones do not give.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace kestrin_remote::object::testing {

// A child process, stopped (SIGTERM, then SIGKILL after 5 s) and reaped when
// dropped. It also dies with the test process.
class Child {
 public:
  // Starts argv[0] with its arguments in `dir`; its standard output is read
  // through a pipe, its errors go to `dir`/stderr.log.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& dir,
        const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Stops the process and every one below it where they stand, or lets
  // them go on.
  int pause(bool paused) const;
  // The first line of output containing `needle`, waiting at most `limit`.
  std::optional<std::string> line_with(std::string_view needle, std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Where the npm servers are installed (scripts/setup.sh puts them there).
std::filesystem::path npm_modules();

// Waits until a TCP connection to 127.0.0.1:port succeeds, at most `limit`.
bool wait_for_port(int port, std::chrono::milliseconds limit);

// s3rver with the bucket "kestrin"; its default key pair is
// S3RVER / S3RVER.
class S3rver {
 public:
  S3rver();
  int port() const { return port_; }
  bool running() const { return port_ > 0; }
  int pause(bool paused) const { return child_ ? child_->pause(paused) : 0; }

 private:
  kestrin::testing::TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// webdav-server serving a fresh folder to one user.
class NpmWebdav {
 public:
  NpmWebdav(std::string user, std::string password);
  int port() const { return port_; }
  bool running() const { return port_ > 0; }
  const std::filesystem::path& root() const { return root_; }

 private:
  kestrin::testing::TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Apache with mod_dav: the folder is served at /dav with basic
// authentication for one user.
class ApacheDav {
 public:
  ApacheDav(std::string user, std::string password);
  int port() const { return port_; }
  bool running() const { return port_ > 0; }
  int pause(bool paused) const { return child_ ? child_->pause(paused) : 0; }
  const std::filesystem::path& root() const { return root_; }

 private:
  kestrin::testing::TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A scripted HTTP/1.1 server on 127.0.0.1: answers each request with the
// next queued answer (a whole raw response) and keeps every request it got.
class ScriptedHttp {
 public:
  ScriptedHttp();
  ~ScriptedHttp();
  int port() const { return port_; }
  void answer(std::string raw);
  // An answer with that status line, headers and body.
  static std::string reply(int status, std::string_view reason, std::string_view body,
                           std::string_view extra_headers = {});
  std::vector<std::string> requests() const;

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::deque<std::string> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kestrin_remote::object::testing
