// Parallel BLAKE3 over the official C implementation's compression routines.

#include "base/blake3_parallel.h"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// The C implementation's own SIMD dispatchers (blake3_dispatch.c).
extern "C" {
void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                              uint64_t counter, uint8_t flags);
void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);
}

namespace kestrin::base {

namespace {

constexpr std::uint8_t kChunkStart = 1;
constexpr std::uint8_t kChunkEnd = 2;
constexpr std::uint8_t kParent = 4;
constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
constexpr std::size_t kPieceChunks = 1024;
constexpr std::size_t kPiece = kPieceChunks * BLAKE3_CHUNK_LEN;  // 1 MiB
constexpr std::size_t kCv = BLAKE3_OUT_LEN;
constexpr unsigned kMaxThreads = 8;

using Cv = std::array<std::uint8_t, kCv>;

// The chaining value of one whole piece that starts at chunk `counter` and
// is not the root of the tree.
Cv piece_cv(const std::uint8_t* piece, std::uint64_t counter) {
  std::vector<std::uint8_t> a(kPieceChunks * kCv), b(kPieceChunks / 2 * kCv);
  std::vector<const std::uint8_t*> inputs(kPieceChunks);
  for (std::size_t i = 0; i < kPieceChunks; ++i) inputs[i] = piece + i * BLAKE3_CHUNK_LEN;
  blake3_hash_many(inputs.data(), kPieceChunks, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, kIv, counter, true, 0,
                   kChunkStart, kChunkEnd, a.data());
  std::vector<std::uint8_t>* from = &a;
  std::vector<std::uint8_t>* to = &b;
  for (std::size_t n = kPieceChunks; n > 1; n /= 2) {
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = from->data() + i * 2 * kCv;
    blake3_hash_many(inputs.data(), n / 2, 1, kIv, 0, false, kParent, 0, 0, to->data());
    std::swap(from, to);
  }
  Cv cv;
  std::memcpy(cv.data(), from->data(), kCv);
  return cv;
}

}  // namespace

struct Blake3Parallel::State {
  // Pieces hashed on the threads: the caller sets up a round, and everyone
  // takes the next index until none is left.
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable finished;
  std::vector<std::thread> threads;
  const std::uint8_t* data = nullptr;
  std::uint64_t first_counter = 0;
  std::size_t count = 0;
  std::vector<Cv> cvs;
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;  // threads through the current round
  std::uint64_t round = 0;
  bool stopping = false;

  // The tree so far: whole pieces merged as the C hasher merges its stack.
  std::vector<Cv> stack;
  std::uint64_t chunks = 0;
  // Bytes not yet hashed: less than a piece, or one whole piece that may
  // turn out to be the last.
  std::vector<std::uint8_t> carry;

  void run_share() {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      cvs[i] = piece_cv(data + i * kPiece, first_counter + i * kPieceChunks);
    }
  }

  void loop() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return stopping || round != seen; });
        if (stopping) return;
        seen = round;
      }
      run_share();
      {
        std::lock_guard lock(mutex);
        ++done;
      }
      finished.notify_all();
    }
  }

  void push(const Cv& cv) {
    // Merge down to one entry per 1-bit of the chunks so far, then push.
    const auto keep = static_cast<std::size_t>(__builtin_popcountll(chunks));
    while (stack.size() > keep) {
      std::uint32_t parent[8];
      std::memcpy(parent, kIv, sizeof parent);
      std::uint8_t block[BLAKE3_BLOCK_LEN];
      std::memcpy(block, stack[stack.size() - 2].data(), kCv);
      std::memcpy(block + kCv, stack.back().data(), kCv);
      blake3_compress_in_place(parent, block, BLAKE3_BLOCK_LEN, 0, kParent);
      stack.pop_back();
      std::memcpy(stack.back().data(), parent, kCv);  // little-endian words, as the C code stores them
    }
    stack.push_back(cv);
    chunks += kPieceChunks;
  }

  // Hashes `n` whole pieces at `bytes`, more input following them.
  void pieces(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    cvs.resize(n);
    data = bytes;
    first_counter = chunks;
    count = n;
    next = 0;
    if (threads.empty() || n == 1) {
      for (std::size_t i = 0; i < n; ++i) cvs[i] = piece_cv(bytes + i * kPiece, first_counter + i * kPieceChunks);
    } else {
      {
        std::lock_guard lock(mutex);
        done = 0;
        ++round;
      }
      work.notify_all();
      run_share();
      // Every thread has left this round before the next one is set up.
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return done == threads.size(); });
    }
    for (const Cv& cv : cvs) push(cv);
  }
};

Blake3Parallel::Blake3Parallel(unsigned threads) : state_(std::make_unique<State>()) {
  state_->carry.reserve(kPiece);
  for (unsigned i = 0; i < std::min(threads, kMaxThreads); ++i) {
    try {
      state_->threads.emplace_back([s = state_.get()] { s->loop(); });
    } catch (const std::system_error&) {
      break;  // fewer threads
    }
  }
}

Blake3Parallel::~Blake3Parallel() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work.notify_all();
  for (std::thread& t : state_->threads) t.join();
}

Blake3Parallel& Blake3Parallel::update(ByteView data) {
  State& s = *state_;
  std::size_t at = 0;
  if (!s.carry.empty()) {
    const std::size_t take = std::min(kPiece - s.carry.size(), data.size());
    s.carry.insert(s.carry.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    at = take;
    if (s.carry.size() < kPiece || at == data.size()) return *this;
    s.pieces(s.carry.data(), 1);
    s.carry.clear();
  }
  // Whole pieces with at least one byte after them; the rest waits.
  const std::size_t left = data.size() - at;
  if (left == 0) return *this;
  const std::size_t whole = (left - 1) / kPiece;
  s.pieces(data.data() + at, whole);
  at += whole * kPiece;
  s.carry.insert(s.carry.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
  return *this;
}

Hash32 Blake3Parallel::finalize() {
  State& s = *state_;
  blake3_hasher h;
  blake3_hasher_init(&h);
  // The C hasher takes over as if it had hashed the pieces itself.
  h.chunk.chunk_counter = s.chunks;
  h.cv_stack_len = static_cast<std::uint8_t>(s.stack.size());
  for (std::size_t i = 0; i < s.stack.size(); ++i) std::memcpy(h.cv_stack + i * kCv, s.stack[i].data(), kCv);
  blake3_hasher_update(&h, s.carry.data(), s.carry.size());
  Hash32 out;
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

unsigned blake3_threads_for(std::uint64_t bytes) {
  if (bytes < 8 * kPiece) return 0;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxThreads) - 1;
}

}  // namespace kestrin::base
