// The heap watch of heap_watch.h: replacement allocation operators for this
// test binary. Unarmed they cost one atomic load per release.
#include "worker/tests/heap_watch.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// The watch's state, also set directly by tests written before heap_watch.h.
namespace heap_watch {
std::atomic<bool> armed{false};
std::string_view needles[2];
std::atomic<int> found{0};

void inspect(void* p) noexcept {
  if (p == nullptr || !armed.load(std::memory_order_acquire)) return;
  const std::string_view block(static_cast<const char*>(p), malloc_usable_size(p));
  for (auto n : needles) {
    if (!n.empty() && block.find(n) != std::string_view::npos) found.fetch_add(1);
  }
}
}  // namespace heap_watch

namespace kestrin_worker::protocol::testing {

void arm_heap_watch(std::string_view a, std::string_view b) {
  heap_watch::needles[0] = a;
  heap_watch::needles[1] = b;
  heap_watch::found = 0;
  heap_watch::armed.store(true, std::memory_order_release);
}

int disarm_heap_watch() {
  heap_watch::armed.store(false, std::memory_order_release);
  return heap_watch::found.load();
}

namespace {
TEST(HeapWatch, SeesACopyThatWasNotWiped) {
  // Guards the secret tests against a watch that finds nothing at all.
  constexpr std::string_view kText = "a text long enough for the heap 1234";
  EXPECT_GE(released_copies(kText, {},
                            [&] {
                              std::string plain(kText);
                              plain.push_back('!');
                            }),
            1);
  EXPECT_EQ(released_copies(kText, {}, [] { std::string other(64, 'x'); }), 0);
}
}  // namespace

}  // namespace kestrin_worker::protocol::testing

// Not inlined, so that the compiler never pairs a malloc it cannot see with
// the free it can.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
  heap_watch::inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
