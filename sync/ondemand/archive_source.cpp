/*
 * Adapts a remote file to the archive readers' interface: a seek only moves the position, and an
 * exact read repeats short reads until the buffer is full.
 */
#include "sync/ondemand/archive_source.h"

namespace kestrin_sync::ondemand {

using kestrin::base::IoError;
using kestrin::base::IoKind;

archive::Result<void> RemoteSource::seek(std::uint64_t position) {
  file_.seek(position);
  return {};
}

archive::Result<void> RemoteSource::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = file_.read(out.subspan(got));
    if (!n) return std::unexpected(n.error());
    // The span passed is not empty inside the loop, so zero means the end.
    if (*n == 0) {
      return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    got += *n;
  }
  return {};
}

}  // namespace kestrin_sync::ondemand
