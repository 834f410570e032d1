/*
 * Converts bytes to and from hex text and asks the kernel, through madvise, to prepare memory
 * ranges before they are filled. The paging helpers shrink a range inward to whole pages, so
 * memory beyond the buffer is never advised, and they report no failure to the caller. The hex
 * functions share one digit decoder and keep no state.
 */
#include "base/bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "base/pool.h"

namespace kestrin::base {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void advise_huge_pages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up and end rounds down: 4 MiB beginning at address 1 MiB gives [2 MiB, 4 MiB),
  // one huge page.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

namespace {
constexpr std::uintptr_t kPage = 4096;

// The whole pages inside a range, as [first, last).
std::pair<std::uintptr_t, std::uintptr_t> whole_pages(const void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  return {(begin + kPage - 1) & ~(kPage - 1), (begin + size) & ~(kPage - 1)};
}

// False when the system does not know the advice.
bool populate_pages(std::uintptr_t at, std::size_t len) {
#ifdef MADV_POPULATE_WRITE
  // Only EINVAL counts as unknown advice; other errors still answer true, so the remaining slices
  // are tried.
  return ::madvise(reinterpret_cast<void*>(at), len, MADV_POPULATE_WRITE) == 0 || errno != EINVAL;
#else
  (void)at;
  (void)len;
  return false;
#endif
}
}  // namespace

void populate(void* data, std::size_t size) {
  const auto [first, last] = whole_pages(data, size);
  if (last > first) populate_pages(first, last - first);
}

void populate_wide(void* data, std::size_t size, WorkPool& pool) {
  constexpr std::uintptr_t kSlice = 2u << 20;
  if (size < 2 * kSlice) return;
  const std::pair<std::uintptr_t, std::uintptr_t> pages = whole_pages(data, size);
  const std::uintptr_t first = pages.first;
  const std::uintptr_t last = pages.second;
  if (last <= first) return;
  // Rounds up so a short tail gets its own slice: 5 MiB of pages make three, the last 1 MiB long.
  const std::size_t slices = (last - first + kSlice - 1) / kSlice;
  // A kernel without the advice refuses every slice: the pages are then
  // faulted in by whoever writes them first, as without this call.
  std::atomic<bool> unsupported{false};
  pool.run(slices, pool.workers() + 1, [&](std::size_t i) {
    // Relaxed order is enough: a thread that sees the flag late merely makes one more refused
    // call.
    if (unsupported.load(std::memory_order_relaxed)) return;
    const std::uintptr_t at = first + i * kSlice;
    if (!populate_pages(at, std::min<std::uintptr_t>(kSlice, last - at)))
      unsupported.store(true, std::memory_order_relaxed);
  });
}

std::string to_hex(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // One bad digit discards the whole result, so no partly decoded bytes are returned.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Empty text passes, so callers needing a certain length must check it themselves.
bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kestrin::base
