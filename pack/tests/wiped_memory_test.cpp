// The buffers in which the writer and the reader hold an entry's content
// (a device key, in a profile) are wiped before their memory goes back.
// This program's allocator looks through every block freed while a file is
// written and read for the bytes of a secret entry.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/random.h"
#include "base/secret.h"
#include "pack/pack.h"
#include "pack/tests/test_files.h"

namespace {

// What is looked for: the first bytes of the secret, kept in static memory
// so that the search itself puts no copy on the heap.
std::array<unsigned char, 16> g_needle{};
std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};

// Each block carries its length in front of it.
constexpr std::size_t kFront = alignof(std::max_align_t);

void* allocate(std::size_t n) noexcept {
  if (n > SIZE_MAX - kFront) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(n + kFront));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  return block + kFront;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kFront;
  std::size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  if (g_watching.load() && ::memmem(p, n, g_needle.data(), g_needle.size()) != nullptr) {
    g_found.fetch_add(1);
  }
  std::free(block);
}

void* allocate_or_throw(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace kestrin_pack {
namespace {

using kestrin::base::SecretBytes;
using testing::ScratchDir;

// Counts the freed blocks that held the needle while it lives.
class Watch {
 public:
  Watch() {
    g_found = 0;
    g_watching = true;
  }
  ~Watch() { g_watching = false; }
  int found() const { return g_found.load(); }
};

SecretBytes make_secret() {
  SecretBytes key(64);
  kestrin::base::random_bytes(key);
  std::memcpy(g_needle.data(), key.data(), g_needle.size());
  return key;
}

TEST(WipedMemory, TheWatchSeesAnUnwipedCopy) {
  const SecretBytes key = make_secret();
  Watch watch;
  { SecretBytes wiped(key.begin(), key.end()); }
  EXPECT_EQ(watch.found(), 0);
  { std::vector<std::uint8_t> plain(key.begin(), key.end()); }
  EXPECT_EQ(watch.found(), 1);
}

// A profile written the way the profile command writes it (level 19, 1 MiB
// groups, no write buffer), then opened, read back on all cores and its key
// entry taken into memory. `repeated` makes the key entry compress, so that
// zstd's contexts hold pieces of it on both sides.
TEST(WipedMemory, WritingAndReadingLeaveNoCopyOfAnEntry) {
  struct Case {
    const char* name;
    bool password;
    bool repeated;
    bool read_back;  // read back while writing
    bool finish;
  };
  const Case cases[] = {
      {"plain", false, false, false, true},
      {"sealed", true, false, false, true},
      {"plain, compressed", false, true, false, true},
      {"sealed, compressed", true, true, false, true},
      {"read back while written", false, true, true, true},
      {"dropped unfinished", false, true, false, false},
  };
  constexpr std::string_view kPassword = "correct horse battery";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretBytes key = make_secret();
    SecretBytes content;
    for (int i = 0; i < (c.repeated ? 40 : 1); ++i)
      content.insert(content.end(), key.begin(), key.end());
    ScratchDir dir;
    const fs::path file = dir / "profile.kspack";
    Watch watch;
    {
      auto fd = kestrin::base::open_fd(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_TRUE(fd);
      Options options;
      options.kind = "profile";
      options.app = "test";
      options.level = 19;
      options.chunk_size = std::uint64_t{1} << 20;
      if (c.password) options.password = kestrin::base::SecretString(kPassword);
      if (c.read_back) {
        auto input = FdInput::open(file);
        ASSERT_TRUE(input);
        options.read_back = std::move(*input);
      }
      FdSink sink(fd->get(), 0);
      auto writer = Writer::create(sink, std::move(options));
      ASSERT_TRUE(writer) << writer.error().message();
      ASSERT_TRUE(writer->add_bytes("device.key", 0, content, std::nullopt));
      ASSERT_TRUE(writer->add_bytes("sync.json", 0, kestrin::base::as_bytes("{}"), std::nullopt));
      if (c.finish) {
        auto summary = writer->finish(0, kestrin::json::Object{});
        ASSERT_TRUE(summary) << summary.error().message();
      }
    }
    if (c.finish) {
      const std::optional<std::string_view> password =
          c.password ? std::optional<std::string_view>(kPassword) : std::nullopt;
      auto input = FdInput::open(file);
      ASSERT_TRUE(input);
      auto reader = Reader::open(std::move(*input), password);
      ASSERT_TRUE(reader) << reader.error().message();
      std::vector<DiscardSink> sinks(reader->index().entries.size());
      std::vector<Reader::Job> jobs(sinks.size());
      for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i] = Reader::Job{i, &sinks[i], {}};
      for (const auto& r : reader->read_many(jobs, 4)) EXPECT_TRUE(r) << r.error().message();
      DiscardSink again;
      EXPECT_TRUE(reader->read_to(0, again));
      // What read_vec hands over is the caller's to wipe.
      auto got = reader->read_vec(0);
      ASSERT_TRUE(got);
      EXPECT_TRUE(kestrin::base::constant_time_equal(*got, content));
      kestrin::base::wipe(got->data(), got->size());
    }
    EXPECT_EQ(watch.found(), 0);
  }
}

}  // namespace
}  // namespace kestrin_pack
