#pragma once
// The default constructor, copies, moves, destructor and comparison of a
// protocol message (a struct whose one data member is the variant `value`),
// defined out of line as the defaults they are. Each visits every kind of the
// message, so they are compiled once, in the file that expands these, rather
// than in every file that handles the message.

#include <memory>
#include <utility>

// The default constructor, the moves and the destructor. Move assignment is
// the old kind destroyed and the new one moved in, which is what the
// variant's own assignment does between different kinds; for these value
// types it is the same between equal kinds, and it adds no visitor of its own.
#define KESTRIN_PROTOCOL_MOVES(T)                        \
  T::T() = default;                                      \
  T::T(T&&) noexcept = default;                          \
  T& T::operator=(T&& other) noexcept {                  \
    if (this != &other) {                                \
      std::destroy_at(&value);                           \
      std::construct_at(&value, std::move(other.value)); \
    }                                                    \
    return *this;                                        \
  }                                                      \
  T::~T() = default;

// The comparison.
#define KESTRIN_PROTOCOL_COMPARE(T) bool T::operator==(const T&) const = default;

// The copies. Copy assignment is a copy then a move: the variant's own copy
// assignment would add a third visitor over every kind.
#define KESTRIN_PROTOCOL_COPIES(T)        \
  T::T(const T&) = default;               \
  T& T::operator=(const T& other) {       \
    if (this != &other) *this = T(other); \
    return *this;                         \
  }
