// A protected folder held open for a pass: a file reached from it must be
// the file its path names now, whatever happened to the folder since it was
// opened, and every answer must be the one of the long way from the path.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/file.h"
#include "engine/capture/capture.h"
#include "testing/temp_dir.h"

namespace kestrin::capture {
namespace {

namespace fs = std::filesystem;

// The tests open a protected folder, change the tree or choose an odd path, and then reach a file
// twice: from the held descriptor and by the path alone. Both results are turned into short
// strings, so contents, error kinds and error numbers can be compared with one equality. The
// folder has to be opened before the change, since a descriptor keeps pointing at the folder it
// was opened on even when the path names another one.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::replace_file(p, base::as_bytes(text), {.mode = 0644, .sync_folder = false}));
}

// What reaching the file gave: its content, or the error's kind and number.
std::string opened(const Result<base::UniqueFd>& fd) {
  // An error without a system error inside gives the number 0, so refusals made by the engine
  // itself can be compared as well.
  if (!fd) {
    const base::IoError* io = fd.error().io_error();
    return "error " + std::to_string(static_cast<int>(fd.error().kind())) + " " +
           std::to_string(io ? io->os_code : 0);
  }
  // The test files hold a few bytes each, so 64 are enough. Only the *n bytes that were read go
  // into the text, not the rest of the buffer.
  base::Bytes buf(64);
  auto n = base::read_full(fd->get(), buf);
  if (!n) return "unreadable";
  return std::string(base::as_text(base::ByteView(buf.data(), *n)));
}

std::string looked(const std::expected<std::optional<struct stat>, BeneathError>& st) {
  // A failure and an absent file give different strings, so one road may not report an error where
  // the other reports nothing there. From the mode only the file type is kept, not the
  // permissions.
  if (!st) return "error " + std::to_string(st.error().error.os_code);
  if (!*st) return "none";
  return "mode " + std::to_string((*st)->st_mode & S_IFMT) + " size " +
         std::to_string((*st)->st_size);
}

TEST(HeldFolderTest, AFileReachedFromTheHeldFolderIsTheOneItsPathNamesNow) {
  struct Case {
    const char* name;
    // Changes the tree after the protected folder was opened.
    std::function<void(const fs::path& root, const fs::path& elsewhere)> change;
    const char* content;  // what opening root/sub/a.txt must read
  };
  const Case cases[] = {
      {"nothing changed", [](const fs::path&, const fs::path&) {}, "mine"},
      {"the folder moved away and a new one made in its place",
       [](const fs::path& root, const fs::path&) {
         // The held descriptor follows the renamed folder, where a.txt still reads "mine". The
         // expected "new" shows that the folder now at the path counts.
         fs::rename(root, root.string() + ".old");
         write(root / "sub" / "a.txt", "new");
       },
       "new"},
      {"a link in the protected folder's place",
       [](const fs::path& root, const fs::path& elsewhere) {
         // If the link were followed, the file would read "theirs". The next two cases put the
         // link one level lower and then in the file's own place, so each part of the path is
         // covered.
         fs::rename(root, root.string() + ".old");
         fs::create_directory_symlink(elsewhere, root);
       },
       nullptr},
      {"a link in place of the folder below",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::rename(root / "sub", root / "sub.old");
         fs::create_directory_symlink(elsewhere / "sub", root / "sub");
       },
       nullptr},
      {"a link in the file's place",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::remove(root / "sub" / "a.txt");
         fs::create_symlink(elsewhere / "sub" / "a.txt", root / "sub" / "a.txt");
       },
       nullptr},
      {"a pipe in the file's place",
       [](const fs::path& root, const fs::path&) {
         fs::remove(root / "sub" / "a.txt");
         // Opening a pipe for reading normally waits for a writer, and there is none here. The
         // pipe has to be refused without waiting, or the test would hang.
         ASSERT_EQ(::mkfifo((root / "sub" / "a.txt").c_str(), 0644), 0);
       },
       nullptr},
      {"the file gone",
       [](const fs::path& root, const fs::path&) { fs::remove(root / "sub" / "a.txt"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes move and delete parts of the tree, so each case starts from a fresh folder.
    const kestrin::testing::TempDir tmp("held");
    const fs::path root = tmp / "protected";
    const fs::path elsewhere = tmp / "elsewhere";
    write(root / "sub" / "a.txt", "mine");
    write(elsewhere / "sub" / "a.txt", "theirs");
    auto held = HeldFolder::open(root);
    ASSERT_TRUE(held.has_value());
    c.change(root, elsewhere);

    const fs::path file = root / "sub" / "a.txt";
    const std::string from_held = opened(open_source(root, file, held->get()));
    // Agreement with the long way is checked even where the exact error is not fixed, so both must
    // fail with the same kind and number.
    EXPECT_EQ(from_held, opened(open_source(root, file)));
    if (c.content != nullptr) {
      EXPECT_EQ(from_held, c.content);
    } else {
      EXPECT_TRUE(from_held.starts_with("error")) << from_held;
    }
    // No expected value is given for the metadata; the rule is that the held folder may not change
    // the answer.
    EXPECT_EQ(looked(source_metadata_beneath(root, file, held->get())),
              looked(source_metadata_beneath(root, file)));
  }
}

TEST(HeldFolderTest, APathOutsideTheHeldFolderIsRefusedAsTheLongWayRefusesIt) {
  const kestrin::testing::TempDir tmp("held");
  const fs::path root = tmp / "protected";
  write(root / "a.txt", "mine");
  write(tmp / "outside.txt", "theirs");
  auto held = HeldFolder::open(root);
  ASSERT_TRUE(held.has_value());
  // The first path lies beside the folder. The second starts with the folder's own path but leaves
  // it through "..", so comparing beginnings would not be enough. The third is the folder itself,
  // which has no file name below it.
  for (const fs::path& p : {tmp / "outside.txt", root / ".." / "outside.txt", root}) {
    SCOPED_TRACE(p.string());
    const std::string from_held = opened(open_source(root, p, held->get()));
    EXPECT_TRUE(from_held.starts_with("error")) << from_held;
    EXPECT_EQ(from_held, opened(open_source(root, p)));
  }
}

}  // namespace
}  // namespace kestrin::capture
