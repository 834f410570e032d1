#include "base/writer.h"

#include "base/bytes.h"
#include "base/file.h"

namespace kestrin::base {

std::expected<void, IoError> FdWriter::write(std::string_view text) {
  return write_all(fd_, as_bytes(text));
}

}  // namespace kestrin::base
