#include "sync/transfer/server.h"

#include "base/pool.h"

#include "sync/blocks/cache.h"
#include "sync/blocks/paths.h"
#include "sync/msg/wire.h"

namespace kestrin_sync::ondemand {

using kestrin::base::IoError;
using kestrin::base::IoKind;
using service::Msg;

namespace {

// Blocks read ahead by one job of the work pool, and the threads it takes.
constexpr std::size_t kReadAhead = 8;
constexpr unsigned kReadThreads = 4;

std::unexpected<IoError> refuse(const char* text) {
  return std::unexpected(IoError::custom(IoKind::InvalidData, text));
}
}  // namespace

void BlockServer::forget() {
  manifest_.reset();
  file_.reset();
  path_.clear();
  dropped_.reset();
}

BlockServer::State BlockServer::state() const {
  if (!manifest_) return State::NoFile;
  return by_groups_ ? State::ByGroups : State::ByManifest;
}

Result<void> BlockServer::announce(net::Channel& channel, const std::filesystem::path& root,
                                   const std::filesystem::path& state_folder, const Permit& permit,
                                   const std::string& p, const std::string& h, bool by_groups) {
  forget();
  ranges_.clear();
  auto missing = [&] { return service::send(channel, Msg::Missing{p}); };
  if (!folder::safe_rel(p) || !permit || !permit(p, h)) return missing();
  // The file is opened from the folder's root without following a link in
  // any component; its manifest comes from that same open file, so what is
  // described and what is served are one file.
  auto fd = folder::open_regular(root, p);
  if (!fd) return missing();
  auto m = blocks::manifest_cached_fd(state_folder / "manifests", fd->get(), h);
  if (!m) return missing();
  std::vector<blocks::GroupRange> ranges;
  if (by_groups) {
    auto g = blocks::groups(*m);
    if (!g) return missing();
    ranges = std::move(*g);
    if (auto r = service::send(channel, Msg::Groups{static_cast<std::uint32_t>(ranges.size())});
        !r) {
      return r;
    }
    if (auto r = transfer::send_raw(channel, blocks::encode_groups(ranges)); !r) return r;
  } else if (auto r = service::send(channel, Msg::Manifest{*m}); !r) {
    return r;
  }
  manifest_ = std::move(*m);
  file_ = std::move(*fd);
  path_ = p;
  ranges_ = std::move(ranges);
  by_groups_ = by_groups;
  raw_run_ = 0;
  return {};
}

Result<std::optional<Msg>> BlockServer::handle(net::Channel& channel,
                                               const std::filesystem::path& root,
                                               const std::filesystem::path& state_folder,
                                               const Permit& permit, const OnSent& on_sent,
                                               Msg message) {
  if (auto* gm = message.get_if<Msg::GetManifest>()) {
    if (auto r = announce(channel, root, state_folder, permit, gm->p, gm->h, false); !r) {
      return std::unexpected(r.error());
    }
    return std::nullopt;
  }
  if (auto* gg = message.get_if<Msg::GetGroups>()) {
    if (auto r = announce(channel, root, state_folder, permit, gg->p, gg->h, true); !r) {
      return std::unexpected(r.error());
    }
    return std::nullopt;
  }
  if (auto* gb = message.get_if<Msg::GetGroupBlocks>()) {
    if (!manifest_) return refuse("groups before a block list");
    const std::size_t n = std::min(gb->g.size(), kMaxAnswered);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t g = gb->g[k];
      if (g >= ranges_.size()) return refuse("no such group");
      auto list = blocks::group_entries(*manifest_, ranges_[g].first, ranges_[g].end);
      if (!list) return std::unexpected(list.error());
      if (auto r = service::send(channel, Msg::Group{g}); !r) return std::unexpected(r.error());
      if (auto r = transfer::send_raw(channel, *list); !r) return std::unexpected(r.error());
      if (on_sent) on_sent(list->size());
    }
    return std::nullopt;
  }
  if (auto* gb = message.get_if<Msg::GetBlocks>()) {
    if (!manifest_) {
      if (!dropped_) return refuse("blocks before a manifest");
      // Asked before the asker saw the missing that dropped the file.
      if (gb->idx.empty()) return std::nullopt;
      if (auto r = service::send(channel, Msg::Missing{*dropped_}); !r) {
        return std::unexpected(r.error());
      }
      return std::nullopt;
    }
    const std::size_t n = std::min(gb->idx.size(), kMaxAnswered);
    // The blocks are read and checked on the work pool, a few at a time and
    // in order, while the ones before them are encoded and sent: reading
    // and hashing never hold up the link. What is sent, and when a request
    // stops, is as if each block were read just before it goes.
    std::vector<Result<blocks::Bytes>> read(n);
    const std::vector<blocks::Block>& list = manifest_->b;
    const int fd = file_.get();
    const std::vector<std::uint32_t>& idx = gb->idx;
    auto& pool = kestrin::base::WorkPool::shared();
    std::vector<kestrin::base::WorkPool::Handle> jobs;
    struct Wait {
      std::vector<kestrin::base::WorkPool::Handle>& jobs;
      void all() {
        for (auto& j : jobs) {
          if (j) kestrin::base::WorkPool::shared().wait(j);
          j.reset();
        }
      }
      ~Wait() { all(); }
    } wait{jobs};
    for (std::size_t first = 0; first < n; first += kReadAhead) {
      const std::size_t count = std::min(kReadAhead, n - first);
      jobs.push_back(
          pool.start(count, kReadThreads, [&read, &list, &idx, fd, first](std::size_t k) {
            const std::uint32_t i = idx[first + k];
            if (i < list.size()) read[first + k] = blocks::read_block(fd, list[i]);
          }));
    }
    // The answers of each read-ahead job go out together: their frames
    // are sealed side by side and written with one call.
    struct Answer {
      std::string head;  // the block message's text
      blocks::Encoded enc;
    };
    std::vector<Answer> answers;
    answers.reserve(kReadAhead);
    // Each answer is written by itself and told to `on_sent` before the
    // next one goes.
    std::vector<net::Channel::Frame> frames;
    std::vector<std::size_t> ends;
    auto flush = [&]() -> Result<void> {
      if (answers.empty()) return {};
      frames.clear();
      ends.clear();
      for (const Answer& a : answers) {
        frames.push_back({net::kFrameMessage, kestrin::base::as_bytes(a.head)});
        transfer::raw_frames(a.enc.bytes, frames);
        ends.push_back(frames.size());
      }
      auto r = channel.send_frames(frames, ends, [&](std::size_t g) {
        if (on_sent) on_sent(answers[g].enc.bytes.size());
      });
      if (!r) return r;
      answers.clear();
      return {};
    };
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t i = idx[k];
      if (i >= list.size()) {
        if (auto r = flush(); !r) return std::unexpected(r.error());
        return refuse("no such block");
      }
      if (auto& job = jobs[k / kReadAhead]; job) {
        if (auto r = flush(); !r) return std::unexpected(r.error());
        pool.wait(job);
        job.reset();
      }
      Result<blocks::Bytes>& bytes = read[k];
      if (!bytes) {
        if (auto r = flush(); !r) return std::unexpected(r.error());
        wait.all();
        std::string p = path_;
        forget();
        dropped_ = p;
        if (auto r = service::send(channel, Msg::Missing{std::move(p)}); !r) {
          return std::unexpected(r.error());
        }
        return std::nullopt;
      }
      // Once 8 blocks in a row of a file did not compress (media, archives,
      // encrypted data), only every 16th is tried, so that a stretch that
      // compresses is still noticed; the others go as they are.
      const bool attempt = raw_run_ < 8 || raw_run_ % 16 == 0;
      blocks::Encoded enc =
          attempt ? blocks::encode(*bytes) : blocks::Encoded{false, std::move(*bytes)};
      raw_run_ = enc.z ? 0 : raw_run_ + 1;
      blocks::Bytes().swap(*bytes);
      std::string head = Msg{Msg::Block{i, enc.z}}.to_json();
      if (head.size() > net::kPieceSize) return refuse("block message too long");
      answers.push_back(Answer{std::move(head), std::move(enc)});
    }
    if (auto r = flush(); !r) return std::unexpected(r.error());
    return std::nullopt;
  }
  return std::optional<Msg>(std::move(message));
}

Result<void> serve_fetch(net::Channel& channel, const std::filesystem::path& root,
                         const std::filesystem::path& state_folder, const Permit& permit,
                         const OnSent& on_sent) {
  BlockServer server;
  while (true) {
    auto msg = service::recv(channel);
    if (!msg) {
      if (msg.error().kind == IoKind::UnexpectedEof) return {};
      return std::unexpected(msg.error());
    }
    if (msg->holds<Msg::Bye>()) return {};
    auto r = server.handle(channel, root, state_folder, permit, on_sent, std::move(*msg));
    if (!r) return std::unexpected(r.error());
    if (*r) return refuse("unexpected request");
  }
}

}  // namespace kestrin_sync::ondemand
