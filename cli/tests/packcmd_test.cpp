// The machinery of the folder export commands, in process: the password
// line, failure words, output lines, the safe creation of export files, the
// walk of a folder and the names of version files.

#include "cli/packcmd.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "base/file.h"
#include "cli/tests/cli_process.h"
#include "pack/pack.h"
#include "pack/tests/craft.h"

namespace kestrin_cli::packcmd {
namespace {

namespace json = kestrin::json;
using kestrin::base::IoError;
using kestrin::base::IoKind;
using kestrin::base::StringWriter;
using testing::read_all;
using testing::TempDir;

void write_file(const fs::path& p, std::string_view bytes) {
  ASSERT_TRUE(testing::put_file(p, bytes)) << p;
}

kestrin::base::UniqueFd stream_of(const std::string& text) {
  kestrin::base::UniqueFd fd(::memfd_create("password", MFD_CLOEXEC));
  EXPECT_TRUE(kestrin::base::write_all(fd.get(), kestrin::base::as_bytes(text)));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

// A writer of a folder export into `sink`.
auto folder_writer(kestrin_pack::VectorSink& sink, std::int32_t level = 19) {
  kestrin_pack::Options o;
  o.kind = "folder";
  o.app = std::string(kApp);
  o.level = level;
  return kestrin_pack::Writer::create(sink, std::move(o));
}

TEST(ReadPassword, FirstLineWithoutItsLineEndsOnly) {
  struct Case {
    std::string input;
    std::optional<std::string> password;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"\r\r\n", std::nullopt},
      {"  spaced pw\t\r\n", "  spaced pw\t"},
      {"pw\r\r\nsecond\n", "pw"},
      {"no line end", "no line end"},
      {"p\xc3\xa4ss\n", "p\xc3\xa4ss"},
  };
  for (const Case& c : cases) {
    auto fd = stream_of(c.input);
    auto got = read_password(fd.get());
    ASSERT_TRUE(got.has_value()) << c.input;
    ASSERT_EQ(got->has_value(), c.password.has_value()) << c.input;
    if (c.password) {
      EXPECT_EQ((*got)->view(), *c.password);
    }
  }
  auto bad = stream_of("\xff\xfe\n");
  auto got = read_password(bad.get());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "io");
}

TEST(Fail, WordsOfEachError) {
  using kestrin_pack::Error;
  struct Case {
    Fail fail;
    std::string_view code;
    std::string message;
  };
  const IoError not_found = IoError::from_errno(ENOENT);
  const std::vector<Case> cases = {
      {Fail::io(not_found), "not_found", not_found.text},
      {Fail::io(IoError::from_errno(EACCES)), "permission", IoError::from_errno(EACCES).text},
      {Fail::io(IoError::from_errno(EEXIST)), "exists", IoError::from_errno(EEXIST).text},
      {Fail::io(IoError::from_errno(ENOSPC)), "disk_full", IoError::from_errno(ENOSPC).text},
      {Fail::io(IoError::from_errno(EIO)), "io", IoError::from_errno(EIO).text},
      // Carried by the library, only "exists" and "disk_full" are told apart.
      {Fail::pack(Error::io(not_found)), "io", not_found.text},
      {Fail::pack(Error::io(IoError::from_errno(EACCES))), "io", IoError::from_errno(EACCES).text},
      {Fail::pack(Error::io(IoError::from_errno(ENOSPC))), "disk_full",
       IoError::from_errno(ENOSPC).text},
      {Fail::pack(Error::io(
           IoError::custom(IoKind::AlreadyExists, "a file with this name is already there"))),
       "exists", "a file with this name is already there"},
      {Fail::pack(Error(Error::WrongPassword)), "wrong_password",
       "the password is wrong, or the file was changed"},
      {Fail::pack(Error(Error::NeedsPassword)), "needs_password",
       "this file is protected by a password"},
      {Fail::pack(Error(Error::PasswordShort)), "password_short", "the password is too short"},
      {Fail::pack(Error::damaged(kestrin_pack::reason::kIndex)), "damaged",
       "the file is damaged or incomplete: index"},
      {Fail::pack(Error::refused(kestrin_pack::reason::kEntryNumber)), "refused",
       "refused: entry number"},
      {Fail::vault(kestrin::error::Error(kestrin::error::Error::ReadOnly)), "vault",
       kestrin::error::Error(kestrin::error::Error::ReadOnly).message()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fail.code, c.code) << c.message;
    EXPECT_EQ(c.fail.message, c.message);
  }
}

TEST(Run, OneFinalLineAndTheExitCode) {
  StringWriter ok_out;
  EXPECT_EQ(run(ok_out,
                [](Writer& w) -> Outcome<json::Object> {
                  progress(w, "files", 1, 2);
                  return json::Object{{"files", 2}, {"name", "x\"y"}};
                }),
            0);
  EXPECT_EQ(ok_out.text(),
            "{\"progress\":{\"step\":\"files\",\"done\":1,\"total\":2}}\n"
            "{\"done\":{\"files\":2,\"name\":\"x\\\"y\"}}\n");
  StringWriter bad_out;
  EXPECT_EQ(run(bad_out,
                [](Writer&) -> Outcome<json::Object> {
                  return std::unexpected(Fail{"read back 1 of 2 entries", "damaged"});
                }),
            2);
  EXPECT_EQ(bad_out.text(),
            "{\"error\":{\"kind\":\"damaged\",\"message\":\"read back 1 of 2 entries\"}}\n");
}

bool any_temp(const fs::path& folder, std::string_view prefix) {
  if (!fs::exists(folder)) return false;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

TEST(AtomicTarget, RefusesAnExistingTargetAndCreatesNothing) {
  TempDir dir;
  write_file(dir / "out.kspack", "old");
  auto refused = atomic_target(dir / "out.kspack", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "exists");
  EXPECT_EQ(refused.error().message, "a file with this name is already there");
  EXPECT_FALSE(any_temp(dir.path(), ".ksexport-"));

  // A missing folder is made; with --replace the old file stays until
  // publish.
  auto fresh = atomic_target(dir / "new" / "deeper" / "x.kspack", false);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->path().parent_path(), dir / "new" / "deeper");
  auto replacing = atomic_target(dir / "out.kspack", true);
  ASSERT_TRUE(replacing.has_value());
  ASSERT_TRUE(kestrin::base::write_all(replacing->fd(), kestrin::base::as_bytes("new")));
  EXPECT_EQ(read_all(dir / "out.kspack"), "old");
  ASSERT_TRUE(publish(*replacing, dir / "out.kspack", true).has_value());
  EXPECT_EQ(read_all(dir / "out.kspack"), "new");
  EXPECT_FALSE(any_temp(dir.path(), ".ksexport-"));
}

// Temporary names cannot be guessed, and nothing planted under the old
// fixed names is followed: a link there never truncates its target.
TEST(AtomicTarget, APlantedLinkIsNeverFollowed) {
  TempDir dir;
  write_file(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / (".ksexport-" + std::to_string(::getpid()) + ".tmp"));
  auto temp = atomic_target(dir / "out.kspack", false);
  ASSERT_TRUE(temp.has_value());
  ASSERT_TRUE(kestrin::base::write_all(temp->fd(), kestrin::base::as_bytes("export")));
  ASSERT_TRUE(publish(*temp, dir / "out.kspack", false).has_value());
  EXPECT_EQ(read_all(dir / "victim"), "precious");
  EXPECT_EQ(read_all(dir / "out.kspack"), "export");
}

// The same for the temporary files of version files on import.
TEST(Import, APlantedLinkIsNeverFollowed) {
  TempDir dir;
  kestrin_pack::VectorSink sink;
  auto w = folder_writer(sink);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->add_bytes("n.txt", 0, kestrin::base::as_bytes("now"), std::nullopt));
  ASSERT_TRUE(w->add_bytes("n.txt", 0, kestrin::base::as_bytes("then"), 5));
  ASSERT_TRUE(w->finish(0, nullptr).has_value());
  write_file(dir / "f.kspack", kestrin::base::as_text(sink.data()));
  write_file(dir / "victim", "precious");
  fs::create_directories(dir / "in (versions)");
  fs::create_symlink(dir / "victim",
                     dir / "in (versions)" / (".kspack-" + std::to_string(::getpid()) + "-1.tmp"));

  StringWriter out;
  ImportRequest request;
  request.file = dir / "f.kspack";
  request.folder = dir / "in";
  request.versions_folder = true;
  auto done = import(out, request);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(json::to_string(*done), "{\"written\":1,\"kept\":0,\"versions\":1,\"failed\":0}");
  EXPECT_EQ(read_all(dir / "victim"), "precious");
  EXPECT_EQ(read_all(dir / "in (versions)" / "n (1970-01-01 000000).txt"), "then");
}

// Links already in the target, or at the versions folder's place, are never
// followed: what lies beyond them stays as it was, and each entry whose
// path crosses one fails with its reason.
TEST(Import, ALinkOnThePathIsRefusedAndNamed) {
  TempDir dir;
  kestrin_pack::VectorSink sink;
  auto w = folder_writer(sink);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->add_dir("link", 0).has_value());
  ASSERT_TRUE(w->add_dir("d/deeper", 0).has_value());
  ASSERT_TRUE(w->add_bytes("link/keep.txt", 0, kestrin::base::as_bytes("new"), std::nullopt));
  ASSERT_TRUE(w->add_bytes("d/deeper/x", 0, kestrin::base::as_bytes("x"), std::nullopt));
  ASSERT_TRUE(w->add_bytes("top.txt", 0, kestrin::base::as_bytes("top"), std::nullopt));
  ASSERT_TRUE(w->add_bytes("top.txt", 0, kestrin::base::as_bytes("old top"), 5));
  ASSERT_TRUE(w->finish(0, nullptr).has_value());
  write_file(dir / "f.kspack", kestrin::base::as_text(sink.data()));
  write_file(dir / "elsewhere" / "keep.txt", "precious");
  fs::create_directories(dir / "in" / "d");
  fs::create_directory_symlink(dir / "elsewhere", dir / "in" / "link");
  fs::create_directory_symlink(dir / "elsewhere", dir / "in" / "d" / "deeper");
  fs::create_directory_symlink(dir / "elsewhere", dir / "in (versions)");

  for (const bool overwrite : {false, true}) {
    StringWriter out;
    ImportRequest request;
    request.file = dir / "f.kspack";
    request.folder = dir / "in";
    request.overwrite = overwrite;
    request.versions_folder = true;
    auto done = import(out, request);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(json::to_string(*done), "{\"written\":1,\"kept\":0,\"versions\":0,\"failed\":5}");
    std::vector<std::string> failed;
    for (std::size_t at = 0; (at = out.text().find("{\"failed\":{", at)) != std::string::npos;) {
      const std::size_t end = out.text().find('\n', at);
      failed.push_back(out.text().substr(at, end - at));
      at = end;
    }
    const std::string why = "\"reason\":\"refused: a path that crosses a symbolic link\"}}";
    EXPECT_EQ(failed,
              (std::vector<std::string>{"{\"failed\":{\"path\":\"link\"," + why,
                                        "{\"failed\":{\"path\":\"d/deeper\"," + why,
                                        "{\"failed\":{\"path\":\"link/keep.txt\"," + why,
                                        "{\"failed\":{\"path\":\"d/deeper/x\"," + why,
                                        "{\"failed\":{\"path\":\"top.txt\",\"rev\":5," + why}))
        << out.text();
    EXPECT_EQ(read_all(dir / "in" / "top.txt"), "top");
    std::vector<std::string> beyond;
    for (const auto& e : fs::directory_iterator(dir / "elsewhere")) {
      beyond.push_back(e.path().filename().string());
    }
    EXPECT_EQ(beyond, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read_all(dir / "elsewhere" / "keep.txt"), "precious");
  }
}

// What an export declares must fit in the target's free space before
// anything is written: on a volume of 1 MiB (a mount of its own, in a child
// process with a mount namespace of its own) a file declaring 4 MiB is
// refused and the target is not even made; one of 100 KiB is written.
TEST(Import, WhatDoesNotFitIsRefusedBeforeWriting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  TempDir dir;
  for (const auto& [name, size] : {std::pair{"big", 4u << 20}, std::pair{"small", 100u << 10}}) {
    kestrin_pack::VectorSink sink;
    auto w = folder_writer(sink, 1);
    ASSERT_TRUE(w.has_value());
    const std::string zeros(size, '\0');
    ASSERT_TRUE(w->add_bytes("zeros", 0, kestrin::base::as_bytes(zeros), std::nullopt));
    ASSERT_TRUE(w->finish(0, nullptr).has_value());
    EXPECT_LT(sink.data().size(), 8192u);
    write_file(dir / (std::string(name) + ".kspack"), kestrin::base::as_text(sink.data()));
  }
  fs::create_directories(dir / "small");
  // The imports run as programs that see the small volume as it is.
  const std::string script =
      "\"$1\" import \"$2/big.kspack\" \"$3/in\" < /dev/null > \"$2/big.out\"; "
      "test -e \"$3/in\" && exit 20; "
      "\"$1\" import \"$2/small.kspack\" \"$3/in\" < /dev/null > \"$2/small.out\"";
  const std::string prog = KESTRIN_CLI_PROGRAM;
  const fs::path small = dir / "small";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      ::_exit(10);
    }
    ::unsetenv("LD_PRELOAD");
    ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", prog.c_str(), dir.path().c_str(),
            small.c_str(), static_cast<char*>(nullptr));
    ::_exit(11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_all(dir / "big.out"),
            "{\"error\":{\"kind\":\"disk_full\",\"message\":\"the files of this export take "
            "4194304 bytes, and the target has 1048576 bytes free\"}}\n");
  EXPECT_EQ(read_all(dir / "small.out"),
            "{\"progress\":{\"step\":\"import\",\"done\":1,\"total\":1}}\n{\"done\":{"
            "\"written\":1,\"kept\":0,\"versions\":0,\"failed\":0}}\n");
  EXPECT_TRUE(fs::is_empty(dir / "small"));
}

// Files of an import are produced side by side, but each entry meets the
// folder as the entries before it left it: a file under a name that an
// earlier file took fails, and the earlier file is written.
TEST(Import, EachEntryMeetsTheFolderTheEntriesBeforeItLeft) {
  TempDir dir;
  kestrin_pack::VectorSink sink;
  auto w = folder_writer(sink);
  ASSERT_TRUE(w.has_value());
  for (std::string_view p : {"a", "a/b", "c"}) {
    ASSERT_TRUE(w->add_bytes(p, 0, kestrin::base::as_bytes(p), std::nullopt).has_value());
  }
  ASSERT_TRUE(w->finish(0, nullptr).has_value());
  write_file(dir / "f.kspack", kestrin::base::as_text(sink.data()));

  StringWriter out;
  ImportRequest request;
  request.file = dir / "f.kspack";
  request.folder = dir / "in";
  auto done = import(out, request);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(json::to_string(*done), "{\"written\":2,\"kept\":0,\"versions\":0,\"failed\":1}");
  EXPECT_EQ(read_all(dir / "in" / "a"), "a");
  EXPECT_EQ(read_all(dir / "in" / "c"), "c");
  EXPECT_FALSE(any_temp(dir / "in", ".kspack-"));
}

TEST(Publish, AFailedMoveLeavesNoTemporaryFile) {
  TempDir dir;
  write_file(dir / "target" / "inside", "x");  // a folder that is not empty
  auto temp = atomic_target(dir / "target", true);
  ASSERT_TRUE(temp.has_value());
  auto r = publish(*temp, dir / "target", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "io");
  EXPECT_FALSE(any_temp(dir.path(), ".ksexport-"));

  // Without --replace a file that appeared meanwhile is kept.
  auto second = atomic_target(dir / "late", false);
  ASSERT_TRUE(second.has_value());
  write_file(dir / "late", "someone else's");
  auto refused = publish(*second, dir / "late", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "exists");
  EXPECT_EQ(read_all(dir / "late"), "someone else's");
  EXPECT_FALSE(any_temp(dir.path(), ".ksexport-"));
}

TEST(ReadBack, CountsTheEntriesItFinds) {
  TempDir dir;
  kestrin_pack::VectorSink sink;
  auto w = folder_writer(sink, 1);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->add_bytes("a", 0, kestrin::base::as_bytes("a"), std::nullopt).has_value());
  ASSERT_TRUE(w->finish(0, nullptr).has_value());
  write_file(dir / "f.kspack", kestrin::base::as_text(sink.data()));
  EXPECT_TRUE(read_back(dir / "f.kspack", std::nullopt, 1).has_value());
  auto r = read_back(dir / "f.kspack", std::nullopt, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "damaged");
  EXPECT_EQ(r.error().message, "read back 1 of 2 entries");
  auto missing = read_back(dir / "none.kspack", std::nullopt, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "not_found");
}

// What the writer read back spares the read-back only while the file's
// index lists those very records and entries: a claim that does not match
// the file is ignored and a damaged group is still found.
TEST(ReadBack, SparesOnlyWhatMatchesTheIndex) {
  TempDir dir;
  kestrin_pack::VectorSink sink;
  auto w = folder_writer(sink, 1);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->add_bytes("a", 0, kestrin::base::as_bytes("first"), std::nullopt).has_value());
  ASSERT_TRUE(w->add_bytes("b", 0, kestrin::base::as_bytes("second"), std::nullopt).has_value());
  ASSERT_TRUE(w->finish(0, nullptr).has_value());
  ASSERT_EQ(w->records().size(), 1u);
  // The first group's stored bytes ("first" and "second" stored as they
  // are, then the check value) with one byte changed.
  kestrin::base::Bytes bytes = sink.data();
  bytes[w->records()[0] + kestrin_pack::kRecordHeadSize + 2] ^= 1;
  write_file(dir / "f.kspack", kestrin::base::as_text(bytes));

  const std::vector<kestrin_pack::Entry>& entries = w->entries();
  std::vector<std::uint64_t> moved_records{w->records()[0] + 1};
  std::vector<kestrin_pack::Entry> other_entries = entries;
  other_entries[0].m = 5;
  struct Case {
    const char* what;
    AlreadyRead already;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", AlreadyRead{}},
           {"other records", AlreadyRead{moved_records, entries, 2}},
           {"other entries", AlreadyRead{w->records(), other_entries, 2}},
           {"more than the file holds", AlreadyRead{w->records(), entries, 3}},
       }) {
    auto r = read_back(dir / "f.kspack", std::nullopt, 2, c.already);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code, "damaged") << c.what;
  }
}

TEST(Walk, LeavesOutLinksTemporariesAndUnsafeNames) {
  TempDir dir;
  const fs::path root = dir / "root";
  for (std::string_view name :
       {"b.txt", "a/z.txt", "a/sub/y", ".kspack", ".ksexportx", "Z", "CAF\xc3\x89", "D/x"}) {
    write_file(root / name, "kept");
  }
  for (std::string_view name : {".kspack-1.tmp", ".KsPack-2", ".kssync-x", ".ksexport-3.tmp",
                                "back\\slash", "co:lon", "bad\xff", "z", "caf\xc3\xa9", "d/y"}) {
    write_file(root / name, "left out");
  }
  fs::create_symlink(root / "b.txt", root / "link");
  fs::create_directory_symlink(root / "a", root / "dirlink");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  auto walked = walk(root);
  ASSERT_TRUE(walked.has_value()) << walked.error().message;
  std::vector<std::pair<std::string, bool>> got;
  for (const WalkEntry& e : walked->entries) {
    got.emplace_back(e.rel, e.dir);
    EXPECT_EQ(e.path, root / e.rel);
  }
  const std::vector<std::pair<std::string, bool>> want = {
      {"D", true},           {"a", true},        {"a/sub", true},
      {".ksexportx", false}, {".kspack", false}, {"CAF\xc3\x89", false},
      {"D/x", false},        {"Z", false},       {"a/sub/y", false},
      {"a/z.txt", false},    {"b.txt", false}};
  EXPECT_EQ(got, want);
  const std::string clash = "differs only in letter case from a path exported";
  const std::string odd = "a name that an export file cannot hold";
  const std::vector<Skipped> skipped = {{"back\\slash", odd},
                                        {"bad\xef\xbf\xbd", odd},
                                        {"caf\xc3\xa9", clash},
                                        {"co:lon", odd},
                                        {"d", clash},
                                        {"d/y", "inside a folder that is left out"},
                                        {"pipe", "not a regular file or a folder"},
                                        {"z", clash}};
  EXPECT_EQ(walked->skipped, skipped);

  auto missing = walk(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "not_found");
}

TEST(PackOrder, FoldersFirstThenFilesOfOneKindTogether) {
  // Walk order in, pack order out.
  const std::vector<std::pair<std::string, bool>> walked = {
      {"a", true},        {"d.bin", true},    {".profile", false}, {"Makefile", false},
      {"a/1.txt", false}, {"a/2.BIN", false}, {"a/3.txt", false},  {"b.tar.gz", false},
      {"c.Txt", false},   {"d.bin/x", false}, {"e.bin", false},    {"f.", false}};
  const std::vector<std::string> want = {"a",        "d.bin",   ".profile", "Makefile",
                                         "d.bin/x",  "f.",      "a/2.BIN",  "e.bin",
                                         "b.tar.gz", "a/1.txt", "a/3.txt",  "c.Txt"};
  std::vector<WalkEntry> entries;
  for (const auto& [rel, dir] : walked) entries.push_back(WalkEntry{rel, fs::path(rel), dir});
  std::vector<std::string> got;
  for (std::size_t i : pack_order(entries)) got.push_back(entries[i].rel);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(pack_order({}).empty());
}

TEST(SameFolder, ComparesTexts) {
  EXPECT_TRUE(same_folder("/a/b", "/a/b/"));
  EXPECT_TRUE(same_folder("/a/b//", "/a/b"));
  EXPECT_FALSE(same_folder("/a/b", "/a/B"));
  EXPECT_FALSE(same_folder("/a/b", "/a/bc"));
}

TEST(VersionNames, StemStampAndExtension) {
  // 2024-02-29 23:59:58.5 UTC.
  const std::int64_t t = 1'709'251'198'500'000'000;
  EXPECT_EQ(version_name("plan.txt", t, false), "plan (2024-02-29 235958).txt");
  EXPECT_EQ(version_name("archive.tar.gz", t, false), "archive.tar (2024-02-29 235958).gz");
  EXPECT_EQ(version_name("Makefile", t, false), "Makefile (2024-02-29 235958)");
  EXPECT_EQ(version_name(".profile", t, false), ".profile (2024-02-29 235958)");
  EXPECT_EQ(version_name("plan.txt", t, true), "plan (2024-02-29 235958.500000000).txt");
  // Before 1970 the second is taken towards the past.
  EXPECT_EQ(version_name("old", -1, false), "old (1969-12-31 235959)");
  EXPECT_EQ(version_name("old", -1, true), "old (1969-12-31 235959.999999999)");
  EXPECT_EQ(version_name("zero", 0, false), "zero (1970-01-01 000000)");
}

TEST(VersionNames, TheVersionsFolder) {
  EXPECT_EQ(versions_folder("out"), fs::path("out (versions)"));
  EXPECT_EQ(versions_folder("out/"), fs::path("out (versions)"));
  EXPECT_EQ(versions_folder("/x/restored"), fs::path("/x/restored (versions)"));
  EXPECT_EQ(versions_folder("."), fs::path("./Kestrin (versions)"));
  EXPECT_EQ(versions_folder("a/.."), fs::path("a/../Kestrin (versions)"));
}

// Runs the program with `args` in a child whose output goes to `out`; its
// exit status and peak memory in KiB.
struct ChildRun {
  int status = -1;
  long peak_kib = 0;
};
ChildRun run_child(const std::vector<std::string>& args, const fs::path& out) {
  const std::string prog = KESTRIN_CLI_PROGRAM;
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || to < 0 || ::dup2(in, 0) < 0 || ::dup2(to, 1) < 0) ::_exit(10);
    ::execv(prog.c_str(), argv.data());
    ::_exit(11);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return {};
  return {WEXITSTATUS(status), usage.ru_maxrss};
}

// An export file may list far more entries than its size suggests: a
// million folders whose index compresses to a few hundred kilobytes.
// `pack-info` reads and counts them without holding the index or the
// entries: its peak memory stays far below what a kept index of them
// takes (over 500 MiB).
TEST(PackInfo, ManyEntriesInASmallFileTakeLittleMemory) {
  TempDir dir;
  constexpr std::uint64_t kFolders = 1'000'000;
  std::string text =
      "{\"v\":1,\"kind\":\"folder\",\"created_ns\":0,\"app\":\"x\",\"records\":[],"
      "\"entries\":[";
  text.reserve(kFolders * 40 + 100);
  char name[16];
  for (std::uint64_t i = 0; i < kFolders; ++i) {
    std::snprintf(name, sizeof name, "d%07llu", static_cast<unsigned long long>(i));
    if (i > 0) text.push_back(',');
    text += "{\"p\":\"";
    text += name;
    text += "\",\"dir\":true,\"s\":0,\"m\":0}";
  }
  text += "]}";
  const kestrin::base::Bytes file = kestrin_pack::testing::Crafter().finish(text);
  text = std::string();
  ASSERT_LT(file.size(), 4u << 20);
  write_file(dir / "many.kspack", kestrin::base::as_text(file));

  const fs::path out = dir / "info.out";
  const ChildRun run = run_child({"pack-info", (dir / "many.kspack").string()}, out);
  EXPECT_EQ(run.status, 0) << read_all(out);
  EXPECT_NE(read_all(out).find("\"files\":0,\"folders\":1000000,\"versions\":0,\"bytes\":0"),
            std::string::npos)
      << read_all(out);
  EXPECT_LT(run.peak_kib, 200 * 1024) << "peak KiB";
}

// An export holding one empty file "kept.txt" and two million saved
// versions of empty files, in a few megabytes.
bool write_many_versions(const fs::path& path) {
  constexpr std::uint64_t kVersions = 2'000'000;
  const std::string empty_hash = kestrin::base::blake3(std::string_view()).hex();
  std::string text =
      "{\"v\":1,\"kind\":\"folder\",\"created_ns\":0,\"app\":\"x\",\"records\":[],"
      "\"entries\":[{\"p\":\"kept.txt\",\"s\":0,\"m\":0,\"h\":\"" +
      empty_hash + "\"}";
  text.reserve(kVersions * 110 + 200);
  char name[16];
  for (std::uint64_t i = 0; i < kVersions; ++i) {
    std::snprintf(name, sizeof name, "v%07llu", static_cast<unsigned long long>(i));
    text += ",{\"p\":\"";
    text += name;
    text += "\",\"s\":0,\"m\":0,\"h\":\"" + empty_hash + "\",\"rev\":1}";
  }
  text += "]}";
  const kestrin::base::Bytes file = kestrin_pack::testing::Crafter().finish(text);
  if (file.size() >= 8u << 20) return false;
  return kestrin::base::replace_file(path, file).has_value();
}

// `import` of a file that lists two million saved versions in a few
// megabytes, beside one current file: the versions are left out (no
// versions folder was asked for) and the file is written, while the
// entries wait in a temporary file rather than in memory, where they
// took 1.6 GB. The file is made in a child of its own, so that the
// memory this process takes to make it is not counted for the import's
// child, which starts as a copy of this process.
TEST(Import, ManyEntriesInASmallFileTakeLittleMemory) {
  TempDir dir;
  const pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) ::_exit(write_many_versions(dir / "many.kspack") ? 0 : 1);
  int made = 0;
  ASSERT_EQ(::waitpid(maker, &made, 0), maker);
  ASSERT_TRUE(WIFEXITED(made) && WEXITSTATUS(made) == 0);

  const fs::path out = dir / "import.out";

  const ChildRun run =
      run_child({"import", (dir / "many.kspack").string(), (dir / "back").string()}, out);
  const std::string said = read_all(out);
  EXPECT_EQ(run.status, 0) << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
  EXPECT_NE(said.find("\"written\":1,\"kept\":0,\"versions\":0,\"failed\":0"), std::string::npos)
      << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
  EXPECT_TRUE(fs::is_regular_file(dir / "back" / "kept.txt"));
  EXPECT_LT(run.peak_kib, 160 * 1024) << "peak KiB";
}

// An export of 6,000 small files with long names: 6 MB of bytes but an
// index of over 6 MB, whose compression holds the match tables of its
// slowest level for each of its workers (about 84 MiB each: eight took the
// export to 490 MiB). The export's peak memory stays well below that, and
// the file imports whole.
TEST(Export, ManySmallFilesWithLongNamesTakeLittleMemory) {
  TempDir dir;
  const std::string deep =
      std::string(240, 'a') + "/" + std::string(240, 'b') + "/" + std::string(240, 'd');
  const std::string tail(200, 'c');
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / deep);
  constexpr int kFiles = 6'000;
  auto name = [&](int i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d-", i);
    return number + tail + ".txt";
  };
  auto content = [](int i) { return "file " + std::to_string(i) + "\n" + std::string(1000, 'x'); };
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = tree / deep / name(i);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << file;
    const std::string bytes = content(i);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  const fs::path out = dir / "export.out";
  const ChildRun run = run_child(
      {"export", (dir / "no-vault").string(), tree.string(), (dir / "t.kspack").string()}, out);
  const std::string said = read_all(out);
  const std::string last = said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
  ASSERT_EQ(run.status, 0) << last;
  EXPECT_NE(said.find("\"files\":6000,\"folders\":3,"), std::string::npos) << last;
  EXPECT_LT(run.peak_kib, 320 * 1024) << "peak KiB";

  const ChildRun back = run_child({"import", (dir / "t.kspack").string(), (dir / "back").string()},
                                  dir / "import.out");
  EXPECT_EQ(back.status, 0) << read_all(dir / "import.out");
  for (int i : {0, kFiles - 1}) EXPECT_EQ(read_all(dir / "back" / deep / name(i)), content(i));
}

}  // namespace
}  // namespace kestrin_cli::packcmd
