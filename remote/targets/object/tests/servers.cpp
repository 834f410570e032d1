/*
 * Starts real servers as child processes, plus an in-process scripted one, and finds out the port
 * on which each can be reached. Child does the process work: it forks, feeds standard output into
 * a pipe that line_with() searches, and stops the process on destruction. The two Node servers
 * print their port on a line that is parsed, while Apache is given a port in its configuration and
 * probed until it accepts. In each case port_ stays 0 until the server has shown that it listens,
 * so callers check running() or port() first. ScriptedHttp runs serve() on its own thread and
 * shares its answers and requests with the test under mutex_.
 */
#include "remote/targets/object/tests/servers.h"

#include "remote/targets/testing/server.h"
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kestrin_remote::object::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed pipe or fork leaves pid_ at -1, so started() is false and the destructor has no process
// to stop.
Child::Child(const std::vector<std::string>& argv, const fs::path& dir,
             const std::vector<std::string>& env) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the dup2() onto descriptor 1
  // below makes a copy without that flag, which does survive exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string err = (dir / "stderr.log").string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    // The child: dies with the test, writes its output into the pipe.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died between fork() and prctl(), the death signal would never come. A changed
    // parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    // Opened before chdir(), so a relative `dir` still resolves from the test's own working
    // directory. Appending keeps the errors of earlier runs in the same folder.
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (e >= 0) ::dup2(e, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // These add to the inherited environment or override it. putenv() keeps the pointer itself,
    // which stays valid here because `env` lives until exec replaces the process.
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Set once fork() succeeds, so started() is true even when exec fails. The child then exits with
  // 127, and line_with() sees the end of the pipe.
  pid_ = pid;
  out_ = fds[0];
}

Child::~Child() {
  if (out_ >= 0) ::close(out_);
  // Needed before kill(): a pid of -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    // WNOHANG makes this a poll every 10 ms. A process that ends quickly is reaped at once instead
    // of costing the full 5 s.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

int Child::pause(bool paused) const { return kestrin_remote::testing::pause_tree(pid_, paused); }

// Lines before the match are consumed and dropped, so a later call can't find them. Text after the
// match stays in buffered_ for the next call. Returns nullopt at the deadline, or earlier when the
// pipe ends or polling fails.
std::optional<std::string> Child::line_with(std::string_view needle,
                                            std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (true) {
    // Takes whole lines only; an unfinished one waits in buffered_ for the rest. Running this
    // before the deadline check means that lines already buffered are found even with a limit of
    // 0.
    for (std::size_t nl; (nl = buffered_.find('\n')) != std::string::npos;) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (line.find(needle) != std::string::npos) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    // Zero means that no process holds the write end any more, so no further line can come.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

fs::path npm_modules() {
  if (const char* dir = std::getenv("KESTRIN_TEST_NPM")) return fs::path(dir) / "node_modules";
  return "/opt/kestrin-test/npm/node_modules";
}

namespace {

int connect_local(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int port_after(std::string_view line) {
  const auto colon = line.find_last_of(": ");
  return colon == std::string_view::npos ? 0
                                         : std::atoi(std::string(line.substr(colon + 1)).c_str());
}

std::string base64(const unsigned char* data, int n) {
  // Four characters for each started group of three bytes, plus the terminating NUL that
  // EVP_EncodeBlock writes. A 20-byte SHA-1 digest needs 4 * 7 + 1 = 29; the call returns 28, and
  // the resize drops the NUL.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n);
  out.resize(static_cast<std::size_t>(m));
  return out;
}

}  // namespace

// Tries a fresh connection every 20 ms. The server sees the successful probe as a client that
// connects and leaves without sending anything.
bool wait_for_port(int port, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    const int s = connect_local(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Port 0 lets the system pick a free port, which is then read from the server's output. dir_ is
// declared before child_, so the process is stopped before its folder goes.
S3rver::S3rver() : dir_("s3rver") {
  fs::create_directories(dir_ / "data");
  // Its listing tokens are DES-encrypted, which Node's OpenSSL 3 keeps in
  // the legacy provider.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"node", "--openssl-legacy-provider",
                               (npm_modules() / "s3rver/bin/s3rver.js").string(), "-d",
                               (dir_ / "data").string(), "-a", "127.0.0.1", "-p", "0",
                               "--configure-bucket", "kestrin"},
      dir_.path());
  if (!child_->started()) return;
  // Node loads its modules first: on a loaded machine that alone can take
  // well over ten seconds. The wait ends at the line.
  if (auto line = child_->line_with("listening on", 60s)) port_ = port_after(*line);
}

NpmWebdav::NpmWebdav(std::string user, std::string password) : dir_("npmdav") {
  root_ = dir_ / "root";
  fs::create_directories(root_);
  const fs::path script = fs::path(KESTRIN_OBJECT_TEST_DIR) / "webdav_server.js";
  // NODE_PATH lets the script find the npm packages, as it doesn't lie beside their node_modules
  // folder.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"node", script.string(), root_.string(), user, password},
      dir_.path(), std::vector<std::string>{"NODE_PATH=" + npm_modules().string()});
  if (!child_->started()) return;
  if (auto line = child_->line_with("listening", 60s)) port_ = port_after(*line);
}

ApacheDav::ApacheDav(std::string user, std::string password) : dir_("apache") {
  const fs::path d = dir_.path();
  root_ = d / "dav";
  for (const char* sub : {"dav", "run", "www"}) fs::create_directories(d / sub);
  // The password file, in Apache's {SHA} form.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), digest, &n, EVP_sha1(), nullptr);
  std::ofstream(d / "htpasswd") << user << ":{SHA}" << base64(digest, static_cast<int>(n)) << "\n";
  const bool root = ::geteuid() == 0;
  if (root) {
    // Apache's workers run as www-data: they reach the folder and write the
    // served one and the lock database.
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* sub : {"dav", "run"}) {
      // Giving up here leaves port_ at 0, so running() reports false.
      if (::chown((d / sub).c_str(), 33, 33) != 0) return;
    }
    fs::permissions(d / "htpasswd", fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
  }
  const std::string m = "/usr/lib/apache2/modules/";
  // The port has to be written into the configuration before Apache binds it, and another process
  // may take it in between. Each attempt therefore picks a new port and rewrites the file.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    const int port = kestrin_remote::testing::free_port();
    std::ofstream conf(d / "httpd.conf");
    conf << "ServerName 127.0.0.1\n"
         << "Listen 127.0.0.1:" << port << "\n"
         << "PidFile " << (d / "run/httpd.pid").string() << "\n"
         << "DefaultRuntimeDir " << (d / "run").string() << "\n"
         << "ErrorLog " << (d / "error.log").string() << "\n"
         << "LogLevel warn\n";
    for (const char* mod : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic",
                            "authz_user", "alias", "dav", "dav_fs"}) {
      conf << "LoadModule " << mod << "_module " << m << "mod_" << mod << ".so\n";
    }
    if (root) conf << "User www-data\nGroup www-data\n";
    conf << "StartServers 1\nServerLimit 1\nThreadsPerChild 16\nMaxRequestWorkers 16\n"
         << "DocumentRoot " << (d / "www").string() << "\n"
         << "DavLockDB " << (d / "run/davlock").string() << "\n"
         << "Alias /dav " << root_.string() << "\n"
         << "<Directory " << root_.string() << ">\n"
         << "  Dav On\n  AuthType Basic\n  AuthName kestrin-test\n  AuthBasicProvider file\n"
         << "  AuthUserFile " << (d / "htpasswd").string() << "\n  Require valid-user\n"
         << "</Directory>\n";
    // Flushes the configuration to disk before Apache reads it.
    conf.close();
    // Stops the previous attempt first. Assigning alone would start the new Apache while the old
    // one still held the same PID file and lock database.
    child_.reset();
    // -DFOREGROUND keeps Apache from detaching, so the pid that Child holds remains that of the
    // server.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/apache2", "-f", (d / "httpd.conf").string(),
                                 "-DFOREGROUND"},
        d);
    if (child_->started() && wait_for_port(port, 10s)) port_ = port;
  }
}

ScriptedHttp::ScriptedHttp() {
  const auto listener = kestrin::testing::listen_loopback(16);
  if (listener.fd < 0) return;
  listener_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttp::~ScriptedHttp() {
  // The order matters: serve() has to see the flag and be joined before the listener is closed, or
  // it could still be accepting on that descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void ScriptedHttp::answer(std::string raw) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(raw));
}

// Each line of `extra_headers` must bring its own "\r\n", for example "ETag: x\r\n", because only
// the blank line is added after them.
std::string ScriptedHttp::reply(int status, std::string_view reason, std::string_view body,
                                std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

std::vector<std::string> ScriptedHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Handles one connection at a time, and waits in 50 ms steps so that the destructor isn't held up
// for long.
void ScriptedHttp::serve() {
  while (!stop_) {
    const int c = kestrin::testing::accept_within(listener_, 50);
    if (c < 0) continue;
    // One request per connection, read within 5 s.
    std::string req;
    const auto end = Clock::now() + 5s;
    // The full request length, unknown until the blank line after the headers has arrived.
    std::size_t want = std::string::npos;
    while (Clock::now() < end && !stop_) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      const auto head = req.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      if (want == std::string::npos) {
        std::size_t body = 0;
        for (const char* name : {"Content-Length: ", "content-length: "}) {
          const auto at = req.find(name);
          // 16 is the length of either spelling with its colon and space. A match beyond the
          // headers is ignored, and a request with neither spelling counts as having no body.
          if (at != std::string::npos && at < head) body = std::stoul(req.substr(at + 16));
        }
        // With the blank line found at offset 60 and a length of 5, the request is complete at 60
        // + 4 + 5 = 69 bytes.
        want = head + 4 + body;
      }
      if (req.size() >= want) break;
    }
    std::string raw;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is sent, so a client that has its answer can already find the
      // request in requests(). A connection that sent nothing, or only part of a request, is
      // recorded too and uses up an answer.
      requests_.push_back(req);
      if (!answers_.empty()) {
        raw = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    // An empty queue gives a 500, and so does a queued empty string.
    if (raw.empty()) raw = reply(500, "Internal Server Error", "");
    for (std::size_t at = 0; at < raw.size();) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has left into an error instead of a SIGPIPE that would end the test.
      const ssize_t n = ::send(c, raw.data() + at, raw.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
}

}  // namespace kestrin_remote::object::testing
