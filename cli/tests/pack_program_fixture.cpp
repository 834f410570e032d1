/*
 * Prepares the vault and folder that the export tests work on, and turns what a command printed or
 * left on disk into values that a test can compare. Creating, protecting and scanning go through
 * the built program, while capture() and same_capture_time() open the same vault in this process
 * with the same key folder. create_and_protect() has to come before either of them. Printed output
 * passes through lines_of(), and the lookups on Lines then read the last line only.
 */
#include "cli/tests/pack_program_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/file.h"
#include "engine/crypto/namekey.h"
#include "engine/index/sqlite.h"
#include "engine/vault/vault.h"

namespace kestrin_cli::testing::pack_program {

void write_file(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(put_file(p, bytes)) << p; }

void set_mtime(const fs::path& p, std::int64_t ns) {
  // 1'600'000'000'123'456'789 splits into 1'600'000'000 s and 123'456'789 ns. The access time is
  // left as it is, and a link is stamped itself, not its target.
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::map<std::string, std::pair<std::string, std::int64_t>> tree(const fs::path& root) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      // The slash keeps folders apart from files. Their time is entered as 0, so folder times
      // never decide a comparison.
      out[rel + "/"] = {"", 0};
    } else {
      out[rel] = {read_all(e.path()), mtime_of(e.path())};
    }
  }
  return out;
}

json::Value Lines::done() const {
  const json::Value* d = all.empty() ? nullptr : last().find("done");
  return d != nullptr ? *d : json::Value();
}

std::string Lines::error_kind() const {
  const json::Value* e = all.empty() ? nullptr : last().find("error");
  const json::Value* k = e != nullptr ? e->find("kind") : nullptr;
  return k != nullptr && k->as_string() != nullptr ? *k->as_string() : "";
}

std::uint64_t Lines::number(std::string_view key) const {
  const json::Value d = done();
  const json::Value* v = d.find(key);
  // A missing key gives the largest value and not 0, so a counter that was never printed cannot
  // pass for an expected zero.
  return v != nullptr && v->as_u64() != nullptr ? *v->as_u64() : UINT64_MAX;
}

Lines lines_of(const Ran& r) {
  Lines out;
  std::size_t start = 0;
  while (start < r.out.size()) {
    const std::size_t end = r.out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line: " << r.out;
    // EXPECT_NE does not stop the function, and npos + 1 wraps to 0, so without this break the
    // loop would start over forever.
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

PackProgram::PackProgram() : cli(dir / "scratch") {
  fs::create_directories(keys);
  cli.set_env("KESTRIN_KEY_BACKUP", keys.string());
}

void PackProgram::create_and_protect() {
  ASSERT_EQ(cli({"create", vault.string()}).code, 0);
  fs::create_directories(docs);
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
}
void PackProgram::scan() {
  Ran r = cli({"scan", vault.string()});
  ASSERT_EQ(r.code, 0) << r.err;
}
Ran PackProgram::pack(std::vector<std::string> args, std::string_view password) {
  // A newline is added even to an empty password, so the command always gets a password line.
  return cli(args, std::string(password) + "\n");
}

void PackProgram::capture() {
  kestrin::namekey::NoOsStore store;
  auto v = kestrin::vault::Vault::open(fs::canonical(vault), "/", {store, keys});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The clock is a member and only moves forward, so a later capture is always later than the one
  // before.
  clock_ += 3600 * kSecond;
  ASSERT_TRUE(v->reconcile(fs::canonical(docs), clock_).has_value());
  // Ticks at least once, then until nothing is pending, with 60 ticks as the limit.
  for (int i = 0; i < 60 && (i == 0 || v->pending() > 0); ++i) {
    clock_ += kSecond;
    ASSERT_TRUE(v->tick(clock_).has_value());
  }
  ASSERT_EQ(v->pending(), 0u);
}

void PackProgram::same_capture_time(std::int64_t ns) {
  kestrin::namekey::NoOsStore store;
  auto v = kestrin::vault::Vault::open(fs::canonical(vault), "/", {store, keys});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto n = v->index().connection().execute("UPDATE revisions SET captured_ns = ?", ns);
  ASSERT_TRUE(n.has_value());
}

}  // namespace kestrin_cli::testing::pack_program
