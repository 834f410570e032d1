// The export file writer: options, groups and pieces, identical contents,
// deltas and their depth, and files that change while they are packed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/file.h"
#include "base/random.h"
#include "pack/pack.h"
#include "pack/tests/test_files.h"

namespace kestrin_pack {
namespace {

using testing::ScratchDir;

Options options(std::uint64_t chunk = kMaxGroup, int level = 3) {
  Options o;
  o.kind = "folder";
  o.app = "test";
  o.chunk_size = chunk;
  o.level = level;
  return o;
}

Writer make(VectorSink& out, Options o = options()) {
  auto w = Writer::create(out, std::move(o));
  EXPECT_TRUE(w.has_value()) << w.error().message();
  return std::move(*w);
}

Reader reopen(VectorSink& out, std::optional<std::string_view> password = std::nullopt) {
  auto r = Reader::open(std::make_unique<MemoryInput>(out.data()), password);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

ByteView view(std::string_view s) { return kestrin::base::as_bytes(s); }

std::string read_all(Reader& r, std::uint64_t entry) {
  auto bytes = r.read_vec(entry);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes ? std::string(kestrin::base::as_text(*bytes)) : std::string();
}

TEST(WriterOptions, LevelsAndChunkSizes) {
  struct Case {
    int level;
    std::uint64_t chunk;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0, 4096, false},
                                         {23, 4096, false},
                                         {3, 4095, false},
                                         {3, kMaxGroup + 1, false},
                                         {22, 4096, true},
                                         {1, kMaxGroup, true}}) {
    VectorSink out;
    auto w = Writer::create(out, options(c.chunk, c.level));
    EXPECT_EQ(w.has_value(), c.ok) << c.level << " " << c.chunk;
    if (!c.ok) {
      EXPECT_EQ(w.error(), Error::refused(reason::kOptions));
    }
  }
}

TEST(WriterOptions, PasswordsCountCharactersNotBytes) {
  VectorSink out;
  Options short_one = options();
  short_one.password = kestrin::base::SecretString("123456789");
  auto refused = Writer::create(out, std::move(short_one));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error(Error::PasswordShort));
  EXPECT_EQ(refused.error().message(), "the password is too short");

  // Ten characters of three bytes each.
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xe2\x82\xac";
  Options ok = options();
  ok.password = kestrin::base::SecretString(wide);
  VectorSink sealed;
  Writer w = make(sealed, std::move(ok));
  ASSERT_TRUE(w.finish(0, nullptr).has_value());
  EXPECT_EQ(sealed.data()[7], 1);  // flags
  EXPECT_EQ(kestrin::base::load_le32(sealed.data().data() + 8), kArgonMemoryKib);
  Reader r = reopen(sealed, wide);
  EXPECT_TRUE(r.sealed());
}

TEST(Writer, AnEmptyExportIsHeaderIndexAndTrailer) {
  VectorSink out;
  Writer w = make(out);
  auto summary = w.finish(42, kestrin::json::Value("s"));
  ASSERT_TRUE(summary.has_value());
  const Bytes& b = out.data();
  EXPECT_EQ(summary->size, b.size());
  EXPECT_EQ(b[kHeaderSize], kKindIndex);
  EXPECT_EQ(kestrin::base::load_le64(b.data() + b.size() - 24), kHeaderSize);
  EXPECT_EQ(kestrin::base::load_le64(b.data() + b.size() - 16), 1u);
  EXPECT_EQ(kestrin::base::load_le32(b.data() + kHeaderSize + 5) + kRecordHeadSize + kHeaderSize +
                kTrailerSize,
            b.size());
  Reader r = reopen(out);
  EXPECT_TRUE(r.index().records.empty());
  EXPECT_TRUE(r.index().entries.empty());
  EXPECT_EQ(r.index().created_ns, 42);
  EXPECT_EQ(r.index().settings, kestrin::json::Value("s"));
}

TEST(Writer, IdenticalContentsAreStoredOnce) {
  ScratchDir dir;
  dir.write("a", "same bytes");
  dir.write("b", "same bytes");
  dir.write("e1", "");
  dir.write("e2", "");
  VectorSink out;
  Writer w = make(out);
  EXPECT_EQ(*w.add_file("a", 1, dir / "a", std::nullopt), 0u);
  EXPECT_EQ(*w.add_file("b", 2, dir / "b", std::nullopt), 1u);
  EXPECT_EQ(*w.add_bytes("c", 3, view("same bytes"), std::nullopt), 2u);
  EXPECT_EQ(*w.add_file("e1", 4, dir / "e1", std::nullopt), 3u);
  EXPECT_EQ(*w.add_file("e2", 5, dir / "e2", std::nullopt), 4u);
  EXPECT_EQ(w.entries()[1].src, Source(Same{0}));
  EXPECT_EQ(w.entries()[2].src, Source(Same{0}));
  EXPECT_EQ(w.entries()[3].src, Source(Empty{}));
  EXPECT_EQ(w.entries()[3].h, kestrin::base::blake3(ByteView{}).hex());
  EXPECT_EQ(w.entries()[4].src, Source(Same{3}));
  auto summary = w.finish(0, nullptr);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->same, 3u);
  EXPECT_EQ(summary->files, 5u);
  EXPECT_EQ(summary->bytes, 30u);
  Reader r = reopen(out);
  ASSERT_EQ(r.index().records.size(), 1u);
  EXPECT_EQ(read_all(r, 2), "same bytes");
  EXPECT_EQ(read_all(r, 4), "");
}

TEST(Writer, FilesAreCutAtGroupEndsAndShareGroups) {
  ScratchDir dir;
  std::string big(10'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  dir.write("big", big);
  VectorSink out;
  Writer w = make(out, options(4096));
  ASSERT_TRUE(w.add_file("big", 0, dir / "big", std::nullopt).has_value());
  EXPECT_EQ(w.entries()[0].src, Source(Chunks{{{0, 0, 4096}, {1, 0, 4096}, {2, 0, 1808}}}));
  ASSERT_TRUE(w.add_bytes("small1", 0, view("0123456789"), std::nullopt).has_value());
  ASSERT_TRUE(w.add_bytes("small2", 0, view("abc"), std::nullopt).has_value());
  EXPECT_EQ(w.entries()[1].src, Source(Chunks{{{2, 1808, 10}}}));
  EXPECT_EQ(w.entries()[2].src, Source(Chunks{{{2, 1818, 3}}}));
  ASSERT_TRUE(w.finish(0, nullptr).has_value());
  Reader r = reopen(out);
  EXPECT_EQ(r.index().records.size(), 3u);
  EXPECT_EQ(read_all(r, 0), big);
  EXPECT_EQ(read_all(r, 2), "abc");
}

TEST(Writer, GroupsThatDoNotCompressAreStoredAsTheyAre) {
  Bytes noise(8192);
  kestrin::base::random_bytes(noise);
  const std::string text(8192, 'x');
  // Random bytes that repeat 1 MiB further on: only long matches shrink them.
  Bytes twice(std::size_t{1} << 20);
  kestrin::base::random_bytes(twice);
  twice.insert(twice.end(), twice.begin(), twice.end());
  struct Case {
    ByteView content;
    std::uint64_t chunk;
    int level;
    bool compressed;
  };
  for (const Case& c : std::vector<Case>{{noise, 4096, 3, false},
                                         {view(text), 4096, 3, true},
                                         {noise, 4096, 19, false},
                                         {view(text), 4096, 19, true},
                                         {twice, twice.size(), 19, true}}) {
    SCOPED_TRACE(::testing::Message() << c.content.size() << " bytes at level " << c.level);
    VectorSink out;
    Writer w = make(out, options(c.chunk, c.level));
    ASSERT_TRUE(w.add_bytes("f", 0, c.content, std::nullopt));
    ASSERT_TRUE(w.finish(0, nullptr).has_value());
    const Bytes& b = out.data();
    EXPECT_EQ(b[kHeaderSize], c.compressed ? kKindCompressed : kKindStored);
    const std::uint32_t raw = kestrin::base::load_le32(b.data() + kHeaderSize + 1);
    const std::uint32_t stored = kestrin::base::load_le32(b.data() + kHeaderSize + 5);
    EXPECT_EQ(raw, c.chunk);
    if (c.compressed) {
      EXPECT_LT(stored, raw * 3 / 4);
    } else {
      EXPECT_EQ(stored, raw + kTagSize);
    }
    Reader r = reopen(out);
    EXPECT_EQ(r.read_vec(0).value(), Bytes(c.content.begin(), c.content.end()));
  }
}

TEST(Writer, AnIndexCompressedInSeveralJobsReadsBack) {
  // Over 700 KiB of index text, which is compressed in jobs side by side.
  VectorSink out;
  Writer w = make(out);
  for (int i = 0; i < 4000; ++i) {
    ASSERT_TRUE(w.add_dir("folder-" + std::to_string(i) + "/" + std::string(100, 'a' + i % 26),
                          std::int64_t{1'700'000'000'123'456'789} + i * 7919));
  }
  const std::vector<Entry> written = w.entries();
  ASSERT_TRUE(w.finish(0, nullptr).has_value());
  Reader r = reopen(out);
  EXPECT_EQ(r.index().entries, written);
}

std::string text_of(int seed, std::size_t size) {
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < size) out += "line " + std::to_string(gen() % 1000) + " of the text\n";
  out.resize(size);
  return out;
}

TEST(Writer, VersionsBecomeDeltasWhenThatPays) {
  const std::string base = text_of(1, 50'000);
  std::string close = base;
  close.replace(20'000, 5, "EDITS");
  std::string unrelated(50'000, '\0');
  std::mt19937 gen(2);
  for (char& c : unrelated) c = static_cast<char>(gen());
  VectorSink out;
  Writer w = make(out);
  const std::uint64_t b = *w.add_bytes("doc", 0, view(base), std::nullopt);
  const std::uint64_t v1 = *w.add_version("doc", 0, view(close), 10, b, view(base));
  const std::uint64_t v2 = *w.add_version("doc", 0, view(unrelated), 9, v1, view(close));
  EXPECT_TRUE(std::holds_alternative<Delta>(w.entries()[v1].src));
  EXPECT_TRUE(std::holds_alternative<Chunks>(w.entries()[v2].src));
  auto summary = w.finish(0, nullptr);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->deltas, 1u);
  Reader r = reopen(out);
  EXPECT_EQ(read_all(r, v1), close);
  EXPECT_EQ(read_all(r, v2), unrelated);
  EXPECT_EQ(r.index().entries[v1].rev, 10);
}

TEST(Writer, DeltaChainsStopAtTheDepthLimit) {
  std::string content = text_of(3, 20'000);
  VectorSink out;
  Writer w = make(out);
  std::uint64_t base = *w.add_bytes("f", 0, view(content), std::nullopt);
  std::vector<std::string> versions;
  for (int depth = 1; depth <= 9; ++depth) {
    std::string next = content;
    next.replace(100 * depth, 4, "V" + std::to_string(1000 + depth).substr(1));
    const std::uint64_t e = *w.add_version("f", 0, view(next), depth, base, view(content));
    EXPECT_EQ(std::holds_alternative<Delta>(w.entries()[e].src), depth <= 8) << depth;
    versions.push_back(next);
    base = e;
    content = next;
  }
  ASSERT_TRUE(w.finish(0, nullptr).has_value());
  Reader r = reopen(out);
  for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(read_all(r, i + 1), versions[i]);
}

// A version equal to an earlier one is a `Same` of it and inherits its delta
// depth, so a delta on top of it still respects the limit: the file reads
// back.
TEST(Writer, SameEntriesKeepTheirTargetsDepth) {
  const std::string first = text_of(4, 20'000);
  std::string content = first;
  VectorSink out;
  Writer w = make(out);
  std::uint64_t base = *w.add_bytes("f", 0, view(content), std::nullopt);
  for (int depth = 1; depth <= 8; ++depth) {
    std::string next = content;
    next.replace(100 * depth, 1, "#");
    base = *w.add_version("f", 0, view(next), depth, base, view(content));
    content = next;
  }
  const std::uint64_t same = *w.add_version("g", 0, view(content), std::nullopt, 0, view(first));
  EXPECT_EQ(w.entries()[same].src, Source(Same{base}));
  std::string after = content;
  after.replace(5000, 1, "!");
  const std::uint64_t last = *w.add_version("g", 0, view(after), 100, same, view(content));
  EXPECT_TRUE(std::holds_alternative<Chunks>(w.entries()[last].src));
  ASSERT_TRUE(w.finish(0, nullptr).has_value());
  Reader r = reopen(out);
  EXPECT_EQ(read_all(r, last), after);
  EXPECT_EQ(read_all(r, same), content);
}

TEST(Writer, AVersionNeedsItsRealBase) {
  VectorSink out;
  Writer w = make(out);
  ASSERT_TRUE(w.add_dir("d", 0).has_value());
  ASSERT_TRUE(w.add_bytes("d/f", 0, view("base"), std::nullopt).has_value());
  struct Case {
    std::uint64_t base;
    std::string_view content;
  };
  for (const Case& c : std::vector<Case>{{2, "base"}, {0, ""}, {1, "other"}}) {
    auto v = w.add_version("d/f", 0, view("version"), 1, c.base, view(c.content));
    ASSERT_FALSE(v.has_value()) << c.base;
    EXPECT_EQ(v.error(), Error::refused(reason::kBaseMismatch));
  }
  // A base that the compressor cannot take as a dictionary (it begins with
  // the dictionary magic) keeps the version whole instead of failing.
  std::string magic("\x37\xa4\x30\xec", 4);
  magic += text_of(5, 3000);
  std::string edited = magic;
  edited[2000] = '#';
  const std::uint64_t b = *w.add_bytes("m", 0, view(magic), std::nullopt);
  auto v = w.add_version("m", 0, view(edited), 1, b, view(magic));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(w.finish(0, nullptr).has_value());
  Reader r = reopen(out);
  EXPECT_EQ(read_all(r, *v), edited);
}

TEST(Writer, RefusesUnsafeNames) {
  VectorSink out;
  Writer w = make(out);
  for (std::string_view p : {"../x", "/abs", "a//b", "a\\b"}) {
    EXPECT_EQ(w.add_dir(p, 0).error(), Error::refused(reason::kUnsafeName)) << p;
    EXPECT_EQ(w.add_bytes(p, 0, view("x"), std::nullopt).error(),
              Error::refused(reason::kUnsafeName));
  }
  EXPECT_TRUE(w.entries().empty());
}

// A source that gives other bytes on the second pass fails as changed, and
// the writer goes on with other entries. The source is a link: to a pipe
// while the first pass reads, then to a longer file.
TEST(Writer, AFileThatChangesWhileItIsPackedIsRefused) {
  ScratchDir dir;
  const fs::path fifo = dir / "fifo";
  const fs::path link = dir / "source";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir.write("longer", "first and more");
  fs::create_symlink(fifo, link);
  std::thread feeder([&] {
    // Opening blocks until the first pass opens the pipe to read.
    auto fd = kestrin::base::open_fd(fifo, O_WRONLY);
    fs::create_symlink(dir / "longer", dir / "next");
    fs::rename(dir / "next", link);
    if (fd) (void)kestrin::base::write_all(fd->get(), view("first"));
  });
  VectorSink out;
  Writer w = make(out);
  auto added = w.add_file("f", 0, link, std::nullopt);
  feeder.join();
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), Error::damaged(reason::kChangedWhilePacked));
  ASSERT_TRUE(w.add_bytes("g", 0, view("fine"), std::nullopt).has_value());
  ASSERT_TRUE(w.finish(0, nullptr).has_value());
  Reader r = reopen(out);
  ASSERT_EQ(r.index().entries.size(), 1u);
  EXPECT_EQ(read_all(r, 0), "fine");
}

// A file from disk is read once when it can be: a copy of stored bytes
// that fits in the group is taken back out of it, and one that does not fit
// is found before any of it is stored. Either way the bytes that follow
// start where the first copy ended, and every entry reads back.
TEST(Writer, CopiesReadFromDiskLeaveNoBytesBehind) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t chunk;
  };
  for (const Case& c :
       std::vector<Case>{{"fits in the group", 1000, 4096}, {"spans groups", 10'000, 4096}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<char>('a' + i * 13 % 26);
    }
    dir.write("a", content);
    dir.write("b", content);
    dir.write("c", "after");
    VectorSink out;
    Writer w = make(out, options(c.chunk));
    ASSERT_TRUE(w.add_file("a", 1, dir / "a", std::nullopt).has_value());
    ASSERT_TRUE(w.add_file("b", 2, dir / "b", std::nullopt).has_value());
    ASSERT_TRUE(w.add_file("c", 3, dir / "c", std::nullopt).has_value());
    EXPECT_EQ(w.entries()[1].src, Source(Same{0}));
    const auto& last = std::get<Chunks>(w.entries()[2].src).c;
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].f * c.chunk + last[0].o, c.size);
    auto summary = w.finish(0, nullptr);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->same, 1u);
    Reader r = reopen(out);
    EXPECT_EQ(read_all(r, 0), content);
    EXPECT_EQ(read_all(r, 1), content);
    EXPECT_EQ(read_all(r, 2), "after");
  }
}

// Read in one pass, a file that holds more than its size said when it was
// opened (a file of the process table here, which says 0) changed while it
// was read: it is refused and leaves nothing in the group.
TEST(Writer, AFileLongerThanItsSizeWhenOpenedIsRefused) {
  const fs::path source = "/proc/self/status";
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
    GTEST_SKIP() << "no process table file of size 0";
  }
  VectorSink out;
  Writer w = make(out);
  auto added = w.add_file("status", 0, source, std::nullopt);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), Error::damaged(reason::kChangedWhilePacked));
  ASSERT_TRUE(w.add_bytes("next", 0, view("next"), std::nullopt).has_value());
  EXPECT_EQ(w.entries()[0].src, Source(Chunks{{{0, 0, 4}}}));
  ASSERT_TRUE(w.finish(0, nullptr).has_value());
  Reader r = reopen(out);
  EXPECT_EQ(read_all(r, 0), "next");
}

// Large files are hashed in pieces while they are read; wherever group
// ends cut them (after a small file, in groups of every size), the hash is
// the file's and the bytes read back whole, with a copy found as such.
TEST(Writer, LargeFilesHashedInPiecesKeepTheirHash) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::mt19937 rng(5);
  ScratchDir dir;
  for (const std::size_t size : {4 * kMiB, 4 * kMiB + 1, 5 * kMiB + kMiB / 2 + 7}) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>('a' + rng() % 16);
    const fs::path source = dir.write("big", content);
    for (const std::uint64_t chunk : {std::uint64_t{4096}, std::uint64_t{3 * kMiB}, kMaxGroup}) {
      VectorSink out;
      Writer w = make(out, options(chunk, 1));
      ASSERT_TRUE(w.add_bytes("small", 0, view("a small file first"), std::nullopt).has_value());
      ASSERT_TRUE(w.add_file("big", 0, source, std::nullopt).has_value()) << size << " " << chunk;
      ASSERT_TRUE(w.add_file("copy", 0, source, std::nullopt).has_value());
      EXPECT_EQ(w.entries()[1].h, kestrin::base::blake3(view(content)).hex())
          << size << " " << chunk;
      EXPECT_EQ(w.entries()[2].src, Source(Same{1}));
      ASSERT_TRUE(w.finish(0, nullptr).has_value());
      Reader r = reopen(out);
      EXPECT_TRUE(read_all(r, 1) == content) << size << " " << chunk;
    }
  }
}

// Many groups compressed side by side still land in the file in order.
TEST(Writer, ManyGroupsArriveInOrder) {
  VectorSink out;
  Writer w = make(out, options(4096));
  std::mt19937 rng(7);
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) {
    std::string c(1000 + rng() % 9000, '\0');
    for (char& ch : c) ch = static_cast<char>(i % 2 == 0 ? 'a' + rng() % 4 : rng());
    ASSERT_TRUE(w.add_bytes("f" + std::to_string(i), 0, view(c), std::nullopt).has_value());
    contents.push_back(std::move(c));
  }
  ASSERT_TRUE(w.finish(0, nullptr).has_value());
  Reader r = reopen(out);
  EXPECT_GT(r.index().records.size(), 20u);
  for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(read_all(r, i), contents[i]) << i;
}

// A sink over a file that spoils one of its writes on the way there: the
// `nth` write (from 1) has a byte flipped, or never reaches the file.
class SpoilingSink final : public Sink {
 public:
  enum class Harm : std::uint8_t { None, Flip, Drop };
  SpoilingSink(int fd, int nth, Harm harm) : file_(fd, 0), nth_(nth), harm_(harm) {}
  std::expected<void, IoError> write(ByteView data) override {
    if (++count_ != nth_ || harm_ == Harm::None) return file_.write(data);
    if (harm_ == Harm::Drop) return {};
    Bytes copy(data.begin(), data.end());
    copy[copy.size() / 2] ^= 0x20;
    return file_.write(copy);
  }
  std::expected<void, IoError> flush() override { return file_.flush(); }

 private:
  FdSink file_;
  int count_ = 0;
  int nth_;
  SpoilingSink::Harm harm_;
};

// Given the file it writes, the writer reads back every group as it goes
// and finds a group that did not reach the file as it was sent, plain or
// sealed. The third write is the first group's stored bytes (after the
// header and the record's head).
TEST(WriterReadBack, FindsWhatDidNotReachTheFile) {
  using Harm = SpoilingSink::Harm;
  struct Case {
    Harm harm;
    bool sealed;
    std::optional<Error::Kind> fails;
    std::string_view why;  // any reason when empty
  };
  // A group left out is found missing, or changed once the next group
  // took its place, depending on when it is read back.
  const std::vector<Case> cases{
      {Harm::None, false, std::nullopt, ""},
      {Harm::None, true, std::nullopt, ""},
      {Harm::Flip, false, Error::Damaged, reason::kPartChanged},
      {Harm::Flip, true, Error::WrongPassword, ""},
      {Harm::Drop, false, Error::Damaged, ""},
  };
  std::mt19937 rng(11);
  std::vector<std::string> contents;
  for (int i = 0; i < 30; ++i) {
    std::string c(500 + rng() % 3000, '\0');
    for (char& ch : c) ch = static_cast<char>('a' + rng() % 3);
    contents.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    ScratchDir dir;
    const fs::path file = dir / "out.kspack";
    auto fd = kestrin::base::open_fd(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.has_value());
    SpoilingSink sink(fd->get(), 3, c.harm);
    Options o = options(4096);
    if (c.sealed) o.password = kestrin::base::SecretString("a long enough password");
    auto back = FdInput::open(file);
    ASSERT_TRUE(back.has_value());
    o.read_back = std::move(*back);
    auto w = Writer::create(sink, std::move(o));
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->add_dir("d", 0).has_value());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      ASSERT_TRUE(w->add_bytes("d/f" + std::to_string(i), 0, view(contents[i]), std::nullopt));
    }
    // A copy and an empty file name no bytes of their own.
    ASSERT_TRUE(w->add_bytes("d/copy", 0, view(contents[4]), std::nullopt).has_value());
    ASSERT_TRUE(w->add_bytes("d/empty", 0, view(""), std::nullopt).has_value());
    auto done = w->finish(0, nullptr);
    if (c.fails) {
      ASSERT_FALSE(done.has_value()) << static_cast<int>(c.harm);
      EXPECT_EQ(done.error().kind(), *c.fails) << done.error().message();
      if (!c.why.empty()) {
        EXPECT_EQ(done.error().reason(), c.why);
      }
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->checked, contents.size() + 3);
    EXPECT_GT(w->records().size(), 5u);
    auto r = Reader::open_file(
        file, c.sealed ? std::optional<std::string_view>("a long enough password") : std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->index().records, w->records());
    EXPECT_EQ(r->index().entries, w->entries());
    for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(read_all(*r, i + 1), contents[i]);
  }
}

TEST(Writer, MissingSourceIsAnInputOutputError) {
  ScratchDir dir;
  VectorSink out;
  Writer w = make(out);
  auto added = w.add_file("f", 0, dir / "nope", std::nullopt);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), Error::Io);
  EXPECT_EQ(added.error().io_error().kind, kestrin::base::IoKind::NotFound);
}

// What the writer writes for given inputs never changes: two exports of a
// fixed folder (folders, text, random bytes, a copy, an empty file, a file
// across groups, saved versions) are pinned by their BLAKE3. One packs
// small groups at the slowest level; the other a group large enough to be
// compressed in jobs side by side (the slow levels' way with long groups).
TEST(Writer, TheSameInputGivesTheSameBytes) {
  ScratchDir dir;
  std::string random(300'000, '\0');
  std::mt19937 gen(11);
  for (char& c : random) c = static_cast<char>(gen());
  const std::string text = text_of(5, 200'000);
  const fs::path text_file = dir.write("docs/notes.txt", text);
  const fs::path random_file = dir.write("data/noise.bin", random);
  const fs::path copy_file = dir.write("docs/copy.txt", text);
  const fs::path empty_file = dir.write("empty", "");
  const fs::path big_file = dir.write("big.log", text_of(6, 17'000'000));

  struct Case {
    std::uint64_t chunk;
    int level;
    bool big;
    std::string_view blake3;
  };
  const std::vector<Case> cases = {
      {64 << 10, 19, false, "df1e4649c04523bd0b2e09e79a93fdeb7a68a2e0e36e005325cb04db3e081b51"},
      {32 << 20, 10, true, "2fae1ffaa2a2889932dee5c0328d5446a6fdbd4ef95e6ed6d052f92f2b9053f2"},
  };
  for (const Case& c : cases) {
    VectorSink out;
    Writer w = make(out, options(c.chunk, c.level));
    ASSERT_TRUE(w.add_dir("data", 1'000).has_value());
    ASSERT_TRUE(w.add_dir("docs", 2'000).has_value());
    for (const auto& [rel, path] :
         std::vector<std::pair<std::string, fs::path>>{{"data/noise.bin", random_file},
                                                       {"docs/copy.txt", copy_file},
                                                       {"docs/notes.txt", text_file},
                                                       {"empty", empty_file}}) {
      ASSERT_TRUE(w.add_file(rel, 3'000, path, std::nullopt).has_value()) << rel;
    }
    if (c.big) {
      ASSERT_TRUE(w.add_file("big.log", 4'000, big_file, std::nullopt).has_value());
    }
    std::string older = text;
    older.replace(1'000, 6, "EARLY!");
    const std::uint64_t v1 = *w.add_bytes("docs/notes.txt", 5'000, view(older), 7);
    std::string oldest = older;
    oldest.resize(150'000);
    ASSERT_TRUE(w.add_version("docs/notes.txt", 6'000, view(oldest), 6, v1, view(older)));
    auto summary = w.finish(1'700'000'000'123'456'789, kestrin::json::Object{{"label", "fixed"}});
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(kestrin::base::blake3(out.data()).hex(), c.blake3) << c.chunk << " " << c.level;
  }
}

}  // namespace
}  // namespace kestrin_pack
