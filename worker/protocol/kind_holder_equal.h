#pragma once
// The comparison of two KindHolders of a union: one table of functions per
// union, reached by the held kind's index. Included only by the source file
// that instantiates a union's holder (or its comparison alone:
// `template bool KindHolder<Reply>::operator==(const KindHolder&) const;`).

#include <type_traits>

#include "worker/protocol/kind_holder.h"

namespace kestrin_worker::protocol::detail {

template <class K>
bool equal_kinds(const void* a, const void* b) {
  return *static_cast<const K*>(a) == *static_cast<const K*>(b);
}

// A kind's entry in the table; null for a kind without members, which is
// never held.
struct EqualOf {
  using Equal = bool (*)(const void*, const void*);
  template <class K>
  static constexpr Equal of() {
    if constexpr (std::is_empty_v<K>) {
      return nullptr;
    } else {
      return &equal_kinds<K>;
    }
  }
};

template <class U>
inline constexpr auto kEqualKinds = U::Kinds::template table<EqualOf>;

template <class U>
bool KindHolder<U>::operator==(const KindHolder& other) const {
  if (kind_ != other.kind_) return false;
  if (held_ == nullptr || other.held_ == nullptr) return held_ == other.held_;
  return kEqualKinds<U>[kind_](held_, other.held_);
}

}  // namespace kestrin_worker::protocol::detail
