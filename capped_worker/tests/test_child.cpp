// A worker child for the runner's tests. It reads request frames from its
// standard input and acts on each request text:
//   echo <text>        answers <text>
//   pid                answers its process id
//   big <n>            answers n bytes ('a' + i % 26) in full-size chunks
//   fail <text>        answers status 1 with <text>
//   raw <hex>          writes the decoded bytes as its whole answer
//   exit <n>           exits with code n without answering
//   signal             kills itself with SIGKILL
//   say <text>         writes <text> and a line feed on its standard error,
//                      then answers "said"
//   chatter <n>        writes n lines on its standard error, then answers
//                      "chattered"
//   die <sig> <text>   writes <text> (as it is, line feeds and all) on its
//                      standard error, then raises signal number <sig> with
//                      its default action
//   memline <n>        prints the memory-failure line for n, then aborts
//   memline-exit0      prints the memory-failure line, then exits with 0
//   alloc <n>          allocates and touches n bytes; on failure prints the
//                      memory-failure line and aborts; else answers "allocated"
//   drop...            (any request starting so) exits with 5 after reading
//                      only its first 4 bytes, leaving the rest unread
//   hang <pidfile>     starts a grandchild in its group that sleeps, writes
//                      the grandchild's pid to <pidfile>, then sleeps itself
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool read_exact(void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::read(0, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) std::_Exit(99);
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

void write_u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write_all(1, b, 8);
}

void answer(std::uint8_t status, const std::string& output, const std::string& message) {
  write_all(1, "CWRSP001", 8);
  for (std::size_t at = 0; at < output.size();) {
    std::size_t n = std::min<std::size_t>(65536, output.size() - at);
    write_u64(n);
    write_all(1, output.data() + at, n);
    at += n;
  }
  write_u64(0);
  write_all(1, &status, 1);
  write_u64(message.size());
  write_all(1, message.data(), message.size());
}

void memory_line(const std::string& n) {
  std::string line = "memory allocation of " + n + " bytes failed\n";
  write_all(2, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--capped-worker") != 0) return 64;
  for (;;) {
    char magic[8];
    std::uint8_t len_bytes[8];
    if (!read_exact(magic, 8)) return 0;
    if (std::memcmp(magic, "CWREQ001", 8) != 0) return 65;
    if (!read_exact(len_bytes, 8)) return 66;
    std::uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len |= static_cast<std::uint64_t>(len_bytes[i]) << (8 * i);
    std::string req(len, '\0');
    if (len >= 4) {
      if (!read_exact(req.data(), 4)) return 67;
      if (req.compare(0, 4, "drop") == 0) std::_Exit(5);
      if (!read_exact(req.data() + 4, len - 4)) return 67;
    } else if (!read_exact(req.data(), len)) {
      return 67;
    }

    std::string word = req.substr(0, req.find(' '));
    std::string arg = req.find(' ') == std::string::npos ? "" : req.substr(req.find(' ') + 1);
    if (word == "echo") {
      answer(0, arg, "");
    } else if (word == "pid") {
      answer(0, std::to_string(::getpid()), "");
    } else if (word == "big") {
      std::string out(std::stoull(arg), '\0');
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
      answer(0, out, "");
    } else if (word == "fail") {
      answer(1, "", arg);
    } else if (word == "raw") {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < arg.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(arg.substr(i, 2), nullptr, 16)));
      }
      write_all(1, bytes.data(), bytes.size());
    } else if (word == "exit") {
      std::_Exit(std::atoi(arg.c_str()));
    } else if (word == "signal") {
      ::raise(SIGKILL);
    } else if (word == "say") {
      const std::string line = arg + "\n";
      write_all(2, line.data(), line.size());
      answer(0, "said", "");
    } else if (word == "chatter") {
      const std::uint64_t n = std::stoull(arg);
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::string line = "chatter line " + std::to_string(i) + "\n";
        write_all(2, line.data(), line.size());
      }
      answer(0, "chattered", "");
    } else if (word == "die") {
      const int sig = std::atoi(arg.c_str());
      const std::size_t space = arg.find(' ');
      const std::string text = space == std::string::npos ? "" : arg.substr(space + 1);
      write_all(2, text.data(), text.size());
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      std::_Exit(70);
    } else if (word == "memline") {
      memory_line(arg);
      std::abort();
    } else if (word == "memline-exit0") {
      memory_line("123");
      std::_Exit(0);
    } else if (word == "alloc") {
      std::size_t n = std::stoull(arg);
      void* p = std::malloc(n);
      if (p == nullptr) {
        memory_line(arg);
        std::abort();
      }
      std::memset(p, 1, n);
      answer(0, "allocated", "");
      std::free(p);
    } else if (word == "hang") {
      pid_t grandchild = ::fork();
      if (grandchild == 0) {
        for (;;) ::pause();
      }
      FILE* f = std::fopen(arg.c_str(), "w");
      if (f == nullptr) return 68;
      std::fprintf(f, "%d\n", static_cast<int>(grandchild));
      std::fclose(f);
      for (;;) ::pause();
    } else {
      answer(1, "", "unknown request");
    }
  }
}
