#pragma once
// Buffers for secrets (keys, passwords, seeds, decrypted key files): their
// memory is overwritten with zeros whenever it is released, including the old
// buffer when they grow.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::base {

// Overwrites memory with zeros in a way the compiler may not elide.
void wipe(void* data, std::size_t size);

// An allocator that wipes every block before returning it.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Secret bytes of any length.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A fixed-size secret (a key), wiped when released.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) data_[i] = bytes[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  SecretArray(SecretArray&& other) noexcept : data_(other.data_) { other.clear(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      data_ = other.data_;
      other.clear();
    }
    return *this;
  }
  ~SecretArray() { clear(); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return data_; }
  std::span<const std::uint8_t, N> span() const { return data_; }
  const std::array<std::uint8_t, N>& array() const { return data_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  void clear() { wipe(data_.data(), N); }
  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t> other) const;

 private:
  std::array<std::uint8_t, N> data_{};
};

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

template <std::size_t N>
bool SecretArray<N>::equals(std::span<const std::uint8_t> other) const {
  return constant_time_equal(data_, other);
}

// A secret text. Both the heap buffer and the small inline buffer of the
// string are wiped on release, on move-from and when the text grows.
class SecretString {
 public:
  using String = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecretString() = default;
  explicit SecretString(std::string_view text) : s_(text) {}
  SecretString(const SecretString& other) : s_(other.s_) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      clear();
      s_ = other.s_;
    }
    return *this;
  }
  SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) { other.clear(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      clear();
      s_ = std::move(other.s_);
      other.clear();
    }
    return *this;
  }
  ~SecretString() { clear(); }

  std::string_view view() const { return {s_.data(), s_.size()}; }
  const char* data() const { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  // Appends, moving to a new wiped-on-release buffer when it must grow.
  void append(std::string_view more);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void reserve(std::size_t n);
  // Wipes the text and leaves it empty.
  void clear();
  bool operator==(const SecretString& other) const { return view() == other.view(); }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  String s_;
};

}  // namespace kestrin::base
