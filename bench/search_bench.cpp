// The search database of a shared folder at 50,000 files: the first update,
// an update after 500 files changed, and a word query, each timed through
// SearchIndex and beside the same statements run by the sqlite3 command line
// on the same schema (the floor). The command-line update of the 500 is run
// twice: keyed by rowid as SearchIndex does, and by the unindexed path column.
//
//   build/bench/search_bench [files] [changed]
//
// Needs the `sqlite3` program (Debian package sqlite3).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sync/search/search.h"

namespace fs = std::filesystem;
using kestrin_sync::search::FileEntry;
using kestrin_sync::search::Filter;
using kestrin_sync::search::SearchIndex;

namespace {

// Creates the tables for the command-line runs; it has to match what SearchIndex creates, or the
// two columns of figures no longer compare like with like. files and fts are tied together by
// rowid alone, and p is UNINDEXED in fts, so finding an fts row by its path means reading the
// whole table.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS files(p TEXT PRIMARY KEY, h TEXT NOT NULL, s INTEGER NOT NULL,"
    " m INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS words(h TEXT PRIMARY KEY, w TEXT NOT NULL);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(p UNINDEXED, name, body,"
    " tokenize='unicode61 remove_diacritics 2');\n"
    "CREATE TABLE IF NOT EXISTS held(d TEXT NOT NULL, p TEXT NOT NULL, h TEXT NOT NULL,"
    " s INTEGER NOT NULL, m INTEGER NOT NULL, PRIMARY KEY(d, p));\n"
    "CREATE TABLE IF NOT EXISTS held_seen(d TEXT PRIMARY KEY, seen INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS files_h ON files(h);\n";

// "annual" and "report" must stay in the list, as the timed query looks for them, and a word
// starting with u would give the 'ü' query hits once folded.
const char* kVocabulary[] = {
    "annual",  "report",  "budget",   "holiday", "photos",  "invoice", "draft",  "meeting",
    "notes",   "project", "summary",  "garden",  "recipe",  "travel",  "family", "contract",
    "letter",  "minutes", "schedule", "design",  "sketch",  "review",  "plan",   "archive",
    "lecture", "chapter", "thesis",   "music",   "concert", "backup",  "tax",    "receipt"};
constexpr std::size_t kVocab = sizeof(kVocabulary) / sizeof(kVocabulary[0]);

// The steady clock keeps a change of the system time during a run out of the figures.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// Gives 64 hex digits padded with zeros, so different numbers give different keys: 10 ends in
// "00a". The buffer has one byte more for the closing NUL.
std::string hash_of(std::uint64_t n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(n));
  return buf;
}

// The time covers the shell, the start of sqlite3 and the reading of the script as well as the
// statements. The paths go into the command unquoted, so they must hold no spaces or shell
// characters. A script that fails ends the program, since its time would mean nothing.
double run_cli(const fs::path& db, const fs::path& script) {
  const std::string cmd = "sqlite3 " + db.string() + " < " + script.string() + " > /dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "sqlite3 failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50'000;
  const std::size_t changed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;

  // mkdtemp writes the name it chose over the X's, so this must be a writable array, and the path
  // is taken from it only afterwards.
  char tmpl[] = "/tmp/kestrin-search-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;

  // The fixed seed gives the same files and words on every run, so that figures can be compared
  // between runs.
  std::mt19937_64 rng(7);
  auto word = [&] { return std::string(kVocabulary[rng() % kVocab]); };
  std::vector<FileEntry> entries;
  std::vector<std::vector<std::string>> lists;
  for (std::size_t i = 0; i < files; ++i) {
    // The number i keeps each path unique even when the words repeat; i = 100 goes into folder3.
    std::string p = "folder" + std::to_string(i % 97) + "/" + word() + " " + word() + " " +
                    std::to_string(i) + ".txt";
    entries.push_back(FileEntry{p, hash_of(i + 1), 1000 + i, static_cast<std::int64_t>(i) * 1000});
    std::vector<std::string> w;
    // A number from 0 to 49 after each word makes up to 1,600 different words out of 32, so a
    // search for "annual" in the text has to match by prefix.
    for (int k = 0; k < 60; ++k) w.push_back(word() + std::to_string(rng() % 50));
    lists.push_back(std::move(w));
  }
  std::vector<FileEntry> after = entries;
  for (std::size_t k = 0; k < changed; ++k) {
    // New hashes start above the first ones (50,001 to 50,500 by default), so none meets an
    // existing file's hash and none has a word list. With the defaults the step of 97 never wraps
    // (499 * 97 = 48,403): the indexes are all different, and all of them fall in folder0.
    after[(k * 97) % files].h = hash_of(files + k + 1);
  }
  Filter query;
  query.words = "annual report";

  // ---- SearchIndex ----
  const fs::path ours = dir / "ours.db";
  auto index = SearchIndex::open(ours);
  if (!index) return 1;
  for (std::size_t i = 0; i < files; i += 1) {
    // The word lists are in place before the files are indexed, as after a
    // word exchange.
    if (!index->set_words(entries[i].h, lists[i])) return 1;
  }
  // The clock starts after the word lists are stored, just as words.sql is run untimed for the
  // command line.
  auto t0 = std::chrono::steady_clock::now();
  if (!index->update(entries)) return 1;
  const double ours_first = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  if (!index->update(after)) return 1;
  const double ours_changed = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  // The same list again measures what it costs to find that nothing changed.
  if (!index->update(after)) return 1;
  const double ours_same = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto hits = index->find(query, 50);
  const double ours_query = seconds_since(t0);
  if (!hits) return 1;
  // A single letter is looked for in each file's path and words, folded as
  // the index folds them; none starts with it, so every file is read.
  Filter letter;
  letter.words = "ü";
  t0 = std::chrono::steady_clock::now();
  auto letter_hits = index->find(letter, 50);
  const double ours_letter = seconds_since(t0);
  if (!letter_hits) return 1;

  // ---- the sqlite3 command line, same schema, same rows ----
  const fs::path cli = dir / "cli.db";
  const fs::path naive = dir / "naive.db";
  {
    // The block closes the stream, which flushes the script to disk before sqlite3 reads it; the
    // blocks below do the same.
    std::ofstream s(dir / "schema.sql");
    s << kSchema;
  }
  run_cli(cli, dir / "schema.sql");
  {
    std::ofstream s(dir / "words.sql");
    s << "BEGIN;\n";
    for (std::size_t i = 0; i < files; ++i) {
      std::string w;
      for (const auto& x : lists[i]) w += (w.empty() ? "" : " ") + x;
      s << "INSERT OR REPLACE INTO words(h,w) VALUES(" << quoted(entries[i].h) << "," << quoted(w)
        << ");\n";
    }
    s << "COMMIT;\n";
  }
  run_cli(cli, dir / "words.sql");
  {
    std::ofstream s(dir / "first.sql");
    // One transaction for the whole script; otherwise each INSERT would be a commit of its own and
    // the commits would dominate the time.
    s << "BEGIN;\n";
    for (std::size_t i = 0; i < files; ++i) {
      const auto& e = entries[i];
      // The rowid is set by hand, the same in files and fts (entry 0 gets 1), because changed.sql
      // and the query's join find a file's fts row by it.
      s << "INSERT INTO files(rowid,p,h,s,m) VALUES(" << i + 1 << "," << quoted(e.p) << ","
        << quoted(e.h) << "," << e.s << "," << e.m << ");\n";
      // name_words runs while the script is written, so its cost is not in the sqlite3 figure.
      s << "INSERT INTO fts(rowid,p,name,body) VALUES(" << i + 1 << "," << quoted(e.p) << ","
        << quoted(kestrin_sync::search::name_words(e.p))
        << ",(SELECT w FROM words WHERE h=" << quoted(e.h) << "));\n";
    }
    s << "DELETE FROM words WHERE h NOT IN (SELECT h FROM files);\nCOMMIT;\n";
  }
  const double cli_first = run_cli(cli, dir / "first.sql");
  // Copied before the changes are applied, so that both ways of updating start from the same rows.
  // The last sqlite3 process has ended by then, and closing the last connection moves the WAL into
  // the main file, so copying that one file is enough.
  fs::copy_file(cli, naive);
  // The two scripts differ only in how the old fts row is found. By path, each DELETE reads the
  // whole table: 500 changes over 50,000 files come to some 25 million rows.
  auto changed_script = [&](const char* name, bool by_rowid) {
    std::ofstream s(dir / name);
    s << "BEGIN;\n";
    for (std::size_t k = 0; k < changed; ++k) {
      // Must pick the same indexes as the loop that filled `after`, or the UPDATEs would write
      // hashes that did not change.
      const std::size_t i = (k * 97) % files;
      const auto& e = after[i];
      s << "UPDATE files SET h=" << quoted(e.h) << " WHERE rowid=" << i + 1 << ";\n";
      if (by_rowid) {
        s << "DELETE FROM fts WHERE rowid=" << i + 1 << ";\n";
      } else {
        s << "DELETE FROM fts WHERE p=" << quoted(e.p) << ";\n";
      }
      // The old row has to be deleted first, as the new one takes its rowid. The body is empty
      // because no words are stored for the new hash.
      s << "INSERT INTO fts(rowid,p,name,body) VALUES(" << i + 1 << "," << quoted(e.p) << ","
        << quoted(kestrin_sync::search::name_words(e.p)) << ",'');\n";
    }
    // Runs after the UPDATEs, so that the word lists of the replaced hashes, which no file has any
    // more, are dropped.
    s << "DELETE FROM words WHERE h NOT IN (SELECT h FROM files);\nCOMMIT;\n";
  };
  changed_script("changed.sql", true);
  changed_script("changed_naive.sql", false);
  const double cli_changed = run_cli(cli, dir / "changed.sql");
  const double naive_changed = run_cli(naive, dir / "changed_naive.sql");
  {
    std::ofstream s(dir / "query.sql");
    // bm25 gives better matches lower values, so ascending order puts the best first. The weights
    // follow the column order: p counts nothing, and name four times as much as body.
    s << "SELECT f.p, f.s, f.m, f.h FROM fts JOIN files f ON f.rowid = fts.rowid WHERE fts MATCH"
         " '\"annual\"* AND \"report\"*' ORDER BY bm25(fts, 0.0, 4.0, 1.0) LIMIT 50;\n";
  }
  const double cli_query = run_cli(cli, dir / "query.sql");
  {
    std::ofstream s(dir / "nothing.sql");
    s << "SELECT 1;\n";
  }
  // A script that does next to nothing shows how much of each sqlite3 figure is start-up, which
  // matters most beside the short query.
  const double cli_start = run_cli(cli, dir / "nothing.sql");

  std::printf("files %zu, changed %zu, query hits %zu\n", files, changed, hits->size());
  std::printf("%-34s %10s %10s\n", "operation", "ours s", "sqlite3 s");
  std::printf("%-34s %10.3f %10.3f\n", "update, all files new", ours_first, cli_first);
  std::printf("%-34s %10.3f %10.3f\n", "update, changed files", ours_changed, cli_changed);
  std::printf("%-34s %10s %10.3f\n", "  same, fts row found by path", "-", naive_changed);
  std::printf("%-34s %10.3f %10s\n", "update, nothing changed", ours_same, "-");
  std::printf("%-34s %10.4f %10.4f\n", "query 'annual report', limit 50", ours_query, cli_query);
  std::printf("%-34s %10.4f %10s\n", "query 'ü' (no hit), limit 50", ours_letter, "-");
  std::printf("(sqlite3 start-up alone: %.4f s, included in its figures)\n", cli_start);

  fs::remove_all(dir);
  return 0;
}
