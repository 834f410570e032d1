// Archives of a shared folder held on this device: which paths are
// archives, the names and folders of extracted entries, and extraction once
// per archive content.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "sync/archive/archive.h"
#include "sync/archive/tests/archive_bytes.h"
#include "sync/folder/folder.h"
#include "sync/service/service.h"
#include "sync/service/views.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::service {
namespace {

namespace fs = std::filesystem;
namespace at = kestrin_sync::archive::testing;
using kestrin::base::IoKind;
using kestrin::testing::TempDir;

// Tests two pure helpers for naming extracted entries, then runs a real SyncService over a
// temporary data folder and a temporary shared folder. The fixture's put writes a file and its
// index record together, since the service tells an archive's content by the hash recorded in the
// index. Some tests then change only the disk or only the index, to show which of the two an
// answer rests on. Extracted entries land one level down, in a folder per key under "opened", and
// the tests look there for what was written or left out.
const std::string kShare = "0123456789abcdef";

// Reads in binary so the bytes compare exactly; a file that cannot be opened gives an empty
// string, not an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EntryFileName, Table) {
  const std::string long_name(200, 'x');
  std::string accents;
  // Each é takes two bytes in UTF-8: 130 of them are 260 bytes, and the 120 expected back are 240.
  // The limit of 120 thus counts characters, and no sequence is cut in half.
  for (int i = 0; i < 130; ++i) accents += "\xC3\xA9";  // é
  std::string want_accents;
  for (int i = 0; i < 120; ++i) want_accents += "\xC3\xA9";
  struct Case {
    std::string wanted;
    std::string name;
  } cases[] = {
      {"docs/report.pdf", "report.pdf"},
      {"sub/what?.txt", "what.txt"},
      {"a\\b:c*d\"e<f>g|h.txt", "abcdefgh.txt"},
      {"tab\there\x7f\xC2\x85.txt", "tabhere.txt"},  // C0, DEL and C1 controls
      {"dir/", ""},
      {"..", ""},
      {"a/.", ""},
      {"a/?.", ""},  // "." once the refused character is gone
      {long_name, std::string(120, 'x')},
      {accents, want_accents},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_file_name(c.wanted), c.name) << c.wanted;
}

TEST(EntryKey, DependsOnTheContentAndTheWholeName) {
  const std::string h(64, 'a');
  const std::string k = entry_key(h, "docs/report.pdf");
  EXPECT_EQ(k.size(), 16u);
  // Both names end in "report.pdf", so a key made from the last component alone would put two
  // different entries in one folder.
  EXPECT_NE(k, entry_key(h, "other/report.pdf"));
  EXPECT_NE(k, entry_key(std::string(64, 'b'), "docs/report.pdf"));
  EXPECT_EQ(k, entry_key(h, "docs/report.pdf"));
}

class Archives : public ::testing::Test {
 protected:
  TempDir data{"archives-data"};
  TempDir root{"archives-files"};
  std::shared_ptr<SyncService> s;

  void SetUp() override {
    Options o;
    o.port = 0;
    o.local_only = true;
    auto started = SyncService::start_with(data.path(), "This PC", o);
    ASSERT_TRUE(started) << started.error().message();
    s = *started;
    // The share goes straight into the store with no peers, and with on_demand left false, so the
    // service treats the folder as held in full.
    s->with_store([&](Store& st) {
      Share sh;
      sh.id = kShare;
      sh.name = "Shared";
      sh.folder = root.path().string();
      st.shares.push_back(sh);
    });
  }
  void TearDown() override { s->shutdown(); }

  fs::path state() { return *s->share_state(kShare); }
  // Spelled out from the data folder instead of asked of the service, so the tests pin the layout
  // on disk.
  fs::path opened() { return data.path() / "shares" / kShare / "opened"; }

  // Writes the file into the folder and records it in the local index.
  void put(const std::string& rel, const at::Bytes& bytes) {
    const fs::path p = root.path() / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary: it closes at the end of this statement, so the bytes are on disk
    // before hash_file reads them.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Loads the saved index and adds to it, so files put earlier stay listed; putting the same
    // path again replaces its record with the new hash.
    folder::LocalIndex index = folder::load_index(state());
    auto h = folder::hash_file(p);
    ASSERT_TRUE(h);
    index.files[rel] = folder::Entry{rel, *h, bytes.size(), 1};
    ASSERT_TRUE(folder::save_index(state(), index));
  }
  at::Bytes sample_zip(std::string_view report) {
    // Two entries share a file name in different folders, and the third is a bare folder, which a
    // listing still counts as an item.
    return at::make_zip({{"docs/report.pdf", at::from_text(report), true},
                         {"other/report.pdf", at::from_text("other"), false},
                         {"empty/", {}, false}});
  }
  std::size_t files_under_opened() {
    std::size_t n = 0;
    std::error_code ec;
    // When nothing was ever extracted the folder may not exist; the error code then ends the loop
    // at once and the count is 0. Empty key folders do not count either.
    for (auto it = fs::recursive_directory_iterator(opened(), ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }
};

TEST_F(Archives, OnlyZip7zAndRarByExtension) {
  put("a/Photos.ZIP", sample_zip("pdf"));
  // None of these files exists, yet the answer is "not an archive" and not "no such file": the
  // extension is judged first. Only the last extension counts, so "data.7Z.bak" is refused, while
  // "Photos.ZIP" passes whatever its case.
  for (const char* p : {"backup.tar.gz", "notes.txt", "data.7Z.bak"}) {
    auto listed = s->archive_list(kShare, p);
    ASSERT_FALSE(listed) << p;
    EXPECT_EQ(listed.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(listed.error().message(), "not an archive");
    auto opened = s->archive_open(kShare, p, "x");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "not an archive");
  }
  auto listed = s->archive_list(kShare, "a/Photos.ZIP");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->kind, archive::Kind::Zip);
  ASSERT_EQ(listed->items.size(), 3u);
  EXPECT_EQ(listed->items[0].name, "docs/report.pdf");

  auto missing = s->archive_list(kShare, "gone.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such file");
}

TEST_F(Archives, EntriesAreExtractedOncePerArchiveContent) {
  put("a/b.zip", sample_zip("first"));
  auto one = s->archive_open(kShare, "a/b.zip", "docs/report.pdf");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->filename(), "report.pdf");
  // Two levels up from the file: opened/<key>/report.pdf.
  EXPECT_EQ(one->parent_path().parent_path(), opened());
  EXPECT_EQ(read_text(*one), "first");

  auto other = s->archive_open(kShare, "a/b.zip", "other/report.pdf");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->filename(), "report.pdf");
  EXPECT_NE(other->parent_path(), one->parent_path());
  EXPECT_EQ(read_text(*other), "other");

  // The archive's bytes change on disk but not in the index: the extracted
  // entry is answered without reading the archive.
  std::ofstream(root.path() / "a/b.zip", std::ios::trunc) << "no longer a zip";
  auto again = s->archive_open(kShare, "a/b.zip", "docs/report.pdf");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *one);

  // New content: a new key folder.
  put("a/b.zip", sample_zip("second"));
  auto changed = s->archive_open(kShare, "a/b.zip", "docs/report.pdf");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->parent_path(), one->parent_path());
  EXPECT_EQ(read_text(*changed), "second");
  // The earlier extraction stays as it was, so a path already handed out keeps its content after
  // the archive changes.
  EXPECT_EQ(read_text(*one), "first");
}

TEST_F(Archives, FailuresLeaveNoFileBehind) {
  put("a/b.zip", sample_zip("first"));
  put("c.rar", at::from_text("Rar!\x1a\x07\x01"));
  struct Case {
    std::string path;
    std::string entry;
    IoKind kind;
    std::string text;
  } cases[] = {
      {"a/b.zip", "docs/missing.pdf", IoKind::NotFound, "no such entry"},
      {"a/b.zip", "dir/", IoKind::InvalidInput, "bad entry name"},
      {"a/b.zip", "..", IoKind::InvalidInput, "bad entry name"},
      {"c.rar", "x.txt", IoKind::Unsupported, "a rar entry opens only with the whole archive"},
      {"../b.zip", "x.txt", IoKind::InvalidInput, "bad path"},
  };
  // "dir/" and ".." are the names that entry_file_name turns into an empty string, and an entry
  // without a usable file name is refused.
  for (const auto& c : cases) {
    auto r = s->archive_open(kShare, c.path, c.entry);
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().message(), c.text) << c.entry;
    EXPECT_EQ(r.error().kind, c.kind) << c.entry;
  }
  EXPECT_EQ(files_under_opened(), 0u);
}

TEST_F(Archives, AnArchiveBehindALinkIsNotReadThroughIt) {
  // A link inside the shared folder to a file elsewhere: the entry is not
  // here, so the archive is never opened through the link.
  TempDir outside{"archives-outside"};
  const at::Bytes zip = sample_zip("outside");
  std::ofstream(outside.path() / "x.zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
  fs::create_symlink(outside.path() / "x.zip", root.path() / "x.zip");
  folder::LocalIndex index;
  // The record carries the target's true size and a made-up hash, so the refusal cannot come from
  // the path being absent from the index.
  index.files["x.zip"] = folder::Entry{"x.zip", std::string(64, 'a'), zip.size(), 1};
  ASSERT_TRUE(folder::save_index(state(), index));
  auto opened_entry = s->archive_open(kShare, "x.zip", "docs/report.pdf");
  ASSERT_FALSE(opened_entry);
  EXPECT_EQ(files_under_opened(), 0u);
}

}  // namespace
}  // namespace kestrin_sync::service
