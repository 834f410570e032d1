#pragma once
// A watch over released heap blocks, for tests that prove a secret leaves no
// copy behind: while armed, every block handed back to the heap is searched
// for the given texts before it is freed. A copy that was wiped before its
// release is never found.

#include <string_view>
#include <utility>

namespace kestrin_worker::protocol::testing {

void arm_heap_watch(std::string_view a, std::string_view b);
// Disarms the watch; returns how many released blocks held a text.
int disarm_heap_watch();

// Runs `body` with the watch armed; returns how many released blocks held
// `a` or `b` (an empty text is not searched for).
template <class F>
int released_copies(std::string_view a, std::string_view b, F&& body) {
  arm_heap_watch(a, b);
  std::forward<F>(body)();
  return disarm_heap_watch();
}

}  // namespace kestrin_worker::protocol::testing
