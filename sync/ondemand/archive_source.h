#pragma once
// An online-only file as the archive readers' byte source: exact reads at a
// position, each filled by as many remote reads as it takes, so that only
// the blocks under what the reader touches are fetched.

#include <cstdint>
#include <span>

#include "sync/archive/archive.h"
#include "sync/ondemand/remote_file.h"

namespace kestrin_sync::ondemand {

class RemoteSource final : public archive::Source {
 public:
  // The swarm is borrowed and must outlive the source.
  explicit RemoteSource(Swarm& swarm) : file_(swarm) {}

  std::uint64_t length() const override { return file_.size(); }
  archive::Result<void> seek(std::uint64_t position) override;
  // Fewer bytes than asked for before the end of the file is an error of
  // kind UnexpectedEof; a fetch error passes through.
  archive::Result<void> read_exact(std::span<std::uint8_t> out) override;

 private:
  RemoteFile file_;
};

}  // namespace kestrin_sync::ondemand
