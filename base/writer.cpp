/*
 * Sends text to a descriptor, and builds each log line whole in memory so that it reaches its
 * Writer in one call.
 */
#include "base/writer.h"

#include "base/bytes.h"
#include "base/file.h"
#include "base/time.h"

namespace kestrin::base {

std::expected<void, IoError> FdWriter::write(std::string_view text) {
  return write_all(fd_, as_bytes(text));
}

void write_stamped(Writer& out, std::string_view message) {
  const std::int64_t secs = now_secs();
  std::string text = std::to_string(secs < 0 ? 0 : secs);
  text += ' ';
  text += message;
  text += '\n';
  (void)out.write(text);
}

}  // namespace kestrin::base
