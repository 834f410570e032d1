// The copies, destruction and comparison of a host request: one table of
// operations per variant, reached by the request's index.

#include <array>

#include "worker/protocol/host_request.h"

namespace kestrin_worker::protocol {

namespace {

struct KindOps {
  void* (*copy)(const void*);
  void (*destroy)(void*);
  bool (*equal)(const void*, const void*);
};

template <class K>
void* copy_of(const void* held) {
  return new K(*static_cast<const K*>(held));
}

template <class K>
void destroy(void* held) {
  delete static_cast<K*>(held);
}

template <class K>
bool equal(const void* a, const void* b) {
  return *static_cast<const K*>(a) == *static_cast<const K*>(b);
}

// A variant without members is never held, so it has no operations.
template <class K>
constexpr KindOps ops_of() {
  if constexpr (std::is_empty_v<K>) {
    return {nullptr, nullptr, nullptr};
  } else {
    return {&copy_of<K>, &destroy<K>, &equal<K>};
  }
}

template <class... K>
constexpr std::array<KindOps, sizeof...(K)> ops_table(detail::KindList<K...>*) {
  return {ops_of<K>()...};
}

constexpr auto kOps = ops_table(static_cast<HostRequest::Kinds*>(nullptr));

}  // namespace

HostRequest::HostRequest(const HostRequest& other)
    : kind_(other.kind_),
      held_(other.held_ == nullptr ? nullptr : kOps[other.kind_].copy(other.held_)) {}

HostRequest& HostRequest::operator=(const HostRequest& other) {
  if (this != &other) *this = HostRequest(other);
  return *this;
}

HostRequest& HostRequest::operator=(HostRequest&& other) noexcept {
  if (this != &other) {
    if (held_ != nullptr) kOps[kind_].destroy(held_);
    kind_ = other.kind_;
    held_ = other.held_;
    other.kind_ = 0;
    other.held_ = nullptr;
  }
  return *this;
}

HostRequest::~HostRequest() {
  if (held_ != nullptr) kOps[kind_].destroy(held_);
}

bool HostRequest::operator==(const HostRequest& other) const {
  if (kind_ != other.kind_) return false;
  if (held_ == nullptr || other.held_ == nullptr) return held_ == other.held_;
  return kOps[kind_].equal(held_, other.held_);
}

}  // namespace kestrin_worker::protocol
