// The heap watch of heap_watch.h: replacement allocation operators for this
// test binary. Unarmed they cost one atomic load per release.
#include "worker/tests/heap_watch.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/global_new.h"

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

TEST(HeapWatch, SeesBlocksOfEveryFormOfNew) {
  // Each form of new with the forms of delete that may give its block back.
  // Every block is searched on its way back, and none crosses from one heap
  // to another (the sanitized build reports a block given back to a heap
  // other than its own).
  constexpr std::string_view kText = "a text for every form of new 5678";
  constexpr std::size_t kWide = 64;
  constexpr std::align_val_t kAlign{kWide};
  using Get = void* (*)(std::size_t);
  using Put = void (*)(void*, std::size_t);
  struct Form {
    const char* name;
    Get get;
    Put put;
    std::size_t align;
  };
  const Get plain = [](std::size_t n) { return ::operator new(n); };
  const Get array = [](std::size_t n) { return ::operator new[](n); };
  const Get plain_nothrow = [](std::size_t n) { return ::operator new(n, std::nothrow); };
  const Get array_nothrow = [](std::size_t n) { return ::operator new[](n, std::nothrow); };
  const Get wide = [](std::size_t n) { return ::operator new(n, kAlign); };
  const Get wide_array = [](std::size_t n) { return ::operator new[](n, kAlign); };
  const Get wide_nothrow = [](std::size_t n) { return ::operator new(n, kAlign, std::nothrow); };
  const Get wide_array_nothrow = [](std::size_t n) {
    return ::operator new[](n, kAlign, std::nothrow);
  };
  const Form forms[] = {
      {"new, delete", plain, [](void* p, std::size_t) { ::operator delete(p); }, 0},
      {"new, sized delete", plain, [](void* p, std::size_t n) { ::operator delete(p, n); }, 0},
      {"new[], delete[]", array, [](void* p, std::size_t) { ::operator delete[](p); }, 0},
      {"new[], sized delete[]", array, [](void* p, std::size_t n) { ::operator delete[](p, n); },
       0},
      {"nothrow new, delete", plain_nothrow, [](void* p, std::size_t) { ::operator delete(p); }, 0},
      {"nothrow new, nothrow delete", plain_nothrow,
       [](void* p, std::size_t) { ::operator delete(p, std::nothrow); }, 0},
      {"nothrow new[], delete[]", array_nothrow,
       [](void* p, std::size_t) { ::operator delete[](p); }, 0},
      {"nothrow new[], nothrow delete[]", array_nothrow,
       [](void* p, std::size_t) { ::operator delete[](p, std::nothrow); }, 0},
      {"aligned new, delete", wide, [](void* p, std::size_t) { ::operator delete(p, kAlign); },
       kWide},
      {"aligned new, sized delete", wide,
       [](void* p, std::size_t n) { ::operator delete(p, n, kAlign); }, kWide},
      {"aligned new[], delete[]", wide_array,
       [](void* p, std::size_t) { ::operator delete[](p, kAlign); }, kWide},
      {"aligned new[], sized delete[]", wide_array,
       [](void* p, std::size_t n) { ::operator delete[](p, n, kAlign); }, kWide},
      {"aligned nothrow new, nothrow delete", wide_nothrow,
       [](void* p, std::size_t) { ::operator delete(p, kAlign, std::nothrow); }, kWide},
      {"aligned nothrow new[], nothrow delete[]", wide_array_nothrow,
       [](void* p, std::size_t) { ::operator delete[](p, kAlign, std::nothrow); }, kWide},
  };
  for (const Form& f : forms) {
    const int found = released_copies(kText, {}, [&] {
      void* p = f.get(kText.size());
      ASSERT_NE(p, nullptr) << f.name;
      if (f.align != 0) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % f.align, 0u) << f.name;
      }
      std::memcpy(p, kText.data(), kText.size());
      f.put(p, kText.size());
    });
    EXPECT_EQ(found, 1) << f.name;
  }
}
}  // namespace

}  // namespace kestrin_worker::protocol::testing

// Not inlined, so that the compiler never pairs a malloc it cannot see with
// the free it can.
[[gnu::noinline]] void* kestrin::base::global_new::allocate(std::size_t n,
                                                            std::size_t align) noexcept {
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  void* p = nullptr;
  return ::posix_memalign(&p, align, n) == 0 ? p : nullptr;
}
[[gnu::noinline]] void kestrin::base::global_new::release(void* p, std::size_t) noexcept {
  heap_watch::inspect(p);
  std::free(p);
}
