// Decoding a container straight into a staging file. Frame headers are read
// and checked in order exactly as by decode_body; the frames themselves are
// decompressed on a few threads and each is written at its own place in the
// file, while the calling thread hashes the content in order. The file is
// the decoder's staging area, so nothing is copied once the hash matches.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/blake3_parallel.h"
#include "codec/detail.h"

namespace kestrin_codec {

using kestrin::base::Reader;
using namespace detail;

namespace {

// Content below this size is decoded on the calling thread alone.
constexpr std::uint64_t kThreadedFrom = 8ull << 20;
constexpr unsigned kMaxWorkers = 8;
// Decoded bytes held in memory at once, beyond the one frame always allowed.
constexpr std::uint64_t kInFlightBytes = 256ull << 20;
// Base bytes read and hashed per step.
constexpr std::size_t kBasePiece = 8u << 20;

// One frame on its way to the file.
struct Job {
  std::uint8_t type = kFrameStored;
  std::uint32_t raw_len = 0;
  ByteView stored;
  std::uint64_t offset = 0;
  Buffer content;  // the decoded bytes of a zstd frame
  std::optional<CodecError> error;
  bool done = false;

  ByteView bytes() const { return type == kFrameZstd ? ByteView(content) : stored; }
};

// What every frame of one container is decoded with.
struct FrameContext {
  int file = -1;
  ByteView prefix;
  std::uint32_t window_log = 0;
  // Writes to one file take turns here: the file system lets one writer in
  // at a time anyway, and waiting here sleeps where its own lock would spin.
  std::mutex* writing = nullptr;
};

void run(Job& job, const FrameContext& ctx, DCtxPtr& dctx) {
  try {
    if (job.type == kFrameZstd) {
      // A frame never needs a larger window than its own content and the
      // prefix span, which is what the encoder gives it.
      auto needed = frame_window_log(job.raw_len, ctx.prefix.size());
      if (!needed) {
        job.error = needed.error();
        return;
      }
      auto r = decompress(dctx, job.content, job.stored, job.raw_len, ctx.prefix,
                          std::min(ctx.window_log, *needed));
      if (!r) {
        job.error = r.error();
        return;
      }
    }
    std::lock_guard turn(*ctx.writing);
    if (auto w = kestrin::base::pwrite_all(ctx.file, job.bytes(), job.offset); !w) {
      job.error = CodecError::io(w.error());
      return;
    }
    // The caller syncs the file once it is complete; starting the writeback
    // of each frame now lets the disk work while later frames are decoded.
    // Only a hint: a system that refuses it loses nothing.
    (void)::sync_file_range(ctx.file, static_cast<off_t>(job.offset), static_cast<off_t>(job.raw_len),
                            SYNC_FILE_RANGE_WRITE);
  } catch (const std::bad_alloc&) {
    job.error = CodecError::limit("buffer allocation");
  }
}

// Threads that run jobs in any order; the owner waits for each job in turn.
class Workers {
 public:
  Workers(const FrameContext& ctx, unsigned count) : ctx_(ctx) {
    for (unsigned i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or none: the owner then runs jobs itself
      }
    }
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void submit(Job& job) {
    if (threads_.empty()) {
      run(job, ctx_, own_);
      job.done = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&job);
    }
    work_.notify_one();
  }

  void wait(Job& job) {
    if (threads_.empty()) return;
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return job.done; });
  }

 private:
  void loop() {
    DCtxPtr dctx;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      run(*job, ctx_, dctx);
      {
        std::lock_guard lock(mutex_);
        job->done = true;
      }
      finished_.notify_all();
    }
  }

  FrameContext ctx_;
  DCtxPtr own_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Job*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

unsigned worker_count(std::uint64_t raw_size) {
  if (raw_size < kThreadedFrom) return 0;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxWorkers);
}

// Reads the next frame header and takes its stored bytes, with the checks
// and texts of decode_body.
Result<Job> next_frame(Reader& in, const Header& header, std::uint32_t frame_limit,
                       std::uint64_t& produced, std::uint64_t& consumed) {
  ByteView frame;
  if (!in.take(kFrameHeaderLen, frame)) return std::unexpected(CodecError::corrupt("truncated input"));
  Job job;
  job.type = frame[0];
  job.raw_len = kestrin::base::load_le32(frame.data() + 1);
  const std::uint32_t stored_len = kestrin::base::load_le32(frame.data() + 5);
  if (job.raw_len == 0 || stored_len == 0) return std::unexpected(CodecError::invalid("zero-length frame"));
  if (job.raw_len > frame_limit || stored_len > frame_limit) {
    return std::unexpected(CodecError::limit("frame length"));
  }
  job.offset = produced;
  auto total = add_size(produced, job.raw_len);
  if (!total) return std::unexpected(total.error());
  produced = *total;
  if (produced > header.raw_size) {
    return std::unexpected(CodecError::corrupt("frames exceed declared raw size"));
  }
  switch (job.type) {
    case kFrameStored:
      if (stored_len != job.raw_len) return std::unexpected(CodecError::invalid("stored length mismatch"));
      break;
    case kFrameZstd:
      if (stored_len >= job.raw_len) {
        return std::unexpected(CodecError::invalid("noncanonical expanded zstd frame"));
      }
      break;
    case 2:
      return std::unexpected(CodecError::unsupported("codec params carrier reserved for a future codec"));
    default:
      return std::unexpected(CodecError::unsupported("frame type"));
  }
  auto used = add_size(consumed, std::uint64_t{stored_len} + kFrameHeaderLen);
  if (!used) return std::unexpected(used.error());
  consumed = *used;
  if (!in.take(stored_len, job.stored)) return std::unexpected(CodecError::corrupt("truncated input"));
  return job;
}

Result<CodecSummary> decode_body_to_file(Reader& in, int file, const Header& header, ByteView prefix,
                                         std::uint32_t frame_limit, std::uint32_t window_log) {
  kestrin::base::Blake3Parallel hasher(kestrin::base::blake3_threads_for(header.raw_size));
  std::uint64_t produced = 0;
  std::uint64_t consumed = header.length();
  // A refusal met while reading frame headers; it is reported once every
  // frame before it has been decoded, as a decoder working frame by frame
  // would meet it.
  std::optional<CodecError> refusal;
  std::optional<Job> ahead;
  std::deque<std::unique_ptr<Job>> window;
  std::vector<Buffer> spare;
  std::uint64_t held = 0;
  const unsigned count = worker_count(header.raw_size);
  const std::size_t max_window = count == 0 ? 1 : 4 * std::size_t{count};
  std::mutex writing;
  Workers workers(FrameContext{file, prefix, window_log, &writing}, count);

  auto weight = [](const Job& j) -> std::uint64_t { return j.type == kFrameZstd ? j.raw_len : 0; };
  for (;;) {
    while (!refusal && window.size() < max_window) {
      if (!ahead) {
        if (produced == header.raw_size) {
          if (in.remaining() != 0) refusal = CodecError::corrupt("trailing data");
          break;
        }
        auto job = next_frame(in, header, frame_limit, produced, consumed);
        if (!job) {
          refusal = job.error();
          break;
        }
        ahead.emplace(std::move(*job));
      }
      if (!window.empty() && held + weight(*ahead) > kInFlightBytes) break;
      auto job = std::make_unique<Job>(std::move(*ahead));
      ahead.reset();
      if (job->type == kFrameZstd && !spare.empty()) {
        job->content = std::move(spare.back());
        spare.pop_back();
      }
      held += weight(*job);
      workers.submit(*job);
      window.push_back(std::move(job));
    }
    if (window.empty()) break;
    Job& front = *window.front();
    workers.wait(front);
    if (front.error) return std::unexpected(*front.error);
    hasher.update(front.bytes());
    held -= weight(front);
    if (front.type == kFrameZstd) spare.push_back(std::move(front.content));
    window.pop_front();
  }
  if (refusal) return std::unexpected(*refusal);
  if (hasher.finalize() != header.content_hash) {
    return std::unexpected(CodecError::corrupt("original BLAKE3 mismatch"));
  }
  return CodecSummary{header.content_hash, header.raw_size, consumed, header.codec_id, kCodecVersion};
}

// A base read for decoding: its retained tail (not zero-filled first) and
// the hash of all of it, with the checks and texts of prepare_base.
struct BaseTail {
  Buffer tail;
  kestrin::base::Hash32 hash;
};

Result<BaseTail> read_base(UniqueFd base_file, std::uint64_t max_size) {
  const int fd = base_file.get();
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::unexpected(CodecError::io(IoError::last()));
  const auto size = static_cast<std::uint64_t>(end);
  if (size > max_size) return std::unexpected(CodecError::limit("base size"));
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(CodecError::io(IoError::last()));

  const std::uint64_t keep = std::min(size, kMaxPrefix);
  BaseTail base;
  if (auto g = grow(base.tail, keep); !g) return std::unexpected(g.error());
  kestrin::base::Blake3Parallel hasher(kestrin::base::blake3_threads_for(size));
  Buffer scratch;
  if (size > keep) {
    if (auto g = grow(scratch, kBasePiece); !g) return std::unexpected(g.error());
  }
  for (std::uint64_t left = size - keep; left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBasePiece));
    auto n = fill(fd, std::span<std::uint8_t>(scratch.data(), piece));
    if (!n) return std::unexpected(n.error());
    if (*n != piece) return std::unexpected(CodecError::corrupt("truncated input"));
    hasher.update(ByteView(scratch.data(), piece));
    left -= piece;
  }
  for (std::size_t at = 0; at < base.tail.size();) {
    const std::size_t piece = std::min(base.tail.size() - at, kBasePiece);
    auto n = fill(fd, std::span<std::uint8_t>(base.tail.data() + at, piece));
    if (!n) return std::unexpected(n.error());
    if (*n != piece) return std::unexpected(CodecError::corrupt("truncated input"));
    hasher.update(ByteView(base.tail.data() + at, piece));
    at += piece;
  }
  std::uint8_t extra = 0;
  auto more = read_retry(fd, std::span<std::uint8_t>(&extra, 1));
  if (!more) return std::unexpected(more.error());
  if (*more != 0) return std::unexpected(CodecError::corrupt("trailing data"));
  base.hash = hasher.finalize();
  return base;
}

Result<CodecSummary> decode_full_to_file(ByteView container, int file, const Limits& limits) {
  if (auto v = limits.validate(); !v) return std::unexpected(v.error());
  Reader in(container);
  auto header = Header::read(in, limits);
  if (!header) return std::unexpected(header.error());
  if (header->kind == kKindDelta) return std::unexpected(CodecError::invalid("delta requires decode_delta"));
  return decode_body_to_file(in, file, *header, {}, limits.frame_limit, limits.window_log);
}

Result<CodecSummary> decode_delta_to_file(UniqueFd base_file, ByteView container, int file,
                                          const Limits& limits) {
  if (auto v = limits.validate(); !v) return std::unexpected(v.error());
  Reader in(container);
  auto header = Header::read(in, limits);
  if (!header) return std::unexpected(header.error());
  if (header->kind == kKindFull) return std::unexpected(CodecError::invalid("full container requires decode"));
  auto base = read_base(std::move(base_file), limits.max_base_size);
  if (!base) return std::unexpected(base.error());
  if (base->hash != *header->base_hash) return std::unexpected(CodecError::corrupt("base BLAKE3 mismatch"));
  return decode_body_to_file(in, file, *header, base->tail, limits.frame_limit, limits.window_log);
}

}  // namespace

Result<CodecSummary> decode_to_file_with_limits(ByteView container, int file, const Limits& limits) {
  try {
    return decode_full_to_file(container, file, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
}

Result<CodecSummary> decode_delta_to_file_with_limits(UniqueFd base_file, ByteView container, int file,
                                                      const Limits& limits) {
  try {
    return decode_delta_to_file(std::move(base_file), container, file, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::limit("buffer allocation"));
  }
}

}  // namespace kestrin_codec
