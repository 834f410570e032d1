#include "sync/transfer/whole.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <deque>

#include "codec/detail.h"
#include "sync/msg/wire.h"

namespace kestrin_sync::transfer {

namespace {

namespace cd = kestrin_codec::detail;

constexpr std::size_t kWorkBuffer = std::size_t{1} << 20;
constexpr std::size_t kSample = 131072;
constexpr std::uint64_t kQuietBytes = std::uint64_t{4} << 20;

std::unexpected<IoError> data_error(const char* text) {
  return std::unexpected(IoError::custom(IoKind::InvalidData, text));
}

std::unexpected<IoError> larger() { return data_error("the file is larger than announced"); }

int level_for(const SendTally& tally) {
  if (tally.bytes < kQuietBytes || tally.busy.count() == 0) return 3;
  const double rate =
      static_cast<double>(tally.bytes) / std::chrono::duration<double>(tally.busy).count();
  if (rate >= 50e6) return 1;
  if (rate >= 4e6) return 3;
  return 6;
}

// Working memory of one thread's sends and receives, kept from file to file:
// a round sends and receives thousands of small files, and a fresh zstd
// context and a zero-filled megabyte each would cost more than the file.
struct Scratch {
  cd::Buffer in;
  cd::Buffer out;
  cd::CCtxPtr cctx;
  cd::DCtxPtr dctx;
  cd::Buffer room;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The work buffer for a body of about `size` bytes: large enough to find
// its end in one read when it is smaller than the buffer.
std::size_t work_size(std::uint64_t size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, kWorkBuffer));
}

Result<void> send_body(net::Channel& channel, int fd, std::uint64_t size, bool compress, int level,
                       FrameWriter& writer) {
  Scratch& sc = scratch();
  cd::Buffer& in = sc.in;
  in.resize(std::max(in.size(), work_size(size)));
  const std::size_t want = work_size(size);
  cd::CCtxPtr& ctx = sc.cctx;
  cd::Buffer& out = sc.out;
  if (compress) {
    if (!ctx) ctx.reset(ZSTD_createCCtx());
    if (!ctx || ZSTD_isError(ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level))) {
      return std::unexpected(IoError::custom(IoKind::Other, "zstd encoder failed"));
    }
    if (out.size() < 32768) out.resize(32768);
  }
  auto push = [&](ZSTD_inBuffer& src, ZSTD_EndDirective mode) -> Result<void> {
    while (true) {
      ZSTD_outBuffer dst{out.data(), out.size(), 0};
      const std::size_t left = ZSTD_compressStream2(ctx.get(), &dst, &src, mode);
      if (ZSTD_isError(left)) {
        return std::unexpected(IoError::custom(IoKind::Other, ZSTD_getErrorName(left)));
      }
      if (auto r = writer.write_all(ByteView(out.data(), dst.pos)); !r) return r;
      if (mode == ZSTD_e_end ? left == 0 : src.pos == src.size) return {};
    }
  };
  bool ended = false;
  while (true) {
    auto n = kestrin::base::read_full(fd, std::span(in.data(), want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (compress) {
      // A body read whole in its first read is ended at once: zstd then
      // knows its size and sizes its tables to it.
      ZSTD_inBuffer src{in.data(), *n, 0};
      const bool last = *n < want;
      if (auto r = push(src, last ? ZSTD_e_end : ZSTD_e_continue); !r) return r;
      if (last) {
        ended = true;
        break;
      }
    } else if (auto r = writer.write_all(ByteView(in.data(), *n)); !r) {
      return r;
    }
  }
  if (compress && !ended) {
    ZSTD_inBuffer src{nullptr, 0, 0};
    if (auto r = push(src, ZSTD_e_end); !r) return r;
  }
  (void)channel;
  return {};
}

// Compressed input beyond what any encoder makes of `size` bytes (one
// frame's worst case and room for a few frame headers) is refused, so a
// stream of empty or skippable frames cannot run on for ever.
std::uint64_t compressed_limit(std::uint64_t size) {
  return ZSTD_compressBound(static_cast<std::size_t>(std::min<std::uint64_t>(size, SIZE_MAX / 2))) +
         65536;
}

// Reads the rest of a body and drops it, no more than `limit` bytes in all.
Result<std::uint64_t> drop_rest(FrameReader& reader, std::uint64_t limit) {
  Scratch& sc = scratch();
  cd::Buffer& in = sc.in;
  if (in.size() < kDataPiece) in.resize(kDataPiece);
  while (true) {
    auto n = reader.read(in);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return reader.received();
    if (reader.received() > limit) return larger();
  }
}

Result<Body> receive_compressed(FrameReader& reader, Incoming& incoming, std::uint64_t size) {
  Scratch& sc = scratch();
  cd::DCtxPtr& ctx = sc.dctx;
  if (!ctx) ctx.reset(ZSTD_createDCtx());
  if (!ctx || ZSTD_isError(ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters))) {
    return std::unexpected(IoError::custom(IoKind::Other, "zstd decoder failed"));
  }
  // The window a sender may use is bounded like the content it stands for.
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, 27);
  const std::uint64_t in_limit = compressed_limit(size);
  cd::Buffer& in = sc.in;
  if (in.size() < kDataPiece) in.resize(kDataPiece);
  cd::Buffer& out = sc.out;
  out.resize(std::max<std::size_t>(work_size(size), 65536));
  std::uint64_t total = 0;
  std::size_t frame_left = 0;  // ZSTD_decompressStream's hint: 0 at a frame's end
  bool any = false;
  while (true) {
    auto n = reader.read(in);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (reader.received() > in_limit) return larger();
    any = true;
    ZSTD_inBuffer src{in.data(), *n, 0};
    // Until this input is taken and the decoder holds back no output.
    while (true) {
      ZSTD_outBuffer dst{out.data(), out.size(), 0};
      frame_left = ZSTD_decompressStream(ctx.get(), &dst, &src);
      if (ZSTD_isError(frame_left)) {
        return std::unexpected(IoError::custom(IoKind::InvalidData, ZSTD_getErrorName(frame_left)));
      }
      if (dst.pos > 0) {
        total += dst.pos;
        if (total > size) return larger();
        if (auto r = incoming.write(ByteView(out.data(), dst.pos)); !r) {
          auto received = drop_rest(reader, in_limit);
          if (!received) return std::unexpected(received.error());
          return Body{*received, r.error()};
        }
      }
      if (src.pos == src.size && dst.pos < dst.size) break;
    }
  }
  if (!any || frame_left != 0) {
    return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "incomplete frame"));
  }
  return Body{reader.received(), std::nullopt};
}

}  // namespace

bool compressed_type(std::string_view name) {
  static constexpr std::array<std::string_view, 36> kTypes{
      "jpg", "jpeg", "png",  "gif", "webp", "heic", "heif", "avif", "jxl",  "mp4", "m4v", "mov",
      "mkv", "avi",  "webm", "mp3", "m4a",  "aac",  "ogg",  "opus", "flac", "zip", "7z",  "rar",
      "gz",  "tgz",  "bz2",  "xz",  "zst",  "lz4",  "docx", "xlsx", "pptx", "jar", "apk", "epub"};
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == name.npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == last.npos) return false;
  const std::string_view ext = last.substr(dot + 1);
  for (std::string_view t : kTypes) {
    if (t.size() == ext.size() && std::equal(t.begin(), t.end(), ext.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      return true;
    }
  }
  return false;
}

Result<bool> worth_compressing(std::string_view name, int fd, std::uint64_t size) {
  if (size < 512 || compressed_type(name)) return false;
  Scratch& sc = scratch();
  cd::Buffer& sample = sc.in;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kSample));
  if (sample.size() < want) sample.resize(want);
  auto n = kestrin::base::read_full(fd, std::span(sample.data(), want));
  if (!n) return std::unexpected(n.error());
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(IoError::last());
  if (*n == 0) return false;
  auto len = cd::compress(sc.cctx, sc.room, ByteView(sample.data(), *n), 1, nullptr);
  if (!len || !*len) return false;
  return **len * 100 < *n * 97;
}

Result<std::uint64_t> send_file(net::Channel& channel, const folder::Entry& entry, int fd, bool z,
                                SendTally& tally) {
  const auto start = std::chrono::steady_clock::now();
  bool compress = false;
  if (z) {
    auto w = worth_compressing(entry.p, fd, entry.s);
    if (!w) return std::unexpected(w.error());
    compress = *w;
  }
  if (auto r = service::send(channel, service::Msg::File{entry, compress}); !r) {
    return std::unexpected(r.error());
  }
  FrameWriter writer(channel);
  if (auto r = send_body(channel, fd, entry.s, compress, level_for(tally), writer); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = writer.flush(); !r) return std::unexpected(r.error());
  if (auto r = writer.end(); !r) return std::unexpected(r.error());
  tally.bytes += writer.written();
  tally.busy += std::chrono::steady_clock::now() - start;
  return writer.written();
}

Result<Body> receive_body(net::Channel& channel, Incoming& incoming, bool z, std::uint64_t size) {
  if (z) {
    FrameReader reader(channel);
    return receive_compressed(reader, incoming, size);
  }
  // Each frame is opened into a buffer that then goes to the landing file
  // as it is, its kind byte skipped: no copy on the receiving thread. The
  // frames are read as FrameReader reads them.
  Body body;
  Bytes frame;
  while (true) {
    // A buffer the landing file took over leaves this one empty.
    if (frame.capacity() == 0 && !body.unwritten) frame = incoming.spare();
    if (auto r = channel.recv(frame); !r) return std::unexpected(r.error());
    if (frame.empty()) return data_error("unexpected frame");
    if (frame[0] == net::kFrameFileEnd) return body;
    if (frame[0] != net::kFrameData) return data_error("unexpected frame");
    body.received += frame.size() - 1;
    if (body.received > size) return larger();
    // Once a write failed, the rest of the body is only read.
    if (body.unwritten) continue;
    if (auto r = incoming.write(std::move(frame), 1); !r) body.unwritten = r.error();
  }
}

Result<std::uint64_t> skip_body(net::Channel& channel, bool z, std::uint64_t size) {
  FrameReader reader(channel);
  return drop_rest(reader, z ? compressed_limit(size) : size);
}

Result<void> fetch_whole(net::Channel& channel, const std::filesystem::path& root,
                         const std::vector<Want>& wants, std::string_view conflict_label,
                         Stats& stats, const OnBytes& on_bytes, const OnLanded& on_landed,
                         const OnUnlanded& on_unlanded, PlaceNotes* notes) {
  std::deque<const Want*> queue;
  std::size_t next = 0;
  // Without a taker for files that could not land, the first such error
  // is the result once everything else has landed.
  std::optional<IoError> unlanded_error;
  auto unlanded = [&](const Want& w, const IoError& e) {
    if (on_unlanded) {
      on_unlanded(w, e);
    } else if (!unlanded_error) {
      unlanded_error = e;
    }
  };
  // Bodies received and checked, landed a batch at a time.
  LandingBatch batch;
  std::vector<std::pair<const Want*, folder::Entry>> held;
  auto land = [&]() -> Result<void> {
    auto r = batch.land(
        conflict_label,
        [&](std::size_t tag, const std::string& landed) {
          stats.whole += 1;
          if (on_landed) on_landed(*held[tag].first, landed, held[tag].second);
        },
        [&](std::size_t tag, const IoError& e) { unlanded(*held[tag].first, e); });
    held.clear();
    return r;
  };
  // The link or the sender failed: what arrived whole and checked still
  // lands, and the error is the result.
  auto failed = [&](const IoError& e) -> Result<void> {
    if (!batch.empty()) (void)land();
    return std::unexpected(e);
  };
  while (true) {
    while (queue.size() < kGetsInFlight && next < wants.size()) {
      const Want& w = wants[next++];
      if (auto r = service::send(channel, service::Msg::Get{w.entry.p, true}); !r) {
        return failed(r.error());
      }
      queue.push_back(&w);
    }
    if (queue.empty()) {
      if (!batch.empty()) {
        if (auto r = land(); !r) return r;
      }
      if (unlanded_error) return std::unexpected(*unlanded_error);
      return {};
    }
    const Want& want = *queue.front();
    queue.pop_front();
    auto msg = service::recv(channel);
    if (!msg) return failed(msg.error());
    if (msg->holds<service::Msg::Missing>()) continue;
    const auto* file = msg->get_if<service::Msg::File>();
    if (file == nullptr || file->e.p != want.entry.p) {
      return failed(IoError::custom(IoKind::InvalidData, "unexpected answer"));
    }
    auto incoming = Incoming::start(root, want.path);
    if (!incoming) {
      // Nowhere to put it: the body is read and dropped.
      auto n = skip_body(channel, file->z, file->e.s);
      if (!n) return failed(n.error());
      if (on_bytes) on_bytes(*n);
      stats.wire += *n;
      unlanded(want, incoming.error());
      continue;
    }
    incoming->note_to(notes);
    auto body = receive_body(channel, *incoming, file->z, file->e.s);
    if (!body) return failed(body.error());
    if (on_bytes) on_bytes(body->received);
    stats.wire += body->received;
    if (body->unwritten) {
      unlanded(want, *body->unwritten);
      continue;
    }
    folder::Entry landing{want.path, file->e.h, file->e.s, file->e.m};
    if (auto r = incoming->seal(landing); !r) {
      unlanded(want, r.error());
      continue;
    }
    batch.add(std::move(*incoming), std::move(landing), want.local_hash, held.size());
    held.emplace_back(&want, file->e);
    if (batch.full()) {
      if (auto r = land(); !r) return r;
    }
  }
}

}  // namespace kestrin_sync::transfer
