#include "remote/targets/mysql/tests/mariadb_server.h"

#include <signal.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "remote/targets/testing/server.h"
#include "testing/loopback.h"

namespace kestrin_remote::db::testing {

namespace {

// The child dies with the test process, even when the test crashes.
int spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

void close_mysql(MYSQL* m) {
  if (m) mysql_close(m);
}

}  // namespace

std::unique_ptr<MariadbServer> MariadbServer::start(std::uint64_t max_allowed_packet,
                                                    std::string& why) {
  if (::access("/usr/sbin/mariadbd", X_OK) != 0 ||
      ::access("/usr/bin/mariadb-install-db", X_OK) != 0) {
    why = "mariadb-server is not installed (scripts/setup.sh installs it)";
    return nullptr;
  }
  std::unique_ptr<MariadbServer> s(new MariadbServer());
  const auto path = [&](const char* leaf) { return s->dir_.str(leaf); };
  s->cert_ = targets::testing::make_self_signed();
  std::ofstream(path("cert.pem")) << s->cert_.cert_pem;
  std::ofstream(path("key.pem")) << s->cert_.key_pem;
  std::ofstream(path("init.sql"))
      << "CREATE DATABASE IF NOT EXISTS kestrin;\nCREATE DATABASE IF NOT EXISTS kestrin2;\n"
         "CREATE USER IF NOT EXISTS 'kestrin'@'127.0.0.1' IDENTIFIED BY 'pw';\n"
         "GRANT ALL ON kestrin.* TO 'kestrin'@'127.0.0.1';\n"
         "GRANT ALL ON kestrin2.* TO 'kestrin'@'127.0.0.1';\n"
         "CREATE USER IF NOT EXISTS 'reader'@'127.0.0.1' IDENTIFIED BY 'pw';\n"
         "GRANT SELECT ON kestrin.* TO 'reader'@'127.0.0.1';\n"
         "CREATE USER IF NOT EXISTS 'admin'@'127.0.0.1' IDENTIFIED BY 'pw';\n"
         "GRANT ALL ON *.* TO 'admin'@'127.0.0.1' WITH GRANT OPTION;\n";

  // Each server keeps its temporary tables in a folder of its own: in the
  // shared /tmp, servers installed side by side by parallel tests lost each
  // other's temporary tables and their installation failed.
  ::mkdir(path("tmp").c_str(), 0700);
  const int installer =
      spawn({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + path("data"),
             "--tmpdir=" + path("tmp"), "--user=root", "--auth-root-authentication-method=socket",
             "--skip-test-db"},
            path("install.log"));
  int status = 0;
  if (installer < 0 || ::waitpid(installer, &status, 0) != installer || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::ifstream log(path("install.log"));
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    why = "mariadb-install-db failed (status " + std::to_string(status) + "): " + text;
    return nullptr;
  }
  // Another test's server may take the free port before this one binds it:
  // then this one ends, while the other (with the same accounts) answers.
  // Ready only when the server that answers keeps its data in this folder;
  // tried again on another port, up to five times. Bounded in time.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = kestrin::testing::free_port();
    s->pid_ = spawn(
        {"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + path("data"), "--user=root",
         "--tmpdir=" + path("tmp"), "--bind-address=127.0.0.1",
         "--port=" + std::to_string(s->port_), "--socket=" + path("s.sock"),
         "--pid-file=" + path("mariadbd.pid"), "--log-error=" + path("error.log"),
         "--skip-name-resolve", "--innodb-buffer-pool-size=16M",
         // A new connection's sign-in (its TLS handshake included) is
         // waited on as long as the tests' clients may take: the
         // server's own 10 s would cut off a handshake that a loaded
         // machine slowed down, and fail the client with a TLS error
         // well before its own time-out.
         "--connect-timeout=300", "--max-allowed-packet=" + std::to_string(max_allowed_packet),
         "--ssl-cert=" + path("cert.pem"), "--ssl-key=" + path("key.pem"),
         "--init-file=" + path("init.sql")},
        path("server.log"));
    if (s->pid_ < 0) {
      why = "mariadbd did not start";
      return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
        s->pid_ = -1;
        exited = true;
        break;
      }
      if (s->ours()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!exited) {
      why = "mariadbd did not answer within 60 s";
      return nullptr;
    }
    why = "mariadbd exited early";
  }
  return nullptr;
}

bool MariadbServer::ours() const {
  auto m = admin();
  if (!m || mysql_query(m.get(), "SELECT @@datadir") != 0) return false;
  MYSQL_RES* res = mysql_store_result(m.get());
  MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
  std::string datadir = row && row[0] ? row[0] : "";
  if (res) mysql_free_result(res);
  while (datadir.size() > 1 && datadir.back() == '/') datadir.pop_back();
  std::error_code ec1, ec2;
  const auto theirs = std::filesystem::weakly_canonical(datadir, ec1);
  const auto mine = std::filesystem::weakly_canonical(dir_.str("data"), ec2);
  return !datadir.empty() && !ec1 && !ec2 && theirs == mine;
}

MariadbServer::~MariadbServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void MariadbServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::unique_ptr<MYSQL, void (*)(MYSQL*)> MariadbServer::admin(const char* database) const {
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> m(mysql_init(nullptr), &close_mysql);
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  const my_bool off = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &off);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m.get(), "127.0.0.1", "admin", "pw", database, port_, nullptr, 0)) {
    return {nullptr, &close_mysql};
  }
  return m;
}

std::string MariadbServer::exec(const std::string& sql) const {
  auto m = admin();
  if (!m) return "no admin connection";
  if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) return mysql_error(m.get());
  if (MYSQL_RES* r = mysql_store_result(m.get())) mysql_free_result(r);
  return {};
}

}  // namespace kestrin_remote::db::testing

namespace kestrin_remote::db::testing {

void MariadbServer::pause(bool paused) const { kestrin_remote::testing::pause_tree(pid_, paused); }

}  // namespace kestrin_remote::db::testing
