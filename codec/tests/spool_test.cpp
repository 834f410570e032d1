// Spool files: where they go, what they look like, and that none outlives
// the operation that made it.

#include <sys/stat.h>

#include <cstdlib>

#include "codec/tests/helpers.h"

namespace kestrin_codec::test {
namespace {

// Runs the encoder and decoder against folders the tests can list, and checks when a spool file
// appears, how it is named and that it is gone afterwards. PeekingSink lists the folder at the
// decoder's first write, so a test can compare what was there in mid-decode with what is left at
// the end. The tests about taken names instead fill the folder beforehand, counting up from
// SPOOL_COUNTER, so nothing else in the process may use up spool numbers in between.
constexpr std::size_t k64MiB = 64u << 20;

// Looks into the spool folder when the decoder starts handing content over,
// which is the moment a spool, if any, is full.
class PeekingSink final : public Sink {
 public:
  explicit PeekingSink(fs::path dir) : dir_(std::move(dir)) {}
  std::expected<void, IoError> write(ByteView data) override {
    // Later writes skip the listing, so a spool that stays through many writes is still recorded
    // once.
    if (!peeked_) {
      peeked_ = true;
      for (const auto& e : fs::directory_iterator(dir_)) {
        // Zeroed first, so if stat fails the recorded mode is 0 and the 0600 check fails.
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        // The mask drops the file type but keeps the set-id and sticky bits, so a comparison with
        // 0600 rules those out too.
        seen.push_back({e.path().filename().string(), st.st_mode & 07777});
      }
    }
    bytes += data.size();
    hash.update(data);
    return {};
  }
  struct Entry {
    std::string name;
    unsigned mode;
  };
  // Also empty when write() was never called; the byte count tells that case apart.
  std::vector<Entry> seen;
  std::uint64_t bytes = 0;
  kestrin::base::Blake3 hash;

 private:
  fs::path dir_;
  bool peeked_ = false;
};

// Accepts this process's prefix, at least one digit, then the suffix. With pid 42,
// "kestrin-42-7.ksc-spool" passes and "kestrin-42-.ksc-spool" does not, since its length equals
// prefix plus suffix. The length test comes first so that the substr calls cannot start before the
// name does.
bool is_spool_name(const std::string& name) {
  const std::string prefix = "kestrin-" + std::to_string(::getpid()) + "-";
  const std::string suffix = ".ksc-spool";
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string n = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return n.find_first_not_of("0123456789") == std::string::npos;
}

// Stored frames keep these large cases quick: the staging rule depends on the
// declared size, not on how the frames are coded.
TEST(SpoolTest, Exactly64MiBStaysInMemoryOneByteMoreGoesToAPrivateSpool) {
  // 64 MiB is exactly eight chunks of 8 MiB; the extra byte needs a ninth and crosses the limit.
  for (std::size_t size : {k64MiB, k64MiB + 1}) {
    SCOPED_TRACE(size);
    TempDir spool_dir;
    const Bytes content = random_bytes(size, 5);
    Bytes container =
        encode_full_bytes(content, {.chunk_size = 8u << 20, .compress = false}, spool_dir.path());
    // With the folder empty after encoding, a file the sink sees later must come from the decoder.
    EXPECT_TRUE(spool_dir.names().empty());

    PeekingSink sink(spool_dir.path());
    auto r = decode_with_limits(container, sink, limits_for(size), spool_dir.path());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sink.bytes, size);
    EXPECT_EQ(sink.hash.finalize(), kestrin::base::blake3(content));
    if (size == k64MiB) {
      EXPECT_TRUE(sink.seen.empty());
    } else {
      ASSERT_EQ(sink.seen.size(), 1u);
      EXPECT_TRUE(is_spool_name(sink.seen[0].name)) << sink.seen[0].name;
      EXPECT_EQ(sink.seen[0].mode, 0600u);
    }
    EXPECT_TRUE(spool_dir.names().empty());
  }
}

TEST(SpoolTest, SpoolIsRemovedWhenTheDecodeFails) {
  TempDir spool_dir;
  const Bytes content = random_bytes(k64MiB + 1, 6);
  Bytes container = encode_full_bytes(content, {.chunk_size = 8u << 20, .compress = false});
  container.back() ^= 1;  // found only by the content hash, after all was spooled
  PeekingSink sink(spool_dir.path());
  auto r = decode_with_limits(container, sink, limits_for(content.size()), spool_dir.path());
  EXPECT_CODEC_ERROR(r, CodecError::Corrupt, "original BLAKE3 mismatch");
  // The sink got nothing, so the content hash was checked before any handover.
  EXPECT_EQ(sink.bytes, 0u);
  EXPECT_TRUE(spool_dir.names().empty());

  // A container that declares a large size and then ends.
  container.resize(container.size() / 2);
  // The flipped last byte went with the cut half, so this failure comes from the truncation alone.
  r = decode_with_limits(container, sink, limits_for(content.size()), spool_dir.path());
  EXPECT_CODEC_ERROR(r, CodecError::Corrupt, "truncated input");
  EXPECT_TRUE(spool_dir.names().empty());
}

TEST(SpoolTest, WithoutAFolderTheSystemTemporaryFolderIsUsed) {
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const Bytes content = random_bytes(k64MiB + 1, 8);
  Bytes container = encode_full_bytes(content, {.chunk_size = 8u << 20, .compress = false});
  PeekingSink sink(tmp.path());
  auto r = decode_with_limits(container, sink, limits_for(content.size()));
  // Restored before the first ASSERT, which returns on failure and would leave later tests with a
  // deleted folder.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_TRUE(is_spool_name(sink.seen[0].name));
  EXPECT_TRUE(tmp.names().empty());
}

TEST(SpoolTest, TakenNamesAreSkippedAndLeftAlone) {
  TempDir spool_dir;
  const std::string pid = std::to_string(::getpid());
  const std::uint64_t next = SPOOL_COUNTER.load();
  for (std::uint64_t n = next; n < next + 5; ++n) {
    write_temp(spool_dir.path(), "kestrin-" + pid + "-" + std::to_string(n) + ".ksc-spool",
               kestrin::base::as_bytes("not yours"));
  }
  // 10000 bytes decode in memory, so it is the encoder, given the same folder, that can meet the
  // taken names.
  const Bytes content = semi_compressible(10000);
  Bytes container = encode_full_bytes(content, {}, spool_dir.path());
  Bytes got;
  BytesSink sink(got);
  ASSERT_TRUE(decode_with_limits(container, sink, limits_for(content.size()), spool_dir.path()));
  EXPECT_EQ(got, content);
  // Still five: no spool was left behind and no foreign file was removed.
  EXPECT_EQ(spool_dir.names().size(), 5u);
  for (const auto& name : spool_dir.names()) {
    EXPECT_EQ(kestrin::base::read_file(spool_dir.path() / name).value(),
              kestrin::base::to_bytes("not yours"));
  }
}

TEST(SpoolTest, AllNamesTakenIsReported) {
  TempDir spool_dir;
  const std::string pid = std::to_string(::getpid());
  const std::uint64_t next = SPOOL_COUNTER.load();
  // Has to cover every number the encoder tries before giving up; one free name within its reach
  // would let it succeed.
  for (std::uint64_t n = next; n < next + 128; ++n) {
    write_temp(spool_dir.path(), "kestrin-" + pid + "-" + std::to_string(n) + ".ksc-spool", {});
  }
  Bytes out;
  auto r = encode_inner(Source::memory(kestrin::base::as_bytes("x")), out, {}, nullptr,
                        spool_dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodecError::Io);
  // Must stop the test here, as the next line dereferences the pointer.
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind, kestrin::base::IoKind::AlreadyExists);
  EXPECT_EQ(r.error().message(), "temporary spool names exhausted");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(spool_dir.names().size(), 128u);
}

TEST(SpoolTest, MissingSpoolFolderIsAnIoError) {
  TempDir dir;
  Bytes out;
  auto r = encode_inner(Source::memory(kestrin::base::as_bytes("x")), out, {}, nullptr,
                        dir.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodecError::Io);
  EXPECT_EQ(r.error().io_error()->kind, kestrin::base::IoKind::NotFound);
}

}  // namespace
}  // namespace kestrin_codec::test
