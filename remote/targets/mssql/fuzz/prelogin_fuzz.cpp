// A server's PRELOGIN answer: its packets collected into one message, then
// the ENCRYPTION option read from it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "remote/targets/mssql/client.h"
#include "remote/targets/mssql/tds.h"

namespace {

class Memory : public kestrin_remote::mssql::Transport {
 public:
  Memory(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool read_exact(std::uint8_t* out, std::size_t n) override {
    // at_ never exceeds size_, so this subtraction cannot wrap, as at_ + n could. A short
    // remainder fails the read whole and consumes nothing.
    if (n > size_ - at_) return false;
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    return true;
  }
  bool write_all(const std::uint8_t*, std::size_t) override { return true; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin_remote::mssql;
  (void)encryption(std::span<const std::uint8_t>(data, size));
  // The input goes through read_message too, so the option reader sees both bare bytes and
  // payloads taken out of packets.
  Memory in(data, size);
  auto message = read_message(in, kMaxPreloginMessage);
  if (message) {
    // read_message must give none above its limit; a trap makes a breach visible as a crash.
    if (message->size() > kMaxPreloginMessage) __builtin_trap();
    (void)encryption(*message);
  }
  return 0;
}
