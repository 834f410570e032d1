// Feeds arbitrary bytes to the child's request loop, as a broken parent
// would, with a handler that echoes each request.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/file.h"
#include "capped_worker/child.h"
#include "capped_worker/os/unix.h"

// Runs `serve` once over two fresh anonymous files, so no state passes from one input to the next.
// The input must be rewound after writing, or `serve` would start at its end. The result is
// dropped: what counts is that the loop returns without crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = capped_worker::os::unix::anonymous_file("fuzz-in");
  auto out = capped_worker::os::unix::anonymous_file("fuzz-out");
  if (!in || !out) return 0;
  if (!kestrin::base::write_all(in->get(), {data, size})) return 0;
  ::lseek(in->get(), 0, SEEK_SET);
  (void)capped_worker::child::serve(in->get(), out->get(), 1u << 16,
                                    [](kestrin::base::ByteView request) {
                                      capped_worker::child::Answer a;
                                      a.output.assign(request.begin(), request.end());
                                      // The empty check must come before the index. Such a request
                                      // is also copied into the message, so arbitrary bytes of
                                      // arbitrary length reach the failure path.
                                      if (!request.empty() && request[0] == 'f') {
                                        a.status = capped_worker::protocol::Failed;
                                        a.message.assign(request.begin(), request.end());
                                      }
                                      return a;
                                    });
  return 0;
}
