#pragma once
// A tagged union of many kinds kept as the index of its kind and the kind on
// the heap (a kind without members takes no allocation).
//
// With dozens of kinds, a std::variant makes every file that copies, moves,
// compares or visits one compile that work over all of them. A union here
// derives from KindHolder<U> and lists its kinds in `U::Kinds` (a KindList);
// it is looked at through index(), holds<K>(), get_if<K>() and get<K>(). The
// operations that reach every kind (default construction, copies,
// destruction, comparison) are defined in kind_holder_ops.h and
// kind_holder_equal.h and compiled once per union, in the source file that
// instantiates them:
//
//   template class detail::KindHolder<Request>;
//
// A default-constructed union holds its first kind with default members; a
// moved-from one holds its first kind without members.

#include <array>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrin_worker::protocol::detail {

// The kinds of a tagged union in index order: a list that is only ever
// looked up, never instantiated as a whole.
template <class... K>
struct KindList {
  static constexpr std::size_t size = sizeof...(K);
  // The index of kind T; `size` when T is none of them.
  template <class T>
  static constexpr std::size_t index_of = [] {
    std::size_t i = 0;
    (void)((std::is_same_v<T, K> ? false : (++i, true)) && ...);
    return i;
  }();
  template <std::size_t I>
  using At = std::tuple_element_t<I, std::tuple<K...>>;
  // One entry per kind in index order: `Entry::of<K>()` for each kind K.
  template <class Entry>
  static constexpr std::array table{Entry::template of<K>()...};
  // The first kind without members: what a moved-from union holds.
  static constexpr std::size_t first_empty = [] {
    std::size_t i = 0;
    (void)((std::is_empty_v<K> ? false : (++i, true)) && ...);
    return i;
  }();
};

// The operations on a held kind, one entry per kind of a union; null for a
// kind without members, which is never held.
struct KindOps {
  void* (*make)();
  void* (*copy)(const void*);
  void* (*move)(void*);
  void (*destroy)(void*);
};

template <class U>
class KindHolder {
 public:
  // The index of the kind K.
  template <class K>
  static constexpr std::size_t index_of = U::Kinds::template index_of<K>;

  std::size_t index() const { return kind_; }

  template <class K>
  bool holds() const {
    static_assert(index_of<K> < U::Kinds::size, "not a kind of this union");
    return kind_ == index_of<K>;
  }

  // The kind K if the union holds it, else null.
  template <class K>
  const K* get_if() const {
    if (!holds<K>()) return nullptr;
    if constexpr (std::is_empty_v<K>) {
      static constinit K none{};
      return &none;
    } else {
      return static_cast<const K*>(held_);
    }
  }
  template <class K>
  K* get_if() {
    return const_cast<K*>(std::as_const(*this).template get_if<K>());
  }

  // The kind K, which the union must hold (std::bad_variant_access if not).
  template <class K>
  const K& get() const {
    if (const K* k = get_if<K>()) return *k;
    throw std::bad_variant_access();
  }
  template <class K>
  K& get() {
    return const_cast<K&>(std::as_const(*this).template get<K>());
  }

  // Calls `f` with the held kind; `f` answers the same type for every kind.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return visit_held(f, std::make_index_sequence<U::Kinds::size>{});
  }

  // A union that holds the kind `kind`, moved in from an rvalue and copied
  // from anything else. The allocation and the kind's copy or move are
  // reached through the union's table, so a caller compiles neither.
  template <class K, class T = std::remove_cvref_t<K>>
  requires(U::Kinds::template index_of<T> < U::Kinds::size) KindHolder(K&& kind)
      : kind_(U::Kinds::template index_of<T>) {
    if constexpr (std::is_empty_v<T>) {
      // A kind without members takes no allocation.
    } else if constexpr (std::is_same_v<K, T>) {
      held_ = moved_in(kind_, &kind);
    } else {
      held_ = copied_in(kind_, std::addressof(std::as_const(kind)));
    }
  }
  KindHolder(KindHolder&& other) noexcept : kind_(other.kind_), held_(other.held_) {
    other.kind_ = U::Kinds::first_empty;
    other.held_ = nullptr;
  }
  // Defined in kind_holder_ops.h.
  KindHolder();
  KindHolder(const KindHolder& other);
  KindHolder& operator=(const KindHolder& other);
  KindHolder& operator=(KindHolder&& other) noexcept;
  ~KindHolder();
  // Defined in kind_holder_equal.h.
  bool operator==(const KindHolder& other) const;

 private:
  template <class F, std::size_t... I>
  decltype(auto) visit_held(F& f, std::index_sequence<I...>) const {
    using First = typename U::Kinds::template At<0>;
    using R = decltype(f(std::declval<const First&>()));
    using Call = R (*)(const KindHolder&, F&);
    static constexpr std::array<Call, sizeof...(I)> calls{[](const KindHolder& h, F& fn) -> R {
      using K = typename U::Kinds::template At<I>;
      return fn(*h.template get_if<K>());
    }...};
    return calls[kind_](*this, f);
  }

  // A new copy of the kind `kind` at `from`, moved from it or copied.
  // Defined in kind_holder_ops.h.
  static void* moved_in(std::size_t kind, void* from);
  static void* copied_in(std::size_t kind, const void* from);

  std::size_t kind_ = 0;
  void* held_ = nullptr;  // the kind, null for one without members
};

}  // namespace kestrin_worker::protocol::detail
