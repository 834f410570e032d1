#pragma once
// Replaces every form of the global operators new and delete of a program
// with the two functions below, which the program defines. Whatever form a
// caller pairs (plain, array, sized, nothrow, aligned), each block comes from
// `allocate` and goes back through `release`; a program that replaced only
// some forms would hand the others' blocks to a different heap than the one
// they are given back to. Include this header in one source file of a
// program only.

#include <cstddef>
#include <new>

namespace kestrin::base::global_new {

// A block of `size` bytes (at least 1) aligned to `align` (0 for the default
// alignment of std::max_align_t), or null when there is no memory for it.
void* allocate(std::size_t size, std::size_t align) noexcept;
// Gives back a block from `allocate` with the same `align`; null is ignored.
void release(void* p, std::size_t align) noexcept;

namespace detail {
inline std::size_t size_of(std::size_t n) { return n == 0 ? 1 : n; }
inline std::size_t align_of(std::align_val_t a) { return static_cast<std::size_t>(a); }
inline void* allocate_or_throw(std::size_t n, std::size_t align) {
  if (void* p = allocate(size_of(n), align)) return p;
  throw std::bad_alloc();
}
}  // namespace detail

}  // namespace kestrin::base::global_new

// The replacement functions may not be inline; hence the one source file.
void* operator new(std::size_t n) {
  return kestrin::base::global_new::detail::allocate_or_throw(n, 0);
}
void* operator new[](std::size_t n) {
  return kestrin::base::global_new::detail::allocate_or_throw(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  using namespace kestrin::base::global_new::detail;
  return allocate_or_throw(n, align_of(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  using namespace kestrin::base::global_new::detail;
  return allocate_or_throw(n, align_of(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  using namespace kestrin::base::global_new;
  return allocate(detail::size_of(n), 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  using namespace kestrin::base::global_new;
  return allocate(detail::size_of(n), 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  using namespace kestrin::base::global_new;
  return allocate(detail::size_of(n), detail::align_of(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  using namespace kestrin::base::global_new;
  return allocate(detail::size_of(n), detail::align_of(a));
}

void operator delete(void* p) noexcept { kestrin::base::global_new::release(p, 0); }
void operator delete[](void* p) noexcept { kestrin::base::global_new::release(p, 0); }
void operator delete(void* p, std::size_t) noexcept { kestrin::base::global_new::release(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { kestrin::base::global_new::release(p, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  kestrin::base::global_new::release(p, 0);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  kestrin::base::global_new::release(p, 0);
}
void operator delete(void* p, std::align_val_t a) noexcept {
  using namespace kestrin::base::global_new;
  release(p, detail::align_of(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  using namespace kestrin::base::global_new;
  release(p, detail::align_of(a));
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  using namespace kestrin::base::global_new;
  release(p, detail::align_of(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  using namespace kestrin::base::global_new;
  release(p, detail::align_of(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  using namespace kestrin::base::global_new;
  release(p, detail::align_of(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  using namespace kestrin::base::global_new;
  release(p, detail::align_of(a));
}
