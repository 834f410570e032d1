// Frames of block packs and block list segments from the store. The first
// byte picks the frame kind, the next four the raw length the index gives;
// the rest is the stored frame, tried plain and as a sealed frame. A frame
// either decodes to exactly the raw length or is refused; no raw length
// above the frame limit is ever allocated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "engine/blocks/blocks.h"
#include "engine/crypto/crypto.h"
#include "engine/storage/store.h"

using namespace kestrin;

namespace {

const store::ObjectStore& sealed_store() {
  static const store::ObjectStore s = [] {
    crypto::Key k;
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 3);
    auto cipher = std::make_shared<const crypto::ContentCipher>(
        "0123abcd-0000-4000-8000-00000000beef", k.span());
    return store::ObjectStore(fsbackend::FsBackend("/nonexistent/kestrin-fuzz"))
        .with_content(std::move(cipher));
  }();
  return s;
}

const store::ObjectStore& plain_store() {
  static const store::ObjectStore s(fsbackend::FsBackend("/nonexistent/kestrin-fuzz"));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::int64_t kind = data[0] % 4;
  const std::uint64_t raw_len = base::load_le32(data + 1);
  const base::ByteView frame(data + 5, size - 5);

  // Restore's reader, into memory it does not clear, agrees with both.
  auto agrees = [&](const store::ObjectStore& store, const auto& whole) {
    blocks::FrameBuffer into;
    auto r = blocks::open_frame_into(store, frame, kind, raw_len, into);
    if (r.has_value() != whole.has_value()) std::abort();
    if (r && !std::ranges::equal(into.view(), *whole)) std::abort();
    if (!r && r.error().message() != whole.error().message()) std::abort();
  };
  auto plain = blocks::decode_frame(frame, kind, raw_len);
  if (plain) {
    if (plain->size() != raw_len) std::abort();
  } else if (!plain.error().is(error::Error::Damaged)) {
    std::abort();
  }
  agrees(plain_store(), plain);
  auto opened = blocks::open_frame(sealed_store(), frame, kind, raw_len);
  if (opened && opened->size() != raw_len) std::abort();
  agrees(sealed_store(), opened);

  std::vector<blocks::Entry> entries;
  if (auto r = blocks::decode_entries(frame, entries); r) {
    if (entries.size() * blocks::kEntrySize != frame.size()) std::abort();
    if (blocks::encode_entries(entries) != base::Bytes(frame.begin(), frame.end())) std::abort();
  } else if (!entries.empty()) {
    std::abort();
  }
  return 0;
}
