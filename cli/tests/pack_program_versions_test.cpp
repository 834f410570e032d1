// import through the built kestrin-cli, end to end in a temporary folder:
// importing twice, profile files, versions captured at one instant or in one
// second, changed bases, names that differ in case and unreadable files. The
// setup is in pack_program_fixture.h.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/writer.h"
#include "cli/packcmd.h"
#include "cli/tests/pack_program_fixture.h"
#include "pack/pack.h"

namespace kestrin_cli::testing {
namespace {

using namespace pack_program;
using kestrin::base::StringWriter;

TEST_F(PackProgram, ImportingTwiceKeepsWhatIsThere) {
  write_file(docs / "a.txt", "alpha");
  write_file(docs / "sub/b.txt", "beta");
  const fs::path file = dir / "x.kspack";
  ASSERT_EQ(pack({"export", vault.string(), docs.string(), file.string()}).code, 0);
  const fs::path target = dir / "target";
  ASSERT_EQ(pack({"import", file.string(), target.string()}).code, 0);
  write_file(target / "a.txt", "changed here");
  Ran second = pack({"import", file.string(), target.string()});
  EXPECT_EQ(json::to_string(lines_of(second).done()),
            "{\"written\":0,\"kept\":2,\"versions\":0,\"failed\":0}");
  EXPECT_EQ(read_all(target / "a.txt"), "changed here");
  Ran overwrite = pack({"import", file.string(), target.string(), "--overwrite"});
  EXPECT_EQ(json::to_string(lines_of(overwrite).done()),
            "{\"written\":2,\"kept\":0,\"versions\":0,\"failed\":0}");
  EXPECT_EQ(read_all(target / "a.txt"), "alpha");
}

TEST_F(PackProgram, AProfileFileIsNotImportedAsAFolder) {
  kestrin_pack::VectorSink sink;
  kestrin_pack::Options o;
  o.kind = "profile";
  o.app = "Kestrin 0.11.4";
  o.chunk_size = 1 << 20;
  auto w = kestrin_pack::Writer::create(sink, std::move(o));
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->add_bytes("device.key", 0, kestrin::base::as_bytes("key"), std::nullopt));
  ASSERT_TRUE(w->finish(0, json::Object{{"device_id", "abc"}}).has_value());
  const fs::path file = dir / "p.kspack";
  write_file(file, kestrin::base::as_text(sink.data()));
  Ran r = pack({"import", file.string(), (dir / "out").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json::to_string(lines_of(r).last()),
            "{\"error\":{\"kind\":\"wrong_kind\",\"message\":\"this file is not a folder "
            "export\"}}");
  EXPECT_FALSE(fs::exists(dir / "out"));
  Ran info = pack({"pack-info", file.string()});
  EXPECT_EQ(json::to_string(*lines_of(info).done().find("settings")), "{\"device_id\":\"abc\"}");
}

// Versions captured at the same instant are two versions: the export keeps
// them apart and the import writes each under a name of its own.
TEST_F(PackProgram, VersionsCapturedAtTheSameInstant) {
  create_and_protect();
  write_file(docs / "a.txt", "version one");
  capture();
  write_file(docs / "a.txt", "version two, longer");
  capture();
  write_file(docs / "a.txt", "now");
  capture();
  same_capture_time(1'700'000'000'123'456'789);

  const fs::path file = dir / "same.kspack";
  Ran exported = pack({"export", vault.string(), docs.string(), file.string(), "--versions"});
  ASSERT_EQ(exported.code, 0) << exported.out;
  EXPECT_EQ(lines_of(exported).number("versions"), 3u);

  Ran imported = pack({"import", file.string(), (dir / "in").string(), "--versions-folder"});
  ASSERT_EQ(imported.code, 0) << imported.out;
  EXPECT_EQ(lines_of(imported).number("versions"), 3u);
  std::set<std::string> names;
  std::set<std::string> contents;
  for (const auto& e : fs::directory_iterator(dir / "in (versions)")) {
    names.insert(e.path().filename().string());
    contents.insert(read_all(e.path()));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"version one", "version two, longer", "now"}));
  EXPECT_EQ(names, (std::set<std::string>{"a (2023-11-14 221320.123456789).txt",
                                          "a (2023-11-14 221320.123456790).txt",
                                          "a (2023-11-14 221320.123456791).txt"}));
  // A second import finds every version already there.
  Ran again = pack({"import", file.string(), (dir / "in").string(), "--versions-folder"});
  EXPECT_EQ(json::to_string(lines_of(again).done()),
            "{\"written\":0,\"kept\":1,\"versions\":3,\"failed\":0}");
}

// Two versions captured within one second would share a version file name:
// each is written under the nanoseconds of its time instead, and both count
// only because both were written.
TEST_F(PackProgram, VersionsInOneSecondGetFilesOfTheirOwn) {
  kestrin_pack::VectorSink sink;
  kestrin_pack::Options o;
  o.kind = "folder";
  o.app = "Kestrin 0.11.4";
  auto w = kestrin_pack::Writer::create(sink, std::move(o));
  ASSERT_TRUE(w.has_value());
  const std::int64_t t = 1'700'000'000'000'000'000;
  auto bytes = [](std::string_view s) { return kestrin::base::as_bytes(s); };
  ASSERT_TRUE(w->add_bytes("d/n.txt", 0, bytes("now"), std::nullopt).has_value());
  ASSERT_TRUE(w->add_bytes("d/n.txt", 0, bytes("later"), t + 700'000'000).has_value());
  ASSERT_TRUE(w->add_bytes("d/n.txt", 0, bytes("earlier"), t + 200'000'000).has_value());
  ASSERT_TRUE(w->add_bytes("d/other.txt", 0, bytes("alone"), t).has_value());
  ASSERT_TRUE(w->finish(0, nullptr).has_value());
  const fs::path file = dir / "v.kspack";
  write_file(file, kestrin::base::as_text(sink.data()));

  Ran r = pack({"import", file.string(), (dir / "in").string(), "--versions-folder"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(json::to_string(lines_of(r).done()),
            "{\"written\":1,\"kept\":0,\"versions\":3,\"failed\":0}");
  const fs::path v = dir / "in (versions)" / "d";
  EXPECT_EQ(read_all(v / "n (2023-11-14 221320.700000000).txt"), "later");
  EXPECT_EQ(read_all(v / "n (2023-11-14 221320.200000000).txt"), "earlier");
  EXPECT_EQ(read_all(v / "other (2023-11-14 221320).txt"), "alone");
  EXPECT_EQ(mtime_of(v / "other (2023-11-14 221320).txt"), 0);
}

// The newest version is stored against the file as packed in the files
// phase; when the file changes before the versions phase, the versions are
// stored without that base and the export still succeeds.
TEST_F(PackProgram, AFileChangedBetweenThePhasesIsNoBase) {
  create_and_protect();
  std::string text;
  for (int i = 0; text.size() < 40'000; ++i) text += "row " + std::to_string(i) + "\n";
  write_file(docs / "t.txt", text);
  capture();
  write_file(docs / "t.txt", text + "end\n");
  capture();

  const fs::path file = dir / "changed.kspack";
  packcmd::ExportRequest request;
  request.vault = vault;
  request.folder = docs;
  request.target = file;
  request.versions = true;
  KeyOptions keys_opt;
  keys_opt.key_backup = keys.string();
  keys_opt.key_store = KeyStoreChoice::None;
  request.keys = &keys_opt;
  request.after_files = [&] { write_file(docs / "t.txt", "something else entirely"); };
  StringWriter out;
  auto result = packcmd::export_command(out, request);
  ASSERT_TRUE(result.has_value()) << result.error().message;

  auto reader = kestrin_pack::Reader::open_file(file, std::nullopt);
  ASSERT_TRUE(reader.has_value());
  std::set<std::string> versions;
  for (std::uint64_t i = 0; i < reader->index().entries.size(); ++i) {
    if (!reader->index().entries[i].rev) continue;
    auto bytes = reader->read_vec(i);
    ASSERT_TRUE(bytes.has_value());
    versions.insert(std::string(kestrin::base::as_text(*bytes)));
  }
  EXPECT_EQ(versions, (std::set<std::string>{text, text + "end\n"}));
}

// Two names that differ only in letter case are the same name in an export
// file: the first in path order is exported, the other is named and counted
// as left out, and the versions of both are kept apart by their identities.
TEST_F(PackProgram, NamesThatDifferOnlyInCase) {
  create_and_protect();
  write_file(docs / "A.txt", "upper");
  write_file(docs / "a.txt", "lower");
  capture();
  const fs::path file = dir / "case.kspack";
  Ran r = pack({"export", vault.string(), docs.string(), file.string(), "--versions"});
  ASSERT_EQ(r.code, 0) << r.out;
  Lines ex = lines_of(r);
  EXPECT_EQ(json::to_string(ex.all.front()),
            "{\"skipped\":{\"path\":\"a.txt\",\"reason\":\"differs only in letter case from a "
            "path exported\"}}");
  EXPECT_EQ(ex.number("skipped"), 1u);
  EXPECT_EQ(ex.number("versions"), 2u);
  EXPECT_FALSE(any_named(dir.path(), ".ksexport-"));
  EXPECT_FALSE(any_named(dir.path(), "spool-export-"));

  Ran imported = pack({"import", file.string(), (dir / "in").string(), "--versions-folder"});
  ASSERT_EQ(imported.code, 0) << imported.out;
  EXPECT_EQ(json::to_string(lines_of(imported).done()),
            "{\"written\":1,\"kept\":0,\"versions\":2,\"failed\":0}");
  EXPECT_EQ(read_all(dir / "in" / "A.txt"), "upper");
}

// A folder inside a protected folder: its files' versions are the vault's,
// though the protected folder above it captured them.
TEST_F(PackProgram, VersionsOfAFolderInsideAProtectedOne) {
  create_and_protect();
  write_file(docs / "sub" / "a.txt", "one");
  write_file(docs / "top.txt", "not exported");
  capture();
  write_file(docs / "sub" / "a.txt", "two");
  capture();
  const fs::path file = dir / "sub.kspack";
  Ran r = pack({"export", vault.string(), (docs / "sub").string(), file.string(), "--versions"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(lines_of(r).number("versions"), 2u);
  EXPECT_EQ(lines_of(r).number("skipped"), 0u);

  Ran imported = pack({"import", file.string(), (dir / "in").string(), "--versions-folder"});
  ASSERT_EQ(imported.code, 0) << imported.out;
  std::set<std::string> versions;
  for (const auto& e : fs::directory_iterator(dir / "in (versions)")) {
    EXPECT_TRUE(e.path().filename().string().starts_with("a (")) << e.path();
    versions.insert(read_all(e.path()));
  }
  EXPECT_EQ(versions, (std::set<std::string>{"one", "two"}));
}

// A file the exporting user cannot read is left out and counted.
TEST_F(PackProgram, UnreadableFilesAreSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  write_file(docs / "open.txt", "readable");
  write_file(docs / "closed.txt", "not for you");
  fs::permissions(docs / "closed.txt", fs::perms::none);
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(docs, fs::perms::all);
  fs::create_directories(dir / "out");
  fs::permissions(dir / "out", fs::perms::all);
  Cli as_nobody(dir / "nobody-scratch");
  fs::permissions(dir / "nobody-scratch", fs::perms::all);
  as_nobody.run_as(65534);
  Ran r = as_nobody({"export", vault.string(), docs.string(), (dir / "out" / "x.kspack").string()},
                    "\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Lines l = lines_of(r);
  EXPECT_EQ(l.number("files"), 1u);
  EXPECT_EQ(l.number("skipped"), 1u);
}

}  // namespace
}  // namespace kestrin_cli::testing
