/*
 * Checks the file side of the search index against real databases in temporary folders. Tests feed
 * a folder listing through `update`, add word lists by content hash with `set_words`, and compare
 * the paths that `find` returns, often in exact order. The listing goes in first because `update`
 * drops word lists whose hash no file has. Where results alone cannot show the state of the
 * tables, a second, plain SQLite connection counts rows or plants them. The last test covers
 * reading a filter from JSON.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>

#include "sync/search/search.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::search {
namespace {

using Words = std::vector<std::string>;

// Pads the number on the left with "a" to 64 characters. Paths given the same number share a hash
// and therefore also a word list, which several tests rely on.
std::string hash_of(int n) {
  std::string h = std::to_string(n);
  return std::string(64 - h.size(), 'a') + h;
}

// `content` picks the hash, so changing it stands for new file content. Size and time default to
// fixed values for tests that do not look at them.
FileEntry entry(std::string p, int content, std::uint64_t s = 10, std::int64_t m = 100) {
  return FileEntry{std::move(p), hash_of(content), s, m};
}

// Reads the database beside the index under test.
class Raw {
 public:
  explicit Raw(const std::filesystem::path& p) { sqlite3_open(p.c_str(), &db_); }
  ~Raw() { sqlite3_close(db_); }
  // Returns the first column of the first row, or -1 when the statement yields no row or fails to
  // prepare. No count can be -1, so a broken query fails its comparison instead of passing for an
  // empty table.
  std::int64_t number(const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    std::int64_t v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  // The assertion leaves only this function, which must return void for it to compile; the calling
  // test runs on with the failure recorded.
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Needed where a test looks at whole hits with size and time; the fixture's `find_words` returns
// paths only.
Filter only_words(std::string words) {
  Filter f;
  f.words = std::move(words);
  return f;
}

// Keeps the order of the hits, so comparing the result checks ranking as well as membership.
std::vector<std::string> paths(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.p);
  return out;
}

// The database sits two folders deep, so opening it also exercises the creation of its parent
// folders. The members depend on each other in the order they are declared: folder, path, index.
class SearchTest : public ::testing::Test {
 protected:
  kestrin::testing::TempDir dir{"search"};
  std::filesystem::path db = dir / "shares" / "s1" / "search.db";
  SearchIndex index = SearchIndex::open(db).value();

  std::vector<std::string> find(Filter f, std::size_t limit = 100) {
    auto hits = index.find(f, limit);
    // The streamed message is evaluated only when the check fails, so `error()` is not called on a
    // result that holds a value.
    EXPECT_TRUE(hits.has_value()) << hits.error().message();
    return hits ? paths(*hits) : std::vector<std::string>{};
  }
  std::vector<std::string> find_words(std::string words, std::size_t limit = 100) {
    Filter f;
    f.words = std::move(words);
    return find(std::move(f), limit);
  }
};

// "2024" is refused as a number, while "pdf" appears twice, once as a piece of the name and once
// as the extension. In "x/a.7" both letters and the digit are refused as pieces, leaving only the
// extension. A name without an extension adds nothing at the end.
TEST(NameWords, Examples) {
  EXPECT_EQ(name_words("Reports/Annual Report 2024.PDF"), "reports annual report pdf pdf");
  EXPECT_EQ(name_words("x/a.7"), "7");  // the extension is kept even when refused
  EXPECT_EQ(name_words("Makefile"), "makefile");
}

TEST_F(SearchTest, UpdateIndexesAndForgets) {
  std::vector<FileEntry> v = {
      entry("docs/alpha.txt", 1), entry("docs/beta.txt", 2), {"gone.txt", "", 0, 0}};
  ASSERT_TRUE(index.update(v).has_value());
  EXPECT_EQ(find_words("alpha"), Words{"docs/alpha.txt"});
  EXPECT_TRUE(find_words("gone").empty());  // a deleted entry is never indexed

  // The same hash with a new time keeps the old size and time.
  v[0].m = 999;
  v[0].s = 77;
  ASSERT_TRUE(index.update(v).has_value());
  // Asks the index directly, because the size and time of the hit matter here and not just its
  // path.
  auto hits = index.find(only_words("alpha"), 10);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0], (Hit{"docs/alpha.txt", hash_of(1), 10, 100}));

  // A new hash rewrites the row; a path turned into a deleted entry goes.
  v[0] = entry("docs/alpha.txt", 3, 55, 500);
  // Clearing the hash turns the entry into a deleted one, while its path stays in the listing.
  v[1].h.clear();
  ASSERT_TRUE(index.update(v).has_value());
  hits = index.find(only_words("alpha"), 10);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ((*hits)[0], (Hit{"docs/alpha.txt", hash_of(3), 55, 500}));
  EXPECT_TRUE(find_words("beta").empty());

  // The list belongs to a hash still in use. That makes the zero count for `words` below prove
  // that the empty update cleaned it up, since there was a list to remove.
  ASSERT_TRUE(index.set_words(hash_of(3), Words{"kept"}).has_value());
  ASSERT_TRUE(index.update({}).has_value());
  Raw raw(db);
  EXPECT_EQ(raw.number("SELECT count(*) FROM files"), 0);
  EXPECT_EQ(raw.number("SELECT count(*) FROM fts"), 0);
  EXPECT_EQ(raw.number("SELECT count(*) FROM words"), 0);
}

// Every full-text row stays tied to its file's row through renames, changes
// and removals, so no stale row answers a search.
TEST_F(SearchTest, FullTextRowsFollowTheirFiles) {
  std::vector<FileEntry> v;
  for (int i = 0; i < 300; ++i) v.push_back(entry("f/file" + std::to_string(i) + ".txt", i));
  ASSERT_TRUE(index.update(v).has_value());
  // Each round changes every seventh hash, removes one file and adds one, so the total stays at
  // 300. The position erased moves on while the list shrinks under it: position 10 is file10, then
  // 11 is file12, then 12 is file14.
  for (int round = 0; round < 3; ++round) {
    // Numbers from 1000, 2000 and 3000 upwards lie outside the first 0 to 299 and the 5000s of the
    // added files, so every assignment is a real change of content.
    for (int i = round; i < 300; i += 7) v[i].h = hash_of(1000 * (round + 1) + i);
    v.erase(v.begin() + 10 + round);
    v.push_back(entry("g/new" + std::to_string(round) + ".txt", 5000 + round));
    ASSERT_TRUE(index.update(v).has_value());
  }
  Raw raw(db);
  EXPECT_EQ(raw.number("SELECT count(*) FROM files"), static_cast<std::int64_t>(v.size()));
  EXPECT_EQ(raw.number("SELECT count(*) FROM fts"), static_cast<std::int64_t>(v.size()));
  // Joins on both rowid and path. Together with the two equal counts above, this shows that no
  // full-text row is stale, missing or attached to another file.
  EXPECT_EQ(
      raw.number("SELECT count(*) FROM fts JOIN files f ON f.rowid = fts.rowid AND f.p = fts.p"),
      static_cast<std::int64_t>(v.size()));
  // Query words match as prefixes, so "file10" also finds file100 to file109, none of which was
  // erased. The removed file itself must not be among them.
  const auto gone = find_words("file10");
  EXPECT_EQ(std::count(gone.begin(), gone.end(), "f/file10.txt"), 0);
  EXPECT_EQ(gone.size(), 10u);  // file100 to file109
  EXPECT_EQ(find_words("new2"), Words{"g/new2.txt"});
}

// A database whose full-text rows were written without their files' rowids
// is rewritten once when opened.
TEST(SearchOpen, UntiedRowsAreRewrittenOnOpen) {
  kestrin::testing::TempDir dir("search");
  const auto db = dir / "search.db";
  {
    // Opened once only to create the tables; the scope closes this connection before rows are
    // planted by hand.
    auto index = SearchIndex::open(db);
    ASSERT_TRUE(index.has_value());
  }
  {
    Raw raw(db);
    // Version 0 is what makes the next open treat the rows as untied; the last check of this test
    // expects it to have become 1.
    raw.exec("PRAGMA user_version=0");
    // No rowids are given, so SQLite numbers these rows from 1, while the full-text rows are
    // planted at 40 and 41 and match neither.
    raw.exec("INSERT INTO files(p,h,s,m) VALUES('a/one.txt','h1',1,1),('b/two.txt','h2',2,2)");
    raw.exec("INSERT INTO words(h,w) VALUES('h2','inside')");
    raw.exec(
        "INSERT INTO fts(rowid,p,name,body) VALUES(40,'a/one.txt','one txt',''),"
        "(41,'b/two.txt','two txt','inside')");
  }
  auto index = SearchIndex::open(db);
  ASSERT_TRUE(index.has_value());
  // Drops a/one.txt from the listing. Full-text rows are removed by their file's rowid, so had
  // opening not rewritten them, row 40 would survive and the count below would be 2 instead of 1.
  ASSERT_TRUE(index->update(std::vector<FileEntry>{{"b/two.txt", "h2", 2, 2}}).has_value());
  // "inside" occurs only in the stored word list, so finding it shows that the rewritten row still
  // has its body text as well as its name.
  auto hits = index->find(only_words("inside"), 10);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(paths(*hits), Words{"b/two.txt"});
  Raw raw(db);
  EXPECT_EQ(raw.number("SELECT count(*) FROM fts"), 1);
  EXPECT_EQ(raw.number("PRAGMA user_version"), 1);
}

TEST(SearchOpen, FolderThatCannotBeMade) {
  kestrin::testing::TempDir dir("search");
  { std::ofstream(dir / "file") << "x"; }
  // A plain file stands where a folder is needed, so "sub" cannot be created beneath it. The
  // failure must come back as an error result.
  auto index = SearchIndex::open(dir / "file" / "sub" / "search.db");
  EXPECT_FALSE(index.has_value());
}

TEST_F(SearchTest, WordsAndReindexing) {
  // a/one.txt and b/copy.txt have the same content, so a single word list has to reach both.
  std::vector<FileEntry> v = {entry("a/one.txt", 1), entry("b/copy.txt", 1), entry("c/two.txt", 2)};
  ASSERT_TRUE(index.update(v).has_value());
  // A list is cut at 400 words, counted after refused ones are skipped. Of the 453 given, "X" and
  // "1234" fall out, and "tiger" with w0 to w398 makes 400, so w399 and later are lost.
  Words many;
  for (int i = 0; i < 450; ++i) many.push_back("w" + std::to_string(i));
  many.insert(many.begin(), {"X", "1234", "Tiger"});  // refused words are skipped
  ASSERT_TRUE(index.set_words(hash_of(1), many).has_value());
  auto stored = index.words(hash_of(1));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_TRUE((*stored)->starts_with("tiger w0 w1 "));
  EXPECT_TRUE((*stored)->ends_with(" w398"));
  std::vector<std::string> pieces;
  // Splits at single blanks. Running while `at` is at most the size means a trailing blank would
  // add an empty piece and spoil the count; after the last piece `at` is one past the size and the
  // loop ends.
  for (std::size_t at = 0; at <= (*stored)->size();) {
    auto next = (*stored)->find(' ', at);
    if (next == std::string::npos) next = (*stored)->size();
    pieces.push_back((*stored)->substr(at, next - at));
    at = next + 1;
  }
  EXPECT_EQ(pieces.size(), 400u);

  // Sorted because the order of the two files is not what is being checked.
  auto found = find_words("tiger");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Words{"a/one.txt", "b/copy.txt"}));

  // Files indexed after the list arrived carry it too.
  v.push_back(entry("d/late.txt", 1));
  ASSERT_TRUE(index.update(v).has_value());
  // The third hit is d/late.txt, which got its body from the stored list during `update`, without
  // another `set_words`. Both words have to match, up to the last one kept.
  EXPECT_EQ(find_words("tiger w398").size(), 3u);

  // A list for a hash no file has is dropped by the next update.
  ASSERT_TRUE(index.set_words(hash_of(9), Words{"orphan"}).has_value());
  // Makes sure the orphan list was stored, so that its absence after the update means it was
  // dropped.
  ASSERT_TRUE(index.words(hash_of(9))->has_value());
  ASSERT_TRUE(index.update(v).has_value());
  EXPECT_FALSE(index.words(hash_of(9))->has_value());
  EXPECT_TRUE(index.words(hash_of(1))->has_value());
}

// Six files give three hashes. The photo cannot carry words, hash 4 already has its list, and hash
// 2 is shared by two files but reported once, which leaves 2, 3 and 5.
TEST_F(SearchTest, WantingWords) {
  std::vector<FileEntry> v = {entry("a/photo.jpg", 1), entry("b/first.txt", 2),
                              entry("c/same.md", 2),   entry("d/other.docx", 3),
                              entry("e/done.txt", 4),  entry("f/more.csv", 5)};
  ASSERT_TRUE(index.update(v).has_value());
  ASSERT_TRUE(index.set_words(hash_of(4), Words{"done"}).has_value());
  auto want = index.wanting_words(10);
  ASSERT_TRUE(want.has_value());
  std::vector<std::string> hashes;
  // Only hashes are collected, since either b/first.txt or c/same.md could be named for hash 2.
  for (const auto& [p, h] : *want) {
    EXPECT_NE(p, "a/photo.jpg");
    hashes.push_back(h);
  }
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, (Words{hash_of(2), hash_of(3), hash_of(5)}));
  auto two = index.wanting_words(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
}

TEST_F(SearchTest, QueryTable) {
  // Times differ between all these files, so the newest-first order of searches without words is
  // fully determined. "docs" is itself a file and "docsx" merely shares its first letters; both
  // are there to catch a folder test that compares plain prefixes.
  std::vector<FileEntry> v = {
      {"docs/Annual Report.pdf", hash_of(1), 100, 5000},
      {"docs/sub/b.txt", hash_of(2), 200, 6000},
      {"docs", hash_of(3), 300, 7000},
      {"docsx/a.txt", hash_of(4), 400, 8000},
      {"music/caf\xC3\xA9 song.mp3", hash_of(5), 500, 9000},
      {"notes/README", hash_of(6), 600, 4000},
      {"old/report-2024.pdf", hash_of(7), 700, 3000},
  };
  // Filler so that the ranking function has something to weigh against.
  for (int i = 0; i < 40; ++i) {
    // Size and time 1 keep the filler out of the size and time ranges below and at the end of
    // newest-first lists.
    v.push_back({"filler/item" + std::to_string(i) + ".dat", hash_of(100 + i), 1, 1});
  }
  ASSERT_TRUE(index.update(v).has_value());
  // Puts "annual" into the content of b.txt, whose name lacks it, so a search for it has one hit
  // by name and one by content.
  ASSERT_TRUE(index.set_words(hash_of(2), Words{"quarterly", "figures", "annual"}).has_value());
  ASSERT_TRUE(index.set_words(hash_of(7), Words{"2024q3"}).has_value());

  auto sorted = [](std::vector<std::string> s) {
    std::sort(s.begin(), s.end());
    return s;
  };
  EXPECT_EQ(sorted(find_words("annual")), (Words{"docs/Annual Report.pdf", "docs/sub/b.txt"}));
  // Every word must match, in either case and as a prefix: "rep" finds "report". b.txt has
  // "annual" in its content but nothing starting with "rep".
  EXPECT_EQ(find_words("ANNUAL rep"), Words{"docs/Annual Report.pdf"});
  EXPECT_EQ(find_words("Report-2024"), Words{"old/report-2024.pdf"});
  // The accent is folded away, so a plain "cafe" finds the accented name.
  EXPECT_EQ(find_words("cafe"), Words{"music/caf\xC3\xA9 song.mp3"});
  // The stray quote is dropped as punctuation and does not reach the full-text query as syntax.
  EXPECT_EQ(find_words("\"quarter"), Words{"docs/sub/b.txt"});
  // Punctuation alone leaves no words, and with no other field set the answer is empty, not the
  // whole folder.
  EXPECT_TRUE(find_words("?!... --").empty());
  // Ten words: the last two are not searched.
  EXPECT_EQ(find_words("quarterly figures annual quarterly figures annual quart fig zzz yyy"),
            Words{"docs/sub/b.txt"});

  Filter pdf;
  // Again no usable words, but the type filter is set, so this lists all matching files, newest
  // first: 5000 before 3000.
  pdf.words = "--";
  pdf.types = {"pdf"};
  EXPECT_EQ(find(pdf), (Words{"docs/Annual Report.pdf", "old/report-2024.pdf"}));

  Filter none_ext;
  // An empty type stands for files without an extension.
  none_ext.types = {""};
  EXPECT_EQ(find(none_ext), (Words{"docs", "notes/README"}));

  Filter under;
  under.under = "docs";
  // Only files inside the folder count: neither the file "docs" nor docsx/a.txt passes.
  EXPECT_EQ(find(under), (Words{"docs/sub/b.txt", "docs/Annual Report.pdf"}));
  // The folder has to be named without a trailing slash; with one, nothing matches.
  under.under = "docs/";
  EXPECT_TRUE(find(under).empty());
  // An empty folder is a set field meaning the whole share, so it lists files even without words.
  // The limit of 3 keeps the times 9000, 8000 and 7000.
  under.under = "";
  EXPECT_EQ(find(under, 3), (Words{"music/caf\xC3\xA9 song.mp3", "docsx/a.txt", "docs"}));

  Filter bounds;
  // Both size limits are inclusive: the files of exactly 200 and 400 bytes are kept.
  bounds.min_size = 200;
  bounds.max_size = 400;
  EXPECT_EQ(find(bounds), (Words{"docsx/a.txt", "docs", "docs/sub/b.txt"}));
  Filter times;
  // `after` includes its own value and `before` does not: the file at 6000 is kept, the one at
  // 8000 is left out.
  times.after = 6000;
  times.before = 8000;
  EXPECT_EQ(find(times), (Words{"docs", "docs/sub/b.txt"}));

  // Words with a filter: the filter applies to the full-text matches.
  Filter words_and_type;
  words_and_type.words = "annual";
  words_and_type.types = {"txt"};
  EXPECT_EQ(find(words_and_type), Words{"docs/sub/b.txt"});
  // Two files match "annual", so a single hit shows the limit applied to a search by words.
  EXPECT_EQ(find_words("annual", 1).size(), 1u);
}

// Numbers and single letters are never indexed words; a query holding them
// looks for them at the start of the pieces of each hit's path, or of its
// indexed words.
TEST_F(SearchTest, RefusedQueryWordsMatchThePath) {
  // Times are chosen so that queries made only of refused words have one definite order, newest
  // first. The two 2023 files that also match "tax" differ in where: one has it in its name, the
  // other gets it from a word list.
  std::vector<FileEntry> v = {
      {"tax 2023.txt", hash_of(1), 10, 100},
      {"tax 2022.txt", hash_of(2), 10, 200},
      {"Reports/Annual Report 2024.PDF", hash_of(3), 10, 300},
      {"src/main.c", hash_of(4), 10, 400},
      {"src/main.h", hash_of(5), 10, 500},
      {"notes 2023-12.md", hash_of(6), 10, 600},
      {"archive/2023/x.zip", hash_of(7), 10, 50},
      // Letters with and without accents, in either case.
      {"eagle.txt", hash_of(8), 10, 700},
      {"étude.txt", hash_of(9), 10, 800},
      {"Été notes.txt", hash_of(10), 10, 900},
      {"Étés/x.txt", hash_of(11), 10, 1000},
      {"memo.txt", hash_of(12), 10, 650},
  };
  // Shorter names that match "tax" and rank above the files above, so that
  // a query which kept only as many candidates as it returns would miss them.
  for (int i = 1; i <= 40; ++i) v.push_back({"tax/" + std::to_string(i), hash_of(100 + i), 1, 1});
  ASSERT_TRUE(index.update(v).has_value());
  // A word of the text and a number of the path.
  ASSERT_TRUE(index.set_words(hash_of(7), Words{"tax"}).has_value());
  // A number that starts a word of the text.
  ASSERT_TRUE(index.set_words(hash_of(6), Words{"2024q3"}).has_value());
  // A word of the text with an accent.
  ASSERT_TRUE(index.set_words(hash_of(12), Words{"Élan"}).has_value());

  // To trace one row: for "main c", "main" is looked up in the index and finds both source files,
  // then "c" has to start a piece of the path, which only main.c has. In the last row, 1999
  // matches no file, so searching a ninth word would have emptied the result.
  struct Case {
    std::string words;
    std::size_t limit;
    Words want;  // in order
  } cases[] = {
      {"tax 2023", 100, {"tax 2023.txt", "archive/2023/x.zip"}},
      {"tax 2023", 1, {"tax 2023.txt"}},
      {"2023 tax", 100, {"tax 2023.txt", "archive/2023/x.zip"}},
      {"tax x 2023", 100, {"archive/2023/x.zip"}},
      {"TAX 2022", 100, {"tax 2022.txt"}},
      {"report 2024", 100, {"Reports/Annual Report 2024.PDF"}},
      {"report 2025", 100, {}},
      {"annual 20", 100, {"Reports/Annual Report 2024.PDF"}},
      {"main c", 100, {"src/main.c"}},
      // Refused pieces alone: every file, newest first, up to the limit.
      {"c", 100, {"src/main.c"}},
      {"H", 100, {"src/main.h"}},
      {"2023", 100, {"notes 2023-12.md", "tax 2023.txt", "archive/2023/x.zip"}},
      {"2023", 2, {"notes 2023-12.md", "tax 2023.txt"}},
      {"2023 12", 100, {"notes 2023-12.md"}},
      {"2023 x", 100, {"archive/2023/x.zip"}},
      {"1999", 100, {}},
      {"2024", 100, {"notes 2023-12.md", "Reports/Annual Report 2024.PDF"}},
      {"notes 2024", 100, {"notes 2023-12.md"}},
      // Case and accents are folded on both sides, as the index folds them.
      {"e", 100, {"Étés/x.txt", "Été notes.txt", "étude.txt", "eagle.txt", "memo.txt"}},
      {"é", 100, {"Étés/x.txt", "Été notes.txt", "étude.txt", "eagle.txt", "memo.txt"}},
      {"É", 2, {"Étés/x.txt", "Été notes.txt"}},
      {"notes é", 100, {"Été notes.txt"}},
      {"x É", 100, {"Étés/x.txt"}},
      // Eight words in all are searched: the ninth is left out.
      {"2023 2023 2023 2023 2023 2023 2023 2023 1999", 1, {"notes 2023-12.md"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_words(c.words, c.limit), c.want) << c.words << " / " << c.limit;
  }

  // Prefixes, as indexed words are matched.
  auto both = find_words("tax 202");
  std::sort(both.begin(), both.end());
  // The path piece has to start with the whole query word, not the other way round: tax/2 and
  // tax/20 do not match "202".
  EXPECT_EQ(both, (Words{"archive/2023/x.zip", "tax 2022.txt", "tax 2023.txt"}));

  // Refused pieces together with the other fields of the filter.
  Filter typed;
  // Alone, "2023" also finds notes 2023-12.md, the newest of the three; the type filter takes it
  // out and the rest keep their order.
  typed.words = "2023";
  typed.types = {"txt", "zip"};
  EXPECT_EQ(find(typed), (Words{"tax 2023.txt", "archive/2023/x.zip"}));
  Filter under;
  // Matching is at the start of a piece, so tax/13 and tax/23 stay out while tax/3 and tax/30 to
  // tax/39 match: eleven files. The files named "tax 2022.txt" and "tax 2023.txt" lie beside the
  // folder, not in it.
  under.words = "tax 3";
  under.under = "tax";
  auto under_tax = find(under);
  std::sort(under_tax.begin(), under_tax.end());
  EXPECT_EQ(under_tax, (Words{"tax/3", "tax/30", "tax/31", "tax/32", "tax/33", "tax/34", "tax/35",
                              "tax/36", "tax/37", "tax/38", "tax/39"}));
}

// Folder, size and time are equal for the two files, so only the place of the word, in the name or
// in the content, can decide their order.
TEST_F(SearchTest, NameHitRanksAboveBodyHit) {
  std::vector<FileEntry> v = {entry("zz/body.txt", 1), entry("zz/zebra.txt", 2)};
  for (int i = 0; i < 40; ++i) v.push_back(entry("pad/p" + std::to_string(i) + ".txt", 100 + i));
  ASSERT_TRUE(index.update(v).has_value());
  ASSERT_TRUE(index.set_words(hash_of(1), Words{"zebra", "stripes"}).has_value());
  EXPECT_EQ(find_words("zebra"), (Words{"zz/zebra.txt", "zz/body.txt"}));
}

TEST(FilterJson, Forms) {
  // Unknown keys such as "extra" are ignored, and null leaves an optional field unset.
  auto f = filter_from_json(R"({"words":"a b","types":["pdf"],"min_size":1,"max_size":null,)"
                            R"("after":-5,"under":"docs","extra":true})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->words, "a b");
  EXPECT_EQ(f->types, Words{"pdf"});
  EXPECT_EQ(f->min_size, 1u);
  EXPECT_FALSE(f->max_size.has_value());
  EXPECT_EQ(f->after, -5);
  EXPECT_EQ(f->under, "docs");
  EXPECT_FALSE(f->only_words());

  auto empty = filter_from_json("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->only_words());
  auto null_under = filter_from_json(R"({"under":null})");
  ASSERT_TRUE(null_under.has_value());
  EXPECT_TRUE(null_under->only_words());
  // An empty string is a value, unlike null, so the filter no longer counts as words only. This is
  // what lets a search with an empty folder list the whole share.
  auto empty_under = filter_from_json(R"({"under":""})");
  ASSERT_TRUE(empty_under.has_value());
  EXPECT_FALSE(empty_under->only_words());

  // Positions follow the order of the field table: words, types, min_size, max_size. The array
  // stops after four of seven, and the remaining fields keep their defaults.
  auto array = filter_from_json(R"(["x", ["md"], null, 9])");
  ASSERT_TRUE(array.has_value()) << array.error().message();
  EXPECT_EQ(array->words, "x");
  EXPECT_EQ(array->max_size, 9u);
  EXPECT_FALSE(array->under.has_value());

  // Eight elements for seven fields are refused, even though stopping early is allowed.
  EXPECT_FALSE(filter_from_json(R"(["", [], null, null, null, null, null, 1])").has_value());
  // A repeated key is an error; neither the first nor the last value wins.
  EXPECT_FALSE(filter_from_json(R"({"words":"a","words":"b"})").has_value());
  EXPECT_FALSE(filter_from_json(R"({"words":3})").has_value());
  // A single type still has to be given as an array.
  EXPECT_FALSE(filter_from_json(R"({"types":"pdf"})").has_value());
}

}  // namespace
}  // namespace kestrin_sync::search
