#pragma once
// The default constructor, copies, moves, destructor and comparison of a
// protocol message, defined out of line as the defaults they are. Each visits
// every kind of the message, so they are compiled once, in the file that
// expands these, rather than in every file that handles the message.

// The default constructor, the moves, the destructor and the comparison.
#define KESTRIN_PROTOCOL_MOVES(T)          \
  T::T() = default;                        \
  T::T(T&&) noexcept = default;            \
  T& T::operator=(T&&) noexcept = default; \
  T::~T() = default;                       \
  bool T::operator==(const T&) const = default;

// The copies. Copy assignment is a copy then a move: the variant's own copy
// assignment would add a third visitor over every kind.
#define KESTRIN_PROTOCOL_COPIES(T)        \
  T::T(const T&) = default;               \
  T& T::operator=(const T& other) {       \
    if (this != &other) *this = T(other); \
    return *this;                         \
  }
