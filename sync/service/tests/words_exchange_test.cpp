// The search-word exchange over a loopback link: what a member asks for,
// which answers it keeps, and what an answering device gives.

#include "sync/service/words_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sync/folder/folder.h"
#include "sync/msg/wire.h"
#include "sync/net/tests/link_pair.h"
#include "sync/search/search.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::service::words_exchange {
namespace {

namespace fs = std::filesystem;
using kestrin::base::as_bytes;
using kestrin::testing::TempDir;

// Both ends of one connection in one process: the member is the side that dialled, and the owner
// the side that accepted.
struct Link {
  net::Channel member;
  net::Channel owner;
};

Link link() {
  auto ends = net::testing::link_pair(net::testing::keypair(), net::testing::keypair(),
                                      net::kSessionTrusted, as_bytes("session"), nullptr, nullptr);
  if (!ends.dialler || !ends.acceptor) {
    // A Link cannot be built without both channels, so there is nothing to return here and the run
    // stops.
    ADD_FAILURE() << "no link";
    std::abort();
  }
  Link l{std::move(*ends.dialler), std::move(*ends.acceptor)};
  // With a limit of five seconds on reads and writes, an exchange that goes wrong ends in an error
  // instead of leaving a test, or the join of its thread, waiting forever.
  for (net::Channel* c : {&l.member, &l.owner}) {
    EXPECT_TRUE(c->stream().set_read_timeout(net::Millis{5000}));
    EXPECT_TRUE(c->stream().set_write_timeout(net::Millis{5000}));
  }
  return l;
}

// Repeats one character to the 64 characters of a hash. Hashes made from different characters
// never share a prefix, so a mix-up shows at once.
std::string hash_of(char c) { return std::string(64, c); }

search::SearchIndex open_index(const TempDir& dir) {
  auto idx = search::SearchIndex::open(dir / "search.db");
  EXPECT_TRUE(idx) << (idx ? "" : idx.error().message());
  return std::move(*idx);
}

// Keeps two outcomes apart: a failed read fails the test, while a hash without stored words simply
// gives nullopt.
std::optional<std::string> stored(search::SearchIndex& idx, std::string_view h) {
  auto w = idx.words(h);
  EXPECT_TRUE(w);
  return w ? *w : std::nullopt;
}

// The owner's side of one ask: reads the ask, hands it to `reply` and
// sends what that gives.
std::vector<PathHash> serve_one(net::Channel& owner,
                                const std::function<Msg(msg::GetWords)>& reply) {
  // Waits for the ask, so tests run this on a second thread while ask_words waits for the reply on
  // the first. On a wrong message it returns an empty list and sends nothing.
  auto m = recv(owner);
  EXPECT_TRUE(m);
  if (!m) return {};
  auto* ask = m->get_if<msg::GetWords>();
  EXPECT_NE(ask, nullptr);
  if (ask == nullptr) return {};
  // The hashes are copied before the ask is moved into `reply`, as the moved-from message can no
  // longer be relied on.
  std::vector<PathHash> hs = ask->hs;
  EXPECT_TRUE(send(owner, reply(std::move(*ask))));
  return hs;
}

TEST(AskWords, KeepsOnlyAskedHashesInLowerCase) {
  TempDir dir("words-ask");
  auto idx = open_index(dir);
  // The same hash in two spellings. The file is indexed under the lower-case one and the answer
  // comes in upper case, so its words must be stored under the lower-case form.
  const std::string upper = "ABCDEF" + std::string(58, '1');
  const std::string lower_of_upper = "abcdef" + std::string(58, '1');
  const std::string many = hash_of('2');
  const std::string never_asked = hash_of('3');
  // One character short of the hash asked for short.txt, to catch a comparison that accepts a
  // prefix.
  const std::string wrong_length = hash_of('4').substr(1);
  std::vector<search::FileEntry> files{{"notes.txt", lower_of_upper, 10, 1},
                                       {"long.md", many, 10, 1},
                                       {"short.txt", hash_of('4'), 10, 1},
                                       {"photo.jpg", hash_of('5'), 10, 1}};
  // The index works out from these files which hashes still want words, so they have to be in
  // place before the ask.
  ASSERT_TRUE(idx.update(files));

  Link l = link();
  std::vector<PathHash> asked;
  std::thread owner([&] {
    asked = serve_one(l.owner, [&](msg::GetWords) {
      msg::Words w;
      w.list.push_back({upper, {"alpha", "beta"}});
      std::vector<std::string> thousand;
      // The words are numbered from 0, so the list shows which end is kept when it is cut.
      for (int i = 0; i < 1000; ++i) thousand.push_back("word" + std::to_string(i) + "x");
      w.list.push_back({many, thousand});
      w.list.push_back({never_asked, {"planted"}});
      w.list.push_back({wrong_length, {"skipped"}});
      // A second answer for a hash already answered does not replace it.
      w.list.push_back({lower_of_upper, {"replaced"}});
      return Msg(std::move(w));
    });
  });
  auto r = ask_words(l.member, idx);
  // `asked` is written by the other thread and may be read only after this join.
  owner.join();
  ASSERT_TRUE(r) << r.error().message();

  // One pair per file that can carry words; the picture is not asked for.
  std::map<std::string, std::string> by_path(asked.begin(), asked.end());
  EXPECT_EQ(by_path,
            (std::map<std::string, std::string>{
                {"notes.txt", lower_of_upper}, {"long.md", many}, {"short.txt", hash_of('4')}}));

  // The first answer won: its words are joined with one space, and the later "replaced" left no
  // trace.
  EXPECT_EQ(stored(idx, lower_of_upper), "alpha beta");
  EXPECT_EQ(stored(idx, upper), std::nullopt);
  auto kept = stored(idx, many);
  ASSERT_TRUE(kept);
  // Words are separated by single spaces, so spaces plus one is the word count: 400 are kept of
  // the 1000 sent. Counting from 0, the last is word399x, whose 8 characters must end the text.
  EXPECT_EQ(std::count(kept->begin(), kept->end(), ' ') + 1, 400);
  EXPECT_EQ(kept->rfind("word399x"), kept->size() - 8);
  EXPECT_EQ(stored(idx, never_asked), std::nullopt);
  // The 63-character hash was not taken for the asked one it starts like.
  EXPECT_EQ(stored(idx, hash_of('4')), std::nullopt);
}

TEST(AskWords, NothingMissingSendsNothing) {
  struct Case {
    const char* name;
    std::vector<search::FileEntry> files;
    bool words_stored;
  };
  const std::vector<Case> cases{
      {"no files", {}, false},
      {"no file can carry words",
       {{"a.jpg", hash_of('a'), 1, 1}, {"b.bin", hash_of('b'), 1, 1}},
       false},
      {"every list stored", {{"a.txt", hash_of('a'), 1, 1}}, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own database and link, so words stored for one cannot settle another.
    SCOPED_TRACE(c.name);
    TempDir dir("words-none");
    auto idx = open_index(dir);
    ASSERT_TRUE(idx.update(c.files));
    if (c.words_stored) {
      const std::vector<std::string> w{"kept"};
      ASSERT_TRUE(idx.set_words(hash_of('a'), w));
    }
    Link l = link();
    // No thread serves the owner's end here, so the call has to return without waiting for an
    // answer. An ask sent by mistake would arrive before the Turn and fail the check below.
    ASSERT_TRUE(ask_words(l.member, idx));
    // The first message the owner sees is the member's next one.
    ASSERT_TRUE(send(l.member, Msg(msg::Turn{})));
    auto m = recv(l.owner);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->holds<msg::Turn>());
  }
}

TEST(AskWords, AsksAtMostTwoHundredPerRound) {
  TempDir dir("words-500");
  auto idx = open_index(dir);
  std::vector<search::FileEntry> files;
  for (int i = 0; i < 500; ++i) {
    char h[65];
    // Prints the number as 64 lower-case hex digits, giving each file its own well-formed hash:
    // 255 ends in "ff" after 62 zeros. The buffer has 65 bytes to hold the closing zero.
    std::snprintf(h, sizeof h, "%064x", i);
    files.push_back({"f" + std::to_string(i) + ".txt", h, 1, 1});
  }
  ASSERT_TRUE(idx.update(files));
  std::size_t total = 0;
  // The link is new each round but the index stays, so progress is carried by the stored words:
  // 500 files are asked for as 200, 200 and 100.
  for (int round = 0; round < 3; ++round) {
    Link l = link();
    std::vector<PathHash> asked;
    std::thread owner([&] {
      asked = serve_one(l.owner, [](msg::GetWords ask) {
        msg::Words w;
        // Every hash asked for gets an answer, so none is asked for again in a later round.
        for (const auto& [p, h] : ask.hs) w.list.push_back({h, {"text"}});
        return Msg(std::move(w));
      });
    });
    ASSERT_TRUE(ask_words(l.member, idx));
    owner.join();
    EXPECT_EQ(asked.size(), round < 2 ? 200u : 100u);
    total += asked.size();
  }
  EXPECT_EQ(total, 500u);
  auto left = idx.wanting_words(10);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST(AskWords, OtherReplyFailsTheAsk) {
  TempDir dir("words-bad");
  auto idx = open_index(dir);
  std::vector<search::FileEntry> files{{"a.txt", hash_of('a'), 1, 1}};
  ASSERT_TRUE(idx.update(files));
  Link l = link();
  // The owner replies with a well-formed message of the wrong kind. The link itself works, so the
  // error must come from the check on the reply's type.
  std::thread owner([&] { serve_one(l.owner, [](msg::GetWords) { return Msg(msg::Turn{}); }); });
  auto r = ask_words(l.member, idx);
  owner.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expected words");
  EXPECT_EQ(r.error().kind, kestrin::base::IoKind::InvalidData);
}

// ---------------------------------------------------------------------------
// Answers

struct Folder {
  // The database goes into a folder of its own, so it never lies among the shared files.
  TempDir root{"words-root"};
  TempDir state{"words-state"};
  std::map<std::string, folder::Entry> files;

  std::string add(const std::string& rel, const std::string& text) {
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // The hash is taken from the file just written, so the entry matches the disk until a test
    // changes one of them. The time is simply set to 1, and answers are given all the same.
    auto h = folder::hash_file(p);
    EXPECT_TRUE(h);
    files[rel] = folder::Entry{rel, *h, text.size(), 1};
    return *h;
  }
};

// Allows lookup by hash where order does not matter. Building a map keeps the first of two equal
// hashes, so tests also check the size of the list itself.
std::map<std::string, std::vector<std::string>> by_hash(const msg::Words& w) {
  return {w.list.begin(), w.list.end()};
}

TEST(AnswerWords, AnswersOnlyForContentHeldUnderThePath) {
  Folder f;
  const std::string a = f.add("docs/a.txt", "river river stone");
  const std::string b = f.add("b.txt", "cloud");
  const std::string c = f.add("c.txt", "secret");
  // The entry map still names c.txt's content, but a symbolic link now
  // stands at that path: it is not followed.
  fs::remove(f.root / "c.txt");
  fs::create_symlink(f.root / "docs" / "a.txt", f.root / "c.txt");
  // The file and its hash are real and in the entry map; only the path in the ask, "../d.txt", is
  // wrong.
  const std::string outside = f.add("d.txt", "outside");
  auto idx = open_index(f.state);

  // Only the first pair has a good path, a matching entry and matching content. Knowing a hash is
  // not enough: missing.txt is asked with the true hash of b.txt and still gets nothing.
  const std::vector<PathHash> asked{
      {"docs/a.txt", a},
      {"b.txt", hash_of('e')},          // the path holds other content here
      {"c.txt", c},                     // a symbolic link stands there now
      {"../d.txt", outside},            // not a path inside the folder
      {"missing.txt", b},               // no such entry
      {"b.txt", std::string(64, 'Z')},  // not a hash
  };
  // A null database is allowed. The second pass has no stored lists to use, so it must read the
  // file again and come to the same words, with the repeated "river" given once.
  for (search::SearchIndex* db : {&idx, static_cast<search::SearchIndex*>(nullptr)}) {
    SCOPED_TRACE(db ? "with a database" : "without a database");
    const msg::Words w = answer_words(f.root.path(), f.files, db, asked);
    ASSERT_EQ(w.list.size(), 1u);
    EXPECT_EQ(w.list[0].first, a);
    EXPECT_EQ(w.list[0].second, (std::vector<std::string>{"river", "stone"}));
  }
  // The pass with a database also stored what it extracted, so a later ask can be answered from
  // there.
  EXPECT_EQ(stored(idx, a), "river stone");
  EXPECT_EQ(stored(idx, c), std::nullopt);
}

TEST(AnswerWords, AfterTheBudgetOnlyStoredListsAreAnswered) {
  Folder f;
  const std::string first = f.add("1.txt", "first words");
  const std::string fresh = f.add("2.txt", "fresh words");
  const std::string kept = f.add("3.txt", "on disk");
  auto idx = open_index(f.state);
  // The stored list differs from the file's text, "on disk", so the answer shows which of the two
  // it was taken from.
  const std::vector<std::string> list{"from", "database"};
  ASSERT_TRUE(idx.set_words(kept, list));
  // The clock jumps past the budget after the first extraction.
  std::int64_t now = 0;
  int calls = 0;
  const Clock clock = [&] {
    // The first two readings are 0 and every later one is a nanosecond past the budget. So 1.txt
    // is extracted, 2.txt comes too late and is left out, and 3.txt is still answered because its
    // list needs no extraction.
    if (++calls > 2) now = std::chrono::nanoseconds(kExtractBudget).count() + 1;
    return now;
  };
  const msg::Words w = answer_words(f.root.path(), f.files, &idx,
                                    {{"1.txt", first}, {"2.txt", fresh}, {"3.txt", kept}}, clock);
  const auto got = by_hash(w);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(first), (std::vector<std::string>{"first", "words"}));
  EXPECT_EQ(got.at(kept), (std::vector<std::string>{"from", "database"}));
  EXPECT_EQ(got.count(fresh), 0u);
  // The answer keeps the order of the ask.
  ASSERT_EQ(w.list.size(), 2u);
  EXPECT_EQ(w.list[0].first, first);
}

TEST(FillWords, StoresTheOwnersMissingLists) {
  Folder f;
  const std::string a = f.add("a.txt", "meadow");
  const std::string pic = f.add("p.jpg", "not words");
  auto idx = open_index(f.state);
  std::vector<search::FileEntry> entries;
  for (const auto& [p, e] : f.files) entries.push_back({e.p, e.h, e.s, e.m});
  // The index must know the files before fill_words runs, as it decides which of them want words.
  ASSERT_TRUE(idx.update(entries));
  fill_words(f.root.path(), f.files, idx);
  EXPECT_EQ(stored(idx, a), "meadow");
  // The picture gets no list, and the check below shows that it does not count as wanting one
  // either, so it would not be tried again on each run.
  EXPECT_EQ(stored(idx, pic), std::nullopt);
  auto left = idx.wanting_words(10);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace kestrin_sync::service::words_exchange
