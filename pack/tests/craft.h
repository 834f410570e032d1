#pragma once
// Builds export files by hand for tests and the fuzz target: a header, data
// group records and an index record that carry valid tags, and a trailer,
// each of which a test may then spoil on purpose.

#include <zstd.h>

#include <optional>
#include <string>
#include <string_view>

#include "pack/detail.h"
#include "pack/pack.h"

namespace kestrin_pack::testing {

class Crafter {
 public:
  // A file without a password.
  Crafter() : seal_(detail::Header{}.bytes(), std::nullopt) { start(); }
  // A file sealed under an already derived key.
  Crafter(const detail::Header& header, Key key) : seal_(header.bytes(), std::move(key)) {
    start();
  }

  // Appends a data group record: stored as is, or compressed.
  Crafter& group(ByteView raw, bool compress = false) {
    Bytes payload(raw.begin(), raw.end());
    std::uint8_t kind = kKindStored;
    if (compress) {
      Bytes packed(ZSTD_compressBound(raw.size()));
      packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3));
      payload = std::move(packed);
      kind = kKindCompressed;
    }
    offsets_.push_back(bytes_.size());
    record(kind, static_cast<std::uint32_t>(raw.size()), std::move(payload));
    return *this;
  }
  Crafter& group(std::string_view raw, bool compress = false) {
    return group(kestrin::base::as_bytes(raw), compress);
  }
  // Appends a data group record with any kind, raw length and payload.
  Crafter& group_record(std::uint8_t kind, std::uint32_t raw, Bytes payload) {
    offsets_.push_back(bytes_.size());
    record(kind, raw, std::move(payload));
    return *this;
  }

  // The offsets of the groups written so far, for an index's "records".
  const std::vector<std::uint64_t>& offsets() const { return offsets_; }

  // Writes the index record (compressed JSON) and the trailer; answers the
  // whole file.
  Bytes finish(std::string_view json) {
    const std::uint64_t at = bytes_.size();
    Bytes packed(ZSTD_compressBound(json.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), json.data(), json.size(), 3));
    record(kKindIndex, static_cast<std::uint32_t>(json.size()), std::move(packed));
    kestrin::base::append_le64(bytes_, at);
    kestrin::base::append_le64(bytes_, count_);
    kestrin::base::append(bytes_, kEndMagic);
    return bytes_;
  }
  // The same with an index whose "records" are filled in.
  Bytes finish(Index index) {
    index.records = offsets_;
    return finish(index_json(index));
  }

 private:
  void start() {
    const auto& h = seal_.header();
    bytes_.assign(h.begin(), h.end());
  }
  void record(std::uint8_t kind, std::uint32_t raw, Bytes payload) {
    (void)seal_.seal(count_, kind, raw, payload);
    bytes_.push_back(kind);
    kestrin::base::append_le32(bytes_, raw);
    kestrin::base::append_le32(bytes_, static_cast<std::uint32_t>(payload.size()));
    kestrin::base::append(bytes_, payload);
    ++count_;
  }

  Seal seal_;
  Bytes bytes_;
  std::vector<std::uint64_t> offsets_;
  std::uint64_t count_ = 0;
};

// An index of kind "folder" with the given entries.
inline Index folder_index(std::vector<Entry> entries) {
  Index index;
  index.kind = "folder";
  index.app = "test";
  index.entries = std::move(entries);
  return index;
}

inline Entry file_entry(std::string p, std::string_view content, Source src) {
  Entry e;
  e.p = std::move(p);
  e.s = content.size();
  e.h = kestrin::base::blake3(content).hex();
  e.src = std::move(src);
  return e;
}

}  // namespace kestrin_pack::testing
