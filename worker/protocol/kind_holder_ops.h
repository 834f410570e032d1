#pragma once
// The operations of a KindHolder that reach every kind of its union: one
// table of functions per union, reached by the held kind's index. Included
// only by the source file that instantiates a union's holder. Comparison is
// in kind_holder_equal.h, so that a union with heavy kinds can compile it in
// a unit of its own.

#include <array>
#include <type_traits>
#include <utility>

#include "worker/protocol/kind_holder.h"

namespace kestrin_worker::protocol::detail {

template <class K>
void* make_kind() {
  return new K();
}

template <class K>
void* copy_kind(const void* held) {
  return new K(*static_cast<const K*>(held));
}

template <class K>
void* move_kind(void* held) {
  return new K(std::move(*static_cast<K*>(held)));
}

template <class K>
void destroy_kind(void* held) {
  delete static_cast<K*>(held);
}

// A kind's entry in the table; null for a kind without members.
struct OpsOf {
  template <class K>
  static constexpr KindOps of() {
    if constexpr (std::is_empty_v<K>) {
      return {nullptr, nullptr, nullptr, nullptr};
    } else {
      return {&make_kind<K>, &copy_kind<K>, &move_kind<K>, &destroy_kind<K>};
    }
  }
};

template <class U>
inline constexpr auto kKindOps = U::Kinds::template table<OpsOf>;

template <class U>
KindHolder<U>::KindHolder() {
  if (kKindOps<U>[0].make != nullptr) held_ = kKindOps<U>[0].make();
}

template <class U>
KindHolder<U>::KindHolder(const KindHolder& other)
    : kind_(other.kind_),
      held_(other.held_ == nullptr ? nullptr : kKindOps<U>[other.kind_].copy(other.held_)) {}

template <class U>
KindHolder<U>& KindHolder<U>::operator=(const KindHolder& other) {
  if (this != &other) *this = KindHolder(other);
  return *this;
}

template <class U>
KindHolder<U>& KindHolder<U>::operator=(KindHolder&& other) noexcept {
  if (this != &other) {
    if (held_ != nullptr) kKindOps<U>[kind_].destroy(held_);
    kind_ = std::exchange(other.kind_, U::Kinds::first_empty);
    held_ = std::exchange(other.held_, nullptr);
  }
  return *this;
}

template <class U>
void* KindHolder<U>::moved_in(std::size_t kind, void* from) {
  return kKindOps<U>[kind].move(from);
}

template <class U>
void* KindHolder<U>::copied_in(std::size_t kind, const void* from) {
  return kKindOps<U>[kind].copy(from);
}

template <class U>
KindHolder<U>::~KindHolder() {
  if (held_ != nullptr) kKindOps<U>[kind_].destroy(held_);
}

}  // namespace kestrin_worker::protocol::detail
