// Requests to the server console: any bytes are read as one request (or
// refused as malformed) and answered with one of its statuses, without a
// crash, a read out of bounds or a wait.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "view/setup.h"

namespace {

using namespace kestrin_view::setup;

std::shared_ptr<Setup> console() {
  static const std::shared_ptr<Setup> setup = [] {
    Options options;
    // No password file there: the console waits for its first setup.
    options.sync_data_folder = "/nonexistent/kestrin-console-fuzz";
    options.port = 47111;
    auto opened = Setup::open(options);
    if (!opened) std::abort();
    return *opened;
  }();
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Head and body limits together, well within a socket's buffer.
  if (size > kMaxHead + kMaxBody + 64) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
  if (::send(pair[0], data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(pair[0], SHUT_WR);
  auto request = read_request(pair[1]);
  ::close(pair[0]);
  ::close(pair[1]);
  if (!request) std::abort();  // the whole input was there: no read can fail
  if (!*request) return 0;
  if ((*request)->body.size() > kMaxBody) std::abort();
  const Answer a = console()->answer(**request);
  switch (a.status) {
    case 200:
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 409:
    case 429:
      break;
    default:
      std::abort();
  }
  // Nothing signs in here: no setup code is known and no password is saved.
  if (a.cookie && a.cookie->starts_with("kss=") && a.cookie->size() > 20) std::abort();
  return 0;
}
