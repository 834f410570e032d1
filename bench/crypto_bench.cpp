// Sealing and opening 256 MiB of content as a KSE1 container, against the
// raw XChaCha20-Poly1305 (IETF) of libsodium over the same bytes in one
// message. Both sides allocate their output on every round, as a capture or
// a restore does; the difference is the container's own cost (key
// derivation, chunk framing, associated data, wiped buffers).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>

#include "base/random.h"
#include "engine/crypto/crypto.h"

using namespace kestrin;

namespace {

constexpr std::size_t kSize = 256u << 20;
constexpr std::string_view kVault = "0123abcd-0000-4000-8000-00000000beef";

const base::Bytes& content() {
  // Filled once and shared by the benchmarks, so container and raw cipher work on the same random
  // bytes.
  static base::Bytes d = [] {
    base::Bytes b(kSize);
    base::random_bytes(b);
    return b;
  }();
  return d;
}

const crypto::ContentCipher& cipher() {
  // The key is drawn once per process. BM_Kse1Open relies on that: it seals and opens through this
  // same object.
  static crypto::ContentCipher c = [] {
    crypto::Key k;
    base::random_bytes(k.span());
    return crypto::ContentCipher(std::string(kVault), k.span());
  }();
  return c;
}

// The size is 256 MiB written out, equal to kSize; it is a literal and does not follow a change of
// that constant.
const std::string kMeta = R"({"node":42,"seq":7,"size":268435456})";

// Content and cipher are built on first use, so both are called once before the loop to keep that
// out of the first round.
void BM_Kse1Seal(benchmark::State& state) {
  (void)content();
  (void)cipher();
  for (auto _ : state) {
    // The result lives inside the loop body, so freeing it is timed along with allocating it.
    auto sealed = cipher().seal(content(), base::as_bytes(kMeta));
    // A failed round would leave a meaningless figure, so the whole program stops.
    if (!sealed) std::abort();
    benchmark::DoNotOptimize(sealed->data());
  }
  // Counts plaintext bytes only, not the container's or tag's extra ones, so all rates here share
  // one basis.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
// Rates use wall-clock time, not the main thread's CPU time.
BENCHMARK(BM_Kse1Seal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Kse1Open(benchmark::State& state) {
  // Sealed once before the timing; each round opens the same container.
  auto sealed = cipher().seal(content(), base::as_bytes(kMeta));
  if (!sealed) std::abort();
  for (auto _ : state) {
    auto opened = cipher().open(*sealed);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Kse1Open)->Unit(benchmark::kMillisecond)->UseRealTime();

// One key and nonce serve all rounds of a run. The message stays the same too, so each round
// yields the same ciphertext.
struct Raw {
  unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  Raw() {
    base::random_bytes(key);
    base::random_bytes(nonce);
  }
};

void BM_RawXChaChaSeal(benchmark::State& state) {
  Raw raw;
  (void)content();
  for (auto _ : state) {
    // The combined form puts the authentication tag after the ciphertext, hence the extra ABYTES;
    // a shorter buffer would be overrun.
    base::Bytes out(kSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &clen, content().data(), kSize, nullptr,
                                               0, nullptr, raw.nonce, raw.key);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RawXChaChaSeal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawXChaChaOpen(benchmark::State& state) {
  Raw raw;
  base::Bytes sealed(kSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &clen, content().data(), kSize, nullptr,
                                             0, nullptr, raw.nonce, raw.key);
  for (auto _ : state) {
    base::Bytes out(kSize);
    unsigned long long mlen = 0;
    // A nonzero result means the tag did not match and no plaintext was produced.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, sealed.data(),
                                                   sealed.size(), nullptr, 0, raw.nonce,
                                                   raw.key) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RawXChaChaOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cipher alone, into a buffer that is already mapped: what is left when
// allocation and first-touch page faults are taken away.
void BM_RawXChaChaSealPreallocated(benchmark::State& state) {
  Raw raw;
  (void)content();
  // Made once and overwritten each round. BM_RawXChaChaSeal makes its buffer inside the loop, so
  // the gap between the two is the cost of fresh memory.
  base::Bytes out(kSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  for (auto _ : state) {
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &clen, content().data(), kSize, nullptr,
                                               0, nullptr, raw.nonce, raw.key);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RawXChaChaSealPreallocated)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
