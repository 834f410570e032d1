// kestrin-worker: holds vaults open for the watcher and answers its worker
// requests, one frame at a time on standard input and output, until the
// input closes. It is started by the capped runner as
// `kestrin-worker --capped-worker`.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/global_new.h"
#include "capped_worker/child.h"
#include "worker/serve.h"

namespace {

// Requests are small JSON texts; anything larger is no request of ours.
constexpr std::uint64_t kMaxRequest = 256ull << 20;

void say(const std::string& line) {
  const std::string text = "kestrin-worker: " + line + "\n";
  (void)!::write(2, text.data(), text.size());
}

}  // namespace

// Every failed allocation is announced on standard error with the line the
// capped runner recognises, so that a child that dies of it anywhere is
// reported as having hit its memory cap. The request loop answers the
// failures it catches itself.
void* kestrin::base::global_new::allocate(std::size_t size, std::size_t align) noexcept {
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (::posix_memalign(&p, align, size) != 0) {
    p = nullptr;
  }
  if (p != nullptr) return p;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
  return nullptr;
}

void kestrin::base::global_new::release(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--capped-worker") != 0) {
    say("runs only as the watcher's worker (--capped-worker)");
    return 2;
  }
  // A closed pipe is reported by the write that meets it.
  ::signal(SIGPIPE, SIG_IGN);
  // The worker runs under a cap on its address space. Left alone, malloc
  // makes up to eight arenas per processor as threads contend, each
  // reserving 64 MiB, which a busy worker on a large machine takes to its
  // cap with little memory in use; two arenas keep that bounded.
#ifdef __GLIBC__
  (void)::mallopt(M_ARENA_MAX, 2);
#endif

  using capped_worker::child::Answer;
  using capped_worker::child::End;
  kestrin_worker::serve::Server server;
  const End end =
      capped_worker::child::serve(0, 1, kMaxRequest, [&](kestrin::base::ByteView request) {
        const kestrin::base::SecretString text = server.answer(kestrin::base::as_text(request));
        Answer answer;
        answer.output.assign(text.data(), text.data() + text.size());
        return answer;
      });
  // Every vault is closed and its lock released before the process ends.
  server.close_all();
  switch (end) {
    case End::Closed:
      return 0;
    case End::TooLarge:
      say("a request exceeds the frame limit of " + std::to_string(kMaxRequest) + " bytes");
      return 3;
    case End::BadFrame:
      say("the input holds no request frame");
      return 3;
    case End::Io:
      say("the request pipes failed");
      return 4;
  }
  return 4;
}
