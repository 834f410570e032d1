// zstd contexts whose memory is wiped before it is freed. A context keeps
// pieces of what it worked on (literals, a window, the buffers of its
// jobs), and the contents of an export file may be secrets: a device key,
// or files sealed with a password.

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/secret.h"
#include "pack/detail.h"

namespace kestrin_pack::detail {

namespace {

// Each block carries its length in front, as zstd's free function is not
// told it. The front is as large as malloc's alignment, so the block that
// zstd gets is aligned as malloc's would be. The memory comes from the
// program's allocator, like that of every other buffer.
constexpr std::size_t kFront = alignof(std::max_align_t);

void* wiped_alloc(void*, std::size_t size) {
  if (size > SIZE_MAX - kFront) return nullptr;
  auto* block = static_cast<unsigned char*>(::operator new(size + kFront, std::nothrow));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kFront;
}

void wiped_free(void*, void* address) {
  if (address == nullptr) return;
  auto* block = static_cast<unsigned char*>(address) - kFront;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  kestrin::base::wipe(address, size);
  ::operator delete(block);
}

constexpr ZSTD_customMem kWipedMemory{wiped_alloc, wiped_free, nullptr};

}  // namespace

CCtxPtr make_cctx() { return CCtxPtr(ZSTD_createCCtx_advanced(kWipedMemory)); }

DCtxPtr make_dctx() { return DCtxPtr(ZSTD_createDCtx_advanced(kWipedMemory)); }

}  // namespace kestrin_pack::detail
