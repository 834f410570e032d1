// export, pack-info and import through the built kestrin-cli, end to end in
// a temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "cli/packcmd.h"
#include "cli/tests/cli_process.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "testing/text_match.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
namespace json = kestrin::json;
using testing::Cli;
using testing::Ran;
using testing::read_all;
using testing::TempDir;

constexpr std::string_view kPassword = "correct horse battery";

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(kestrin::base::replace_file(p, kestrin::base::as_bytes(bytes)).has_value()) << p;
}

void set_mtime(const fs::path& p, std::int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Every file below a folder: relative path to (content, modification time).
std::map<std::string, std::pair<std::string, std::int64_t>> tree(const fs::path& root) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel + "/"] = {"", 0};
    } else {
      out[rel] = {read_all(e.path()), mtime_of(e.path())};
    }
  }
  return out;
}

// The lines a command printed, each of them one JSON object; the last one
// is its result.
struct Lines {
  std::vector<json::Value> all;
  const json::Value& last() const { return all.back(); }
  // The "done" object, or null.
  json::Value done() const {
    const json::Value* d = all.empty() ? nullptr : last().find("done");
    return d != nullptr ? *d : json::Value();
  }
  std::string error_kind() const {
    const json::Value* e = all.empty() ? nullptr : last().find("error");
    const json::Value* k = e != nullptr ? e->find("kind") : nullptr;
    return k != nullptr && k->as_string() != nullptr ? *k->as_string() : "";
  }
  std::uint64_t number(std::string_view key) const {
    const json::Value d = done();
    const json::Value* v = d.find(key);
    return v != nullptr && v->as_u64() != nullptr ? *v->as_u64() : UINT64_MAX;
  }
};

Lines lines_of(const Ran& r) {
  Lines out;
  std::size_t start = 0;
  while (start < r.out.size()) {
    const std::size_t end = r.out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line: " << r.out;
    if (end == std::string::npos) break;
    auto v = json::parse(std::string_view(r.out).substr(start, end - start), 16);
    EXPECT_TRUE(v.has_value()) << r.out.substr(start, end - start);
    if (v) out.all.push_back(std::move(*v));
    start = end + 1;
  }
  EXPECT_FALSE(out.all.empty()) << r.err;
  EXPECT_EQ(r.err, "");
  return out;
}

bool any_named(const fs::path& folder, std::string_view prefix) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

class PackProgram : public ::testing::Test {
 protected:
  PackProgram() : cli(dir / "scratch") {
    fs::create_directories(keys);
    cli.set_env("KESTRIN_KEY_BACKUP", keys.string());
  }

  void create_and_protect() {
    ASSERT_EQ(cli({"create", vault.string()}).code, 0);
    fs::create_directories(docs);
    ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
  }
  void scan() {
    Ran r = cli({"scan", vault.string()});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  Ran pack(std::vector<std::string> args, std::string_view password = "") {
    return cli(args, std::string(password) + "\n");
  }

  // Captures what changed in the protected folder in this process, on a
  // clock of its own that runs well ahead, so that every change has settled.
  void capture() {
    kestrin::namekey::NoOsStore store;
    auto v = kestrin::vault::Vault::open(fs::canonical(vault), "/", {store, keys});
    ASSERT_TRUE(v.has_value()) << v.error().message();
    clock_ += 3600 * kSecond;
    ASSERT_TRUE(v->reconcile(fs::canonical(docs), clock_).has_value());
    for (int i = 0; i < 60 && (i == 0 || v->pending() > 0); ++i) {
      clock_ += kSecond;
      ASSERT_TRUE(v->tick(clock_).has_value());
    }
    ASSERT_EQ(v->pending(), 0u);
  }

  // Gives every revision of the vault the same capture time.
  void same_capture_time(std::int64_t ns) {
    kestrin::namekey::NoOsStore store;
    auto v = kestrin::vault::Vault::open(fs::canonical(vault), "/", {store, keys});
    ASSERT_TRUE(v.has_value()) << v.error().message();
    auto n = v->index().connection().execute("UPDATE revisions SET captured_ns = ?", ns);
    ASSERT_TRUE(n.has_value());
  }

  static constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t clock_ = 1'800'000'000 * kSecond;
  TempDir dir;
  fs::path keys = dir / "keys";
  fs::path vault = dir / "vault";
  fs::path docs = dir / "docs";
  Cli cli;
};

// Protect a folder, capture three versions of its files, export with the
// versions, inspect, import with a versions folder: every current file comes
// back with its bytes and time, every version as a file of its own.
TEST_F(PackProgram, ExportInspectImportWithVersions) {
  create_and_protect();
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i * 7919 % 100'003) + ";";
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
    scan();
  }
  write_file(docs / "empty", "");
  write_file(docs / "copy.txt", "plan two\n");
  fs::create_directories(docs / "empty folder");
  std::int64_t t = 1'600'000'000'123'456'789;
  for (const auto& e : fs::recursive_directory_iterator(docs)) set_mtime(e.path(), t += 1'000'001);

  const fs::path file = dir / "out" / "docs.kspack";
  Ran exported = pack({"export", vault.string(), docs.string(), file.string(), "--versions"});
  EXPECT_EQ(exported.code, 0) << exported.out;
  Lines ex = lines_of(exported);
  EXPECT_EQ(ex.number("files"), 5u + 8u);  // current files and saved versions
  EXPECT_EQ(ex.number("folders"), 3u);
  EXPECT_EQ(ex.number("versions"), 8u);
  EXPECT_EQ(ex.number("skipped"), 0u);
  EXPECT_GE(ex.number("duplicates"), 4u);  // the newest versions, and copy.txt
  EXPECT_GE(ex.number("deltas"), 1u);
  EXPECT_EQ(ex.number("bytes_out"), fs::file_size(file));
  EXPECT_EQ(json::to_string(*ex.all.front().find("progress")),
            "{\"step\":\"files\",\"done\":1,\"total\":8}");
  EXPECT_EQ(json::to_string(*ex.all[ex.all.size() - 2].find("progress")),
            "{\"step\":\"check\",\"done\":0,\"total\":16}");
  EXPECT_FALSE(any_named(dir.path(), "spool-export-"));
  EXPECT_FALSE(any_named(dir / "out", ".ksexport-"));

  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(docs)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  Ran info = pack({"pack-info", file.string()});
  EXPECT_EQ(info.code, 0);
  Lines in = lines_of(info);
  ASSERT_EQ(in.all.size(), 1u);
  const std::string done = json::to_string(in.done());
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
  EXPECT_EQ(tree(restored), tree(docs));

  // Each captured content is in the versions folder under its file's name.
  std::map<std::string, std::set<std::string>> versions;
  const std::string name("(.*) \\(\\d{4}-\\d\\d-\\d\\d \\d{6}(\\.\\d{9})?\\)(.*)");
  for (const auto& e : fs::recursive_directory_iterator(dir / "restored (versions)")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), dir / "restored (versions)").string();
    const auto m = kestrin::testing::match_whole(rel, name);
    ASSERT_FALSE(m.empty()) << rel;
    EXPECT_TRUE(versions[m[1] + m[3]].insert(read_all(e.path())).second) << rel;
  }
  EXPECT_EQ(versions, captured);
}

TEST_F(PackProgram, SealedExports) {
  create_and_protect();
  write_file(docs / "secret.txt", "the secret words");
  const fs::path file = dir / "sealed.kspack";

  Ran too_short = pack({"export", vault.string(), docs.string(), file.string()}, "123456789");
  EXPECT_EQ(too_short.code, 2);
  EXPECT_EQ(lines_of(too_short).error_kind(), "password_short");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(any_named(dir.path(), ".ksexport-"));

  Ran exported = pack({"export", vault.string(), docs.string(), file.string()}, kPassword);
  ASSERT_EQ(exported.code, 0) << exported.out;
  EXPECT_EQ(read_all(file).find("the secret words"), std::string::npos);

  Ran closed = pack({"pack-info", file.string()});
  EXPECT_EQ(closed.code, 0);
  EXPECT_EQ(json::to_string(lines_of(closed).done()), "{\"protected\":true,\"opened\":false}");
  Ran wrong = pack({"pack-info", file.string()}, "not the password");
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(json::to_string(lines_of(wrong).last()),
            "{\"error\":{\"kind\":\"wrong_password\",\"message\":\"the password is wrong, or the "
            "file was changed\"}}");
  Ran opened = pack({"pack-info", file.string()}, kPassword);
  EXPECT_EQ(lines_of(opened).number("files"), 1u);

  Ran no_password = pack({"import", file.string(), (dir / "in").string()});
  EXPECT_EQ(no_password.code, 2);
  EXPECT_EQ(lines_of(no_password).error_kind(), "needs_password");
  EXPECT_FALSE(fs::exists(dir / "in"));
  Ran imported = pack({"import", file.string(), (dir / "in").string()}, kPassword);
  EXPECT_EQ(imported.code, 0);
  EXPECT_EQ(read_all(dir / "in" / "secret.txt"), "the secret words");
}

TEST_F(PackProgram, WithoutVersionsTheVaultIsNeverOpened) {
  write_file(docs / "a", "x");
  const fs::path file = dir / "a.kspack";
  Ran r = pack({"export", (dir / "no such vault").string(), docs.string(), file.string()});
  EXPECT_EQ(r.code, 0) << r.out;
  Ran info = pack({"pack-info", file.string()});
  EXPECT_EQ(json::to_string(*lines_of(info).done().find("settings")),
            "{\"folder_name\":\"docs\",\"label\":null,\"versions\":false}");

  // With --versions for a folder the vault does not protect: no versions.
  ASSERT_EQ(cli({"create", vault.string()}).code, 0);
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
  EXPECT_EQ(json::to_string(lines_of(r).done()),
            "{\"files\":0,\"folders\":0,\"versions\":0,\"duplicates\":0,\"deltas\":0,"
            "\"bytes_in\":0,\"bytes_out\":" +
                std::to_string(fs::file_size(file)) + ",\"skipped\":0}");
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

  Ran imported = pack({"import", file.string(), (dir / "new" / "target").string()});
  EXPECT_EQ(imported.code, 0);
  EXPECT_EQ(json::to_string(lines_of(imported).done()),
            "{\"written\":0,\"kept\":0,\"versions\":0,\"failed\":0}");
  EXPECT_TRUE(fs::is_directory(dir / "new" / "target"));
}

TEST_F(PackProgram, APasswordLineThatIsNotTextFailsEveryCommand) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"export", "/nonexistent/v", "/nonexistent/f", "/nonexistent/x.kspack"},
           {"import", "/nonexistent/x.kspack", "/nonexistent/out"},
           {"pack-info", "/nonexistent/x.kspack"}}) {
    Ran r = cli(args, "\xff\xfe\n");
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(lines_of(r).error_kind(), "io") << args[0];
  }
  Ran missing = pack({"pack-info", (dir / "none.kspack").string()});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(lines_of(missing).error_kind(), "not_found");
}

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
// file: the read-back refuses it and nothing is left behind.
TEST_F(PackProgram, NamesThatDifferOnlyInCase) {
  create_and_protect();
  write_file(docs / "A.txt", "upper");
  write_file(docs / "a.txt", "lower");
  capture();
  const fs::path file = dir / "case.kspack";
  Ran r = pack({"export", vault.string(), docs.string(), file.string(), "--versions"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json::to_string(lines_of(r).last()),
            "{\"error\":{\"kind\":\"damaged\",\"message\":\"the file is damaged or incomplete: "
            "the same name twice\"}}");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(any_named(dir.path(), ".ksexport-"));
  EXPECT_FALSE(any_named(dir.path(), "spool-export-"));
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
}  // namespace kestrin_cli
