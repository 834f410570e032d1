#pragma once
// The answering side of block transfer, one per request loop.
//
// Exchange (asker -> server):
//   get_manifest {p, h}     -> manifest {m}                   | missing {p}
//   get_groups {p, h}       -> groups {n}, group table         | missing {p}
//   get_group_blocks {g}    -> per index: group {g}, entries   (first 64 only)
//   get_blocks {idx}        -> per index: block {i, z}, bytes  (first 64 only)
//   bye                     ends a fetch session
// get_manifest and get_groups make p the current file; block and group
// requests refer to it. A refused path, a file that changed or cannot be
// read is answered with missing and drops the current file; block requests
// for a file dropped that way, still on their way, get one missing each.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/file.h"
#include "sync/blocks/manifest.h"
#include "sync/msg/msg.h"
#include "sync/transfer/frames.h"

namespace kestrin_sync::ondemand {

using transfer::Result;

// Indices answered per request; the rest are ignored.
inline constexpr std::size_t kMaxAnswered = 64;

using Permit = std::function<bool(std::string_view p, std::string_view h)>;
using OnSent = std::function<void(std::uint64_t)>;

class BlockServer {
 public:
  enum class State { NoFile, ByManifest, ByGroups };

  // Answers a block request (nothing handed back) or hands any other
  // message back unchanged. An error ends the caller's loop.
  Result<std::optional<service::Msg>> handle(net::Channel& channel,
                                             const std::filesystem::path& root,
                                             const std::filesystem::path& state_folder,
                                             const Permit& permit, const OnSent& on_sent,
                                             service::Msg message);
  State state() const;

 private:
  Result<void> announce(net::Channel& channel, const std::filesystem::path& root,
                        const std::filesystem::path& state_folder, const Permit& permit,
                        const std::string& p, const std::string& h, bool by_groups);
  void forget();

  std::optional<blocks::Manifest> manifest_;
  kestrin::base::UniqueFd file_;
  std::string path_;
  std::vector<blocks::GroupRange> ranges_;
  // The path of a file dropped after one of its blocks could not be served,
  // until the next file is announced. The asker may already have sent more
  // block requests for it; each is answered missing instead of ending the
  // loop.
  std::optional<std::string> dropped_;
  bool by_groups_ = false;
  // Blocks of the current file in a row that did not compress.
  std::uint64_t raw_run_ = 0;
};

// The request loop of a fetch session: until `bye` or the end of the link
// (both success); any message other than a block request is "unexpected
// request".
Result<void> serve_fetch(net::Channel& channel, const std::filesystem::path& root,
                         const std::filesystem::path& state_folder, const Permit& permit,
                         const OnSent& on_sent);

}  // namespace kestrin_sync::ondemand
