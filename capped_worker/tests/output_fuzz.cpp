// Feeds arbitrary bytes to the response reader, as a misbehaving child would.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/file.h"
#include "capped_worker/os/unix.h"
#include "capped_worker/output.h"

// Plays the input to `receive` from a rewound anonymous file and, when a successful response comes
// out, also collects its bytes; errors are normal results here, and only a crash or hang counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = capped_worker::os::unix::anonymous_file("fuzz");
  if (!f) return 0;
  if (!kestrin::base::write_all(f->get(), {data, size})) return 0;
  ::lseek(f->get(), 0, SEEK_SET);
  auto r = capped_worker::output::receive(f->get());
  if (r) {
    if (auto* out = std::get_if<capped_worker::output::Output>(&*r)) {
      (void)std::move(*out).into_bytes();
    }
  }
  return 0;
}
