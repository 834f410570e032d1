// Outside input of the ipc layer: recorded access states read from a file,
// store folders given on the command line, and frames from local peers.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/folder_access.h"
#include "ipc/ipc.h"
#include "ipc/service_client.h"
#include "ipc/unix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestrin_ipc::folder_access::parse_state(text);
  (void)kestrin_ipc::service_client::validate_under(text);
  if (size <= 65536) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    kestrin::base::UniqueFd a(pair[0]), b(pair[1]);
    if (kestrin_ipc::unix::send_all(a.get(), {data, size}, std::nullopt)) {
      ::shutdown(a.get(), SHUT_WR);
      (void)kestrin_ipc::read_frame(b.get());
    }
  }
  return 0;
}
