// export, pack-info and import through the built kestrin-cli, end to end in
// a temporary folder: exports with and without versions, sealed exports,
// targets and password lines. The setup is in pack_program_fixture.h.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "cli/tests/pack_program_fixture.h"
#include "pack/pack.h"
#include "testing/text_match.h"

namespace kestrin_cli::testing {
namespace {

using namespace pack_program;

// Protect a folder, capture three versions of its files, export with the
// versions, inspect, import with a versions folder: every current file comes
// back with its bytes and time, every version as a file of its own.
TEST_F(PackProgram, ExportInspectImportWithVersions) {
  create_and_protect();
  std::string big;
  // Repeatable text with little repetition: it starts "0;7919;15838;", and the remainder wraps for
  // the first time at i = 13, which gives 2944.
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i * 7919 % 100'003) + ";";
  // Three, two and three contents make the 8 versions expected below. The second round leaves
  // notes/plan.txt alone, so that file has two versions and the others three.
  const std::vector<std::map<std::string, std::string>> rounds = {
      {{"a.txt", "first words\n"}, {"notes/plan.txt", "plan one\n"}, {"data/big.csv", big}},
      {{"a.txt", "first words\nsecond\n"}, {"data/big.csv", big + "more;"}},
      {{"a.txt", "first words\nsecond\nthird\n"},
       {"notes/plan.txt", "plan two\n"},
       {"data/big.csv", big + "more;and more;"}},
  };
  std::map<std::string, std::set<std::string>> captured;
  for (const auto& round : rounds) {
    for (const auto& [name, content] : round) {
      write_file(docs / name, content);
      captured[name].insert(content);
    }
    // Each round needs a scan of its own; a content overwritten before a scan would never become a
    // version.
    scan();
  }
  // Written after the last scan, so these two files have no versions. copy.txt repeats the current
  // bytes of notes/plan.txt, which makes it a duplicate.
  write_file(docs / "empty", "");
  write_file(docs / "copy.txt", "plan two\n");
  fs::create_directories(docs / "empty folder");
  std::int64_t t = 1'600'000'000'123'456'789;
  // Done last, because adding an entry changes the time of its folder. Each step adds a little
  // over a millisecond, so every entry gets a time of its own with digits down to the nanosecond.
  for (const auto& e : fs::recursive_directory_iterator(docs)) set_mtime(e.path(), t += 1'000'001);

  const fs::path file = dir / "out" / "docs.kspack";
  Ran exported = pack({"export", vault.string(), docs.string(), file.string(), "--versions"});
  EXPECT_EQ(exported.code, 0) << exported.out;
  Lines ex = lines_of(exported);
  // The five are a.txt, notes/plan.txt, data/big.csv, empty and copy.txt; the three folders are
  // notes, data and the empty one.
  EXPECT_EQ(ex.number("files"), 5u + 8u);  // current files and saved versions
  EXPECT_EQ(ex.number("folders"), 3u);
  EXPECT_EQ(ex.number("versions"), 8u);
  EXPECT_EQ(ex.number("skipped"), 0u);
  EXPECT_GE(ex.number("duplicates"), 4u);  // the newest versions, and copy.txt
  // Each content of big.csv begins with the whole of the one before it, so at least one can be
  // stored as a difference.
  EXPECT_GE(ex.number("deltas"), 1u);
  EXPECT_EQ(ex.number("bytes_out"), fs::file_size(file));
  EXPECT_EQ(json::to_string(*ex.all.front().find("progress")),
            "{\"step\":\"files\",\"done\":1,\"total\":8}");
  // The line just before the result. Its total of 16 equals the 5 files, 8 versions and 3 folders
  // counted above.
  EXPECT_EQ(json::to_string(*ex.all[ex.all.size() - 2].find("progress")),
            "{\"step\":\"check\",\"done\":0,\"total\":16}");
  EXPECT_FALSE(any_named(dir.path(), "spool-export-"));
  EXPECT_FALSE(any_named(dir / "out", ".ksexport-"));

  // pack-info reports the size of the current files only, so the saved versions are not added
  // here.
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(docs)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  Ran info = pack({"pack-info", file.string()});
  EXPECT_EQ(info.code, 0);
  Lines in = lines_of(info);
  ASSERT_EQ(in.all.size(), 1u);
  const std::string done = json::to_string(in.done());
  // A pattern is needed only because the creation time differs from run to run; everything else in
  // the line is fixed.
  EXPECT_TRUE(kestrin::testing::matches_whole(
      done, std::string("\\{\"protected\":false,\"opened\":true,\"kind\":\"folder\",\"created_ns\":"
                        "[0-9]+,\"app\":\"Kestrin 0\\.11\\.4\",\"files\":5,\"folders\":3,"
                        "\"versions\":8,\"bytes\":" +
                        std::to_string(bytes) +
                        ",\"settings\":\\{\"folder_name\":\"docs\",\"label\":null,"
                        "\"versions\":true\\}\\}")))
      << done;

  const fs::path restored = dir / "restored";
  Ran imported = pack({"import", file.string(), restored.string(), "--versions-folder"});
  EXPECT_EQ(imported.code, 0) << imported.out;
  EXPECT_EQ(json::to_string(lines_of(imported).done()),
            "{\"written\":5,\"kept\":0,\"versions\":8,\"failed\":0}");
  // Compares names, bytes and file times to the nanosecond, and through the folder entries also
  // that the empty folder came back.
  EXPECT_EQ(tree(restored), tree(docs));

  // Each captured content is in the versions folder under its file's name.
  std::map<std::string, std::set<std::string>> versions;
  // The time sits between the stem and the extension: "notes/plan (YYYY-MM-DD hhmmss).txt" gives
  // "notes/plan" and ".txt", which join to the original name. The group in the middle is an
  // optional fraction of a second.
  const std::string name("(.*) \\(\\d{4}-\\d\\d-\\d\\d \\d{6}(\\.\\d{9})?\\)(.*)");
  for (const auto& e : fs::recursive_directory_iterator(dir / "restored (versions)")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), dir / "restored (versions)").string();
    const auto m = kestrin::testing::match_whole(rel, name);
    ASSERT_FALSE(m.empty()) << rel;
    // The insert fails when the same content turns up twice for one file, so a version written
    // double is caught here; the comparison of sets below would miss it.
    EXPECT_TRUE(versions[m[1] + m[3]].insert(read_all(e.path())).second) << rel;
  }
  EXPECT_EQ(versions, captured);
}

TEST_F(PackProgram, SealedExports) {
  create_and_protect();
  write_file(docs / "secret.txt", "the secret words");
  const fs::path file = dir / "sealed.kspack";

  // Nine characters are too few. The refusal must leave neither the target nor a temporary file
  // behind.
  Ran too_short = pack({"export", vault.string(), docs.string(), file.string()}, "123456789");
  EXPECT_EQ(too_short.code, 2);
  EXPECT_EQ(lines_of(too_short).error_kind(), "password_short");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(any_named(dir.path(), ".ksexport-"));

  Ran exported = pack({"export", vault.string(), docs.string(), file.string()}, kPassword);
  ASSERT_EQ(exported.code, 0) << exported.out;
  // The content is short plain text, so it would be found as it stands if the file were not
  // sealed.
  EXPECT_EQ(read_all(file).find("the secret words"), std::string::npos);

  // Without a password pack-info still succeeds, but tells only that the file is sealed. Import,
  // further down, treats the same situation as an error.
  Ran closed = pack({"pack-info", file.string()});
  EXPECT_EQ(closed.code, 0);
  EXPECT_EQ(json::to_string(lines_of(closed).done()), "{\"protected\":true,\"opened\":false}");
  Ran wrong = pack({"pack-info", file.string()}, "not the password");
  EXPECT_EQ(wrong.code, 2);
  // A wrong password and a changed file share one message, so the text names both.
  EXPECT_EQ(json::to_string(lines_of(wrong).last()),
            "{\"error\":{\"kind\":\"wrong_password\",\"message\":\"the password is wrong, or the "
            "file was changed\"}}");
  Ran opened = pack({"pack-info", file.string()}, kPassword);
  EXPECT_EQ(lines_of(opened).number("files"), 1u);

  Ran no_password = pack({"import", file.string(), (dir / "in").string()});
  EXPECT_EQ(no_password.code, 2);
  EXPECT_EQ(lines_of(no_password).error_kind(), "needs_password");
  // The target folder must not be created before the password is settled. The import that follows
  // uses the same path and starts from nothing.
  EXPECT_FALSE(fs::exists(dir / "in"));
  Ran imported = pack({"import", file.string(), (dir / "in").string()}, kPassword);
  EXPECT_EQ(imported.code, 0);
  EXPECT_EQ(read_all(dir / "in" / "secret.txt"), "the secret words");
}

TEST_F(PackProgram, WithoutVersionsTheVaultIsNeverOpened) {
  write_file(docs / "a", "x");
  const fs::path file = dir / "a.kspack";
  // The vault path does not exist, so success shows that a plain export takes everything from the
  // folder itself.
  Ran r = pack({"export", (dir / "no such vault").string(), docs.string(), file.string()});
  EXPECT_EQ(r.code, 0) << r.out;
  Ran info = pack({"pack-info", file.string()});
  EXPECT_EQ(json::to_string(*lines_of(info).done().find("settings")),
            "{\"folder_name\":\"docs\",\"label\":null,\"versions\":false}");

  // With --versions for a folder the vault does not protect: no versions.
  ASSERT_EQ(cli({"create", vault.string()}).code, 0);
  // The vault exists now but protects nothing. --replace is needed because the first export is
  // still at this path.
  Ran unprotected =
      pack({"export", vault.string(), docs.string(), file.string(), "--versions", "--replace"});
  EXPECT_EQ(unprotected.code, 0) << unprotected.out;
  EXPECT_EQ(lines_of(unprotected).number("versions"), 0u);
}

TEST_F(PackProgram, EmptyFolderAndExistingTargets) {
  fs::create_directories(docs);
  const fs::path file = dir / "e.kspack";
  Ran r = pack({"export", vault.string(), docs.string(), file.string()});
  EXPECT_EQ(r.code, 0);
  // The size printed is compared with the file on disk, since even an empty export has a size of
  // its own.
  EXPECT_EQ(json::to_string(lines_of(r).done()),
            "{\"files\":0,\"folders\":0,\"versions\":0,\"duplicates\":0,\"deltas\":0,"
            "\"bytes_in\":0,\"bytes_out\":" +
                std::to_string(fs::file_size(file)) + ",\"skipped\":0}");
  // Kept to show that the refused second export did not touch the file that was there.
  const std::string first = read_all(file);

  Ran again = pack({"export", vault.string(), docs.string(), file.string()});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(json::to_string(lines_of(again).last()),
            "{\"error\":{\"kind\":\"exists\",\"message\":\"a file with this name is already "
            "there\"}}");
  EXPECT_EQ(read_all(file), first);
  EXPECT_FALSE(any_named(dir.path(), ".ksexport-"));
  Ran replaced = pack({"export", vault.string(), docs.string(), file.string(), "--replace"});
  EXPECT_EQ(replaced.code, 0);

  // Neither "new" nor "target" exists, so the import has to create both levels, even with nothing
  // to write into them.
  Ran imported = pack({"import", file.string(), (dir / "new" / "target").string()});
  EXPECT_EQ(imported.code, 0);
  EXPECT_EQ(json::to_string(lines_of(imported).done()),
            "{\"written\":0,\"kept\":0,\"versions\":0,\"failed\":0}");
  EXPECT_TRUE(fs::is_directory(dir / "new" / "target"));

  // A password given for this unsealed file is not used, and that is said once.
  const auto notes = [](const Ran& r) {
    std::vector<std::string> found;
    for (const json::Value& line : lines_of(r).all) {
      if (line.find("note") != nullptr) found.push_back(json::to_string(line));
    }
    return found;
  };
  // This import was sent an empty password line, which counts as no password and so brings no
  // note.
  EXPECT_TRUE(notes(imported).empty());
  Ran with_password =
      pack({"import", file.string(), (dir / "new" / "other").string()}, "a password");
  EXPECT_EQ(with_password.code, 0);
  EXPECT_EQ(notes(with_password),
            std::vector<std::string>{
                "{\"note\":\"this file is not sealed: the password was not used\"}"});
}

// Linux trees hold paths that differ only in letter case and names an
// export file cannot hold. The export keeps the first of each clash in path
// order, leaves out and names the rest (a folder with what lies beneath
// it), and succeeds; the import gives back exactly what was kept.
TEST_F(PackProgram, CaseClashesAndOddNamesAreLeftOutAndNamed) {
  // 16 files, of which 5 can be kept: terminfo/A/ansi, Pod/x.pod, FAQ.html, the first of the two
  // accented names, and plain.txt. The accented pair shows that letter case is compared beyond
  // ASCII.
  for (std::string_view name :
       {"terminfo/A/ansi", "terminfo/a/adm3a", "terminfo/a/aaa", "Pod/x.pod", "pod/y.pod",
        "FAQ.html", "faq.html", "Faq.HTML", "ok/\xc3\x89t\xc3\xa9", "ok/\xc3\xa9T\xc3\xa9",
        "Dpkg::Arch.3perl.gz", "system-systemd\\x2dcryptsetup.slice", "tab\there", "new\nline",
        "bad\xff/inside", "plain.txt"}) {
    // Each file holds its own name, so content that ended up under another path would show in the
    // comparison of the trees.
    write_file(docs / name, name);
  }
  const fs::path file = dir / "clash.kspack";
  Ran exported = pack({"export", vault.string(), docs.string(), file.string()});
  ASSERT_EQ(exported.code, 0) << exported.out;
  Lines ex = lines_of(exported);
  std::vector<std::string> named;
  for (const json::Value& line : ex.all) {
    // Looks at the top level of each line. The total, also called "skipped", lies inside the
    // "done" object and is not picked up here.
    if (const json::Value* s = line.find("skipped")) named.push_back(json::to_string(*s));
  }
  const std::string clash = "differs only in letter case from a path exported";
  const std::string odd = "a name that an export file cannot hold";
  const std::string under = "inside a folder that is left out";
  auto item = [](std::string_view path, std::string_view reason) {
    // Built with the same JSON writer, so control characters and backslashes in the names are
    // escaped in the same way on both sides.
    return json::to_string(json::Object{{"path", path}, {"reason", reason}});
  };
  // In byte order, with capitals before small letters: FAQ.html comes first and is kept, Faq.HTML
  // and faq.html clash with it. The byte 0xff is not valid UTF-8 and is printed as the replacement
  // character. The 14 items are 11 files and the 3 folders bad, pod and terminfo/a.
  const std::vector<std::string> want = {
      item("Dpkg::Arch.3perl.gz", odd),
      item("Faq.HTML", clash),
      item("bad\xef\xbf\xbd", odd),
      item("bad\xef\xbf\xbd/inside", under),
      item("faq.html", clash),
      item("new\nline", odd),
      item("ok/\xc3\xa9T\xc3\xa9", clash),
      item("pod", clash),
      item("pod/y.pod", under),
      item("system-systemd\\x2dcryptsetup.slice", odd),
      item("tab\there", odd),
      item("terminfo/a", clash),
      item("terminfo/a/aaa", under),
      item("terminfo/a/adm3a", under),
  };
  EXPECT_EQ(named, want);
  EXPECT_EQ(ex.number("skipped"), want.size());
  EXPECT_EQ(ex.number("files"), 5u);

  const fs::path restored = dir / "restored";
  Ran imported = pack({"import", file.string(), restored.string()});
  EXPECT_EQ(imported.code, 0) << imported.out;
  EXPECT_EQ(json::to_string(lines_of(imported).done()),
            "{\"written\":5,\"kept\":0,\"versions\":0,\"failed\":0}");
  auto kept = tree(docs);
  for (const char* gone : {"Dpkg::Arch.3perl.gz", "Faq.HTML", "bad\xff/inside", "faq.html",
                                  "new\nline", "ok/\xc3\xa9T\xc3\xa9", "pod/y.pod",
                                  "system-systemd\\x2dcryptsetup.slice", "tab\there",
                                  "terminfo/a/aaa", "terminfo/a/adm3a", "bad\xff/", "pod/",
                                  "terminfo/a/"}) {
    // Expecting exactly one entry to be removed catches a misspelt name. The names here are the
    // raw ones from disk, and the folders carry the slash that tree() gives them.
    ASSERT_EQ(kept.erase(gone), 1u) << gone;
  }
  EXPECT_EQ(tree(restored), kept);
}

// One flipped byte in a data group: the file whose bytes lie there is named
// with its reason, every other file is still written, and the import does
// not end as a success.
TEST_F(PackProgram, AFlippedByteFailsItsFileAndTheImport) {
  // The file is made with the writer directly and not by an export, because the test needs the
  // record offsets to hit the data of one particular file.
  kestrin_pack::VectorSink sink;
  kestrin_pack::Options o;
  o.kind = "folder";
  o.app = "Kestrin 0.11.4";
  o.chunk_size = kestrin_pack::kMinChunkSize;  // one file per group
  auto w = kestrin_pack::Writer::create(sink, std::move(o));
  ASSERT_TRUE(w.has_value());
  for (std::string_view name : {"a", "b", "c"}) {
    std::string bytes;
    for (std::uint32_t i = 0; bytes.size() < kestrin_pack::kMinChunkSize; ++i) {
      // The product wraps at 32 bits, which is well defined for unsigned values. The first letter
      // of the name shifts the sequence, so the three files differ.
      bytes += std::to_string((i + static_cast<std::uint32_t>(name[0])) * 2654435761u);
    }
    // Cut to exactly one chunk, so that each file fills a group and damage to one group reaches no
    // other file.
    bytes.resize(kestrin_pack::kMinChunkSize);
    ASSERT_TRUE(w->add_bytes(name, 0, kestrin::base::as_bytes(bytes), std::nullopt).has_value());
  }
  ASSERT_TRUE(w->finish(0, nullptr).has_value());
  ASSERT_EQ(w->records().size(), 3u);
  kestrin::base::Bytes file = sink.data();
  // Record 1 is the second one, the data of "b". Stepping over the record head and 100 bytes more
  // lands inside its data, where a single bit is flipped.
  file[w->records()[1] + kestrin_pack::kRecordHeadSize + 100] ^= 0x10;
  write_file(dir / "flipped.kspack", kestrin::base::as_text(file));

  Ran r = pack({"import", (dir / "flipped.kspack").string(), (dir / "in").string()});
  // Two of the three files are written, yet the exit code is still 2.
  EXPECT_EQ(r.code, 2) << r.out;
  Lines lines = lines_of(r);
  std::vector<std::string> failed;
  for (const json::Value& line : lines.all) {
    if (const json::Value* f = line.find("failed")) failed.push_back(json::to_string(*f));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "{\"path\":\"b\",\"reason\":\"the file is damaged or incomplete: a part "
                        "of the file was changed\"}"}));
  EXPECT_EQ(json::to_string(lines.done()),
            "{\"written\":2,\"kept\":0,\"versions\":0,\"failed\":1}");
  EXPECT_TRUE(fs::exists(dir / "in" / "a"));
  EXPECT_FALSE(fs::exists(dir / "in" / "b"));
  EXPECT_TRUE(fs::exists(dir / "in" / "c"));
  // The damaged file must not leave a partly written temporary file either.
  EXPECT_FALSE(any_named(dir / "in", ".kspack-"));
}

TEST_F(PackProgram, APasswordLineThatIsNotTextFailsEveryCommand) {
  // None of these paths exists, yet the error is "io" and not "not_found", so the password line is
  // judged before the paths are.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"export", "/nonexistent/v", "/nonexistent/f", "/nonexistent/x.kspack"},
           {"import", "/nonexistent/x.kspack", "/nonexistent/out"},
           {"pack-info", "/nonexistent/x.kspack"}}) {
    Ran r = cli(args, "\xff\xfe\n");
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(lines_of(r).error_kind(), "io") << args[0];
  }
  // The counterpart: with a readable password line, the missing file itself is what gets reported.
  Ran missing = pack({"pack-info", (dir / "none.kspack").string()});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(lines_of(missing).error_kind(), "not_found");
}

}  // namespace
}  // namespace kestrin_cli::testing
