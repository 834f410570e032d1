/*
 * Exercises the catalog from its text form up to loading it from a store. A small body that passes
 * the checks is built first, and the refusal tests then spoil one thing in it, mostly after
 * computing a matching mac, so that the rule under test is what refuses. Hand-made text takes a
 * second way in, wrapped in an envelope without the catalog writer. The room tests compare the
 * limits with the longest text a run could produce. The last part fills an in-memory store with
 * catalogs linked by their macs and checks how far back a load walks from the local state.
 */
#include "remote/backup/catalog.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "remote/backup/envelope.h"
#include "remote/backup/options.h"
#include "remote/backup/state.h"
#include "remote/backup/tests/support.h"
#include "remote/store/memory_store.h"
#include "remote/store/tests/await.h"

namespace kestrin_remote::backup {
namespace {

using kestrin::base::Bytes;
using kestrin::base::to_bytes;
using namespace testing;

const std::string kRoot(kVault);
// Hashes are 64 hex digits here; the refusal cases below put shorter text in their place.
const std::string kHash(64, 'b');
constexpr std::uint64_t kMiB8 = 8'388'608;

// Does not check that size and parts agree, which the refusal cases rely on. Part hashes are
// filled only above one part, because a one-part entry that carries them is refused.
Entry entry(std::string key, std::uint64_t size = 10, std::uint32_t parts = 1) {
  Entry e;
  e.key = kRoot + "/" + std::move(key);
  e.size = size;
  e.keyed_hash = kHash;
  e.parts = parts;
  if (parts > 1) e.part_hashes.assign(parts, kHash);
  return e;
}

// The smallest content that passes: exactly one index snapshot and one more file. The creation
// time is fixed, so two calls with the same arguments give the same text and the same mac, and
// tests can rebuild a body instead of keeping it.
Body body(std::uint64_t generation = 1, std::vector<Entry> more = {}) {
  Body b;
  b.vault_id = kRoot;
  b.generation = generation;
  b.created_unix = 1'765'000'000;
  b.entries = {entry("index/00000000000000000001.sqlite"), entry("kestrin.json")};
  for (auto& e : more) b.entries.push_back(std::move(e));
  return b;
}

// A catalog's text with the given mac, wrapped as the writer wraps it.
Bytes wrapped(const std::string& text, const std::string& name, const BackupOptions& o) {
  // The name goes into the envelope, so it must be the one later given to check_catalog.
  return encode_buffer(to_bytes(text), kestrin::base::as_bytes(name), o, "catalog").value();
}
// Drops the closing brace and adds the mac as the last key. The mac is taken as given, so a caller
// can pass a wrong one; a right one is keys().hash over body_json(b), the text without the mac.
std::string with_mac(const Body& b, const std::string& mac) {
  std::string t = body_json(b);
  t.pop_back();
  return t + ",\"mac\":\"" + mac + "\"}";
}

TEST(Catalog, NameHasTwentyDigits) {
  EXPECT_EQ(catalog_name("r", 7), "r/catalog/00000000000000000007.json");
  // UINT64_MAX has exactly twenty digits, so padding to that width makes names sort in generation
  // order. The root may itself contain slashes.
  EXPECT_EQ(catalog_name("a/r", UINT64_MAX), "a/r/catalog/18446744073709551615.json");
}

// The mac is computed over this exact text, so a change in key order or spacing would give
// existing catalogs another mac. A one-part entry leaves out "parts" and "part_hashes"; a two-part
// entry has both.
TEST(Catalog, BodyTextIsCompactInTheFixedOrder) {
  Body b = body(3, {entry("objects/ab/cd", kMiB8 + 1, 2)});
  // Removes kestrin.json together with the entry body() appended; the object is then added again
  // as the second of two.
  b.entries.resize(1);
  b.entries.push_back(entry("objects/ab/cd", kMiB8 + 1, 2));
  b.entries[1].part_hashes = {"p1", "p2"};
  b.prev = kHash;
  EXPECT_EQ(body_json(b),
            "{\"version\":1,\"vault_id\":\"" + kRoot + "\",\"generation\":3,\"created_unix\":1765000000,"
            "\"prev\":\"" + kHash + "\",\"entries\":[{\"key\":\"" + kRoot +
                "/index/00000000000000000001.sqlite\",\"size\":10,\"keyed_hash\":\"" + kHash +
                "\",\"flags\":0},{\"key\":\"" + kRoot + "/objects/ab/cd\",\"size\":8388609,"
                "\"keyed_hash\":\"" + kHash + "\",\"flags\":0,\"parts\":2,\"part_hashes\":[\"p1\",\"p2\"]}]}");
  b.prev.reset();
  // A missing prev is written out as null, not left out, and so is covered by the mac.
  EXPECT_NE(body_json(b).find("\"prev\":null"), std::string::npos);
}

TEST(Catalog, RoundTripsPlainAndSealed) {
  for (bool encrypt : {false, true}) {
    const BackupOptions o = options(encrypt, Compression::Fast);
    const std::string name = catalog_name(kRoot, 4);
    Body b = body(4, {entry("objects/ab/cd", kMiB8 + 1, 2)});
    b.prev = kHash;
    auto bytes = catalog_bytes(b.clone(), name, o);
    ASSERT_TRUE(bytes.has_value());
    // Byte 4 of the envelope holds the flags: 1 for compressed, 3 for compressed and encrypted.
    // The plain catalog in auto mode further down has 0.
    EXPECT_EQ((*bytes)[4], encrypt ? 3 : 1);
    auto back = check_catalog(*bytes, name, 4, o);
    ASSERT_TRUE(back.has_value()) << back.error().word();
    EXPECT_EQ(back->body, b);
    EXPECT_EQ(back->mac, keys().hash(body_json(b)));
    // Stored under another generation's name it does not open.
    EXPECT_EQ(check_catalog(*bytes, catalog_name(kRoot, 5), 5, o).error().word(),
              encrypt ? "tampered" : "tampered");
  }
  // Auto mode leaves a catalog uncompressed.
  auto plain = catalog_bytes(body(), catalog_name(kRoot, 1), options());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[4], 0);
}

TEST(Catalog, UpperCaseMacIsAcceptedAndAnsweredInLowerCase) {
  const BackupOptions o = options();
  const std::string name = catalog_name(kRoot, 1);
  std::string mac = keys().hash(body_json(body()));
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits stay as they are.
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto back = check_catalog(wrapped(with_mac(body(), mac), name, o), name, 1, o);
  ASSERT_TRUE(back.has_value()) << back.error().word();
  EXPECT_EQ(back->mac, keys().hash(body_json(body())));
}

// The mac is made before the text is edited and must still match. It is therefore checked against
// the parsed body written out again in the fixed form, not against the bytes received.
TEST(Catalog, ReadingSkipsUnknownKeysAndTakesAMissingPrevAsNull) {
  const BackupOptions o = options();
  const std::string name = catalog_name(kRoot, 1);
  const std::string mac = keys().hash(body_json(body()));
  std::string text = with_mac(body(), mac);
  // 12 is the length of the text ,"prev":null with its leading comma.
  text.replace(text.find(",\"prev\":null"), 12, "");
  text.insert(1, "\"note\":{\"x\":[1,2]},");
  const std::string key = "{\"key\":";
  // Lands just behind the brace of the first entry, so the unknown key comes before "key" inside
  // an entry, while "note" above tests the top level.
  text.insert(text.find(key) + 1, "\"extra\":true,");
  auto back = check_catalog(wrapped(text, name, o), name, 1, o);
  ASSERT_TRUE(back.has_value()) << back.error().word();
  EXPECT_EQ(back->body, body());
}

// Every catalog here carries a valid mac: it is the check behind it that
// must refuse.
TEST(Catalog, RefusesCatalogsThatFailTheirChecks) {
  const BackupOptions o = options();
  auto two_parts = [](std::uint64_t size) { return entry("objects/ab/cd", size, 2); };
  // The object name is built from expected_generation, not from the body. In the first case a body
  // of generation 2 is thus stored under the name of generation 1.
  struct Case {
    std::string label;
    Body b;
    std::uint64_t expected_generation = 1;
  };
  std::vector<Case> cases;
  cases.push_back({"other generation", body(2)});
  {
    Body b = body();
    b.vault_id = "another-vault";
    cases.push_back({"other vault", b});
  }
  {
    Body b = body();
    b.version = 2;
    cases.push_back({"version 2", b});
  }
  cases.push_back({"one part too big", body(1, {entry("objects/ab/cd", kMaxPlain + 1)})});
  // 8,388,608 bytes still fit one part, so two parts are refused; one byte more is accepted among
  // the passing bodies below.
  cases.push_back({"two parts that fit one", body(1, {two_parts(kMiB8)})});
  // 512 parts of 8 MiB make 4 GiB, which passes below. Here the part count agrees with the size,
  // so it is the upper limit that refuses.
  cases.push_back({"513 parts", body(1, {entry("objects/ab/cd", 513 * kMiB8, 513)})});
  cases.push_back({"part marker", body(1, {entry("objects/ab/c~p1")})});
  // Both keys stand for objects/ab/cd, the second as a versioned name with the suffix .__ksb_ and
  // a hash. A catalog may name only one of them.
  cases.push_back({"two versions of one file",
                   body(1, {entry("objects/ab/cd"), entry("objects/ab/cd.__ksb_" + kHash)})});
  {
    Body b = body();
    b.entries.erase(b.entries.begin());
    cases.push_back({"no index snapshot", b});
  }
  cases.push_back({"two index snapshots", body(1, {entry("index/00000000000000000002.sqlite")})});
  {
    Body b = body();
    b.entries.clear();
    cases.push_back({"no entries", b});
  }
  {
    Body b = body();
    b.entries[1].key = "elsewhere/kestrin.json";
    cases.push_back({"outside the root", b});
  }
  cases.push_back({"not a carried key", body(1, {entry("spool/x")})});
  cases.push_back({"unsafe key", body(1, {entry("objects/a//b")})});
  {
    Body b = body();
    // The highest flags value that largest_catalog allows for is 3; 4 sets a bit outside it.
    b.entries[1].flags = 4;
    cases.push_back({"flags", b});
  }
  {
    // One byte over the limit needs 513 parts, so size and part count agree with each other.
    Body b = body(1, {entry("objects/ab/cd", kMaxFileSize + 1, 513)});
    cases.push_back({"size above 4 GiB", b});
  }
  {
    Body b = body();
    b.entries[1].keyed_hash = "xyz";
    cases.push_back({"keyed hash", b});
  }
  {
    Body b = body(1, {two_parts(kMiB8 + 1)});
    b.entries.back().part_hashes[1] = "short";
    cases.push_back({"part hash", b});
  }
  {
    Body b = body(1, {two_parts(kMiB8 + 1)});
    b.entries.back().part_hashes.pop_back();
    cases.push_back({"part hash count", b});
  }
  {
    Body b = body();
    b.entries[1].part_hashes = {kHash};
    cases.push_back({"part hashes of one part", b});
  }
  for (const auto& c : cases) {
    const std::string name = catalog_name(kRoot, c.expected_generation);
    // catalog_bytes writes these bodies without applying the rules, which is what lets a broken
    // catalog carry a valid mac.
    auto r = check_catalog(catalog_bytes(c.b.clone(), name, o).value(), name,
                           c.expected_generation, o);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().word(), "tampered") << c.label;
  }

  // And the limits around them pass.
  for (const Body& b : {body(1, {entry("objects/ab/cd", kMaxPlain)}),
                        body(1, {two_parts(kMiB8 + 1)}),
                        body(1, {entry("objects/ab/cd", 512 * kMiB8, 512)})}) {
    const std::string name = catalog_name(kRoot, 1);
    EXPECT_TRUE(check_catalog(catalog_bytes(b.clone(), name, o).value(), name, 1, o).has_value());
  }
}

TEST(Catalog, RefusesBrokenTextAndMacs) {
  const BackupOptions o = options();
  const std::string name = catalog_name(kRoot, 1);
  const std::string good = with_mac(body(), keys().hash(body_json(body())));
  // A proper mac of other text fails the comparison; with its first character cut off it has 63
  // digits and the wrong length.
  std::string other_mac = keys().hash("something else");
  // After the two macs come text behind the object, a missing closing brace, a repeated key with
  // the same value, no mac at all, and an array in place of the object.
  const std::vector<std::string> texts = {
      with_mac(body(), other_mac),
      with_mac(body(), other_mac.substr(1)),
      good + " x",
      good.substr(0, good.size() - 1),
      "{\"version\":1," + good.substr(1),
      body_json(body()),
      "[]",
  };
  for (const auto& t : texts) {
    auto r = check_catalog(wrapped(t, name, o), name, 1, o);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().word(), "tampered") << t;
  }
  // Content and mac are good here. With encryption on, a plain envelope is refused with a word of
  // its own.
  EXPECT_EQ(check_catalog(wrapped(good, name, o), name, 1, options(true)).error().word(),
            "unexpected_plaintext");
}

TEST(CatalogListing, SkipsAndCountsForeignNames) {
  const std::string prefix = kRoot + "/catalog/";
  auto ok = catalog_listing_of({prefix + "00000000000000000003.json", prefix + "00000000000000000001.json",
                                prefix + "00000000000000000003.json", prefix + "18446744073709551615.json"},
                               kRoot);
  ASSERT_TRUE(ok.has_value());
  // The listing is keyed by generation: input order does not matter, and generation 3, given
  // twice, appears once.
  EXPECT_EQ(*ok, (CatalogListing{{1, prefix + "00000000000000000001.json"},
                                 {3, prefix + "00000000000000000003.json"},
                                 {UINT64_MAX, prefix + "18446744073709551615.json"}}));
  // Near misses: nineteen digits, a number one above UINT64_MAX, a letter among the digits, a
  // suffix behind .json and another folder. Each is skipped and counted without spoiling the good
  // name beside it.
  for (std::string bad : {prefix + "0000000000000000001.json", prefix + "18446744073709551616.json",
                          prefix + "0000000000000000000a.json", prefix + "00000000000000000001.json.tmp",
                          kRoot + "/other/00000000000000000001.json", std::string("x"),
                          prefix + ".DS_Store"}) {
    std::uint64_t foreign = 0;
    auto r = catalog_listing_of({bad, prefix + "00000000000000000002.json"}, kRoot, &foreign);
    ASSERT_TRUE(r.has_value()) << bad;
    EXPECT_EQ(*r, (CatalogListing{{2, prefix + "00000000000000000002.json"}})) << bad;
    EXPECT_EQ(foreign, 1u) << bad;
  }
  std::vector<std::string> many;
  for (std::uint64_t g = 1; g <= kMaxCatalogNames; ++g) many.push_back(catalog_name(kRoot, g));
  EXPECT_TRUE(catalog_listing_of(many, kRoot).has_value());
  // Generation 0 is not among the names so far, so this is one distinct name too many. The listing
  // then fails as a whole instead of being cut short.
  many.push_back(catalog_name(kRoot, 0));
  EXPECT_EQ(catalog_listing_of(many, kRoot).error().word(), "too_large");
}

// Gives files + 1 entries, the index snapshot being the first. The six padded digits keep keys
// distinct and equally long: key_length 4000 makes keys of 4014 characters.
std::vector<ScanEntry> work_list(std::size_t files, std::size_t key_length, std::uint64_t size = 1) {
  std::vector<ScanEntry> out;
  out.push_back({"index/00000000000000000001.sqlite", {}, 100});
  for (std::size_t i = 0; i < files; ++i) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06zu", i);
    out.push_back({"objects/" + std::string(key_length, 'k') + digits, {}, size});
  }
  return out;
}

// The largest catalog a run could write for this work, as the writer would
// write it: every object under a versioned name with the most parts it can
// have, a one-part object's part hashes left out.
std::uint64_t largest_catalog(const std::vector<ScanEntry>& work) {
  Body b = body(UINT64_MAX);
  // The largest numbers have the most digits, and only the length of the text counts here, so size
  // and parts need not agree.
  b.created_unix = UINT64_MAX;
  b.prev = kHash;
  b.entries.clear();
  for (const auto& w : work) {
    // Rounds up to whole parts: size 1 gives 1 and 8,388,609 gives 2. Size 0 would give 0 and is
    // raised to 1.
    const auto parts = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (w.size + kMiB8 - 1) / kMiB8));
    Entry e = entry(w.key + ".__ksb_" + kHash, kMaxFileSize, parts);
    e.flags = 3;
    b.entries.push_back(std::move(e));
  }
  // body_json already counts the closing brace, so the mac adds 9 characters of key and quotes
  // plus its 64 digits.
  return body_json(b).size() + std::string(",\"mac\":\"\"").size() + 64;
}

TEST(CheckRoom, RefusesBeforeUploadingWhatTheCatalogOrStateCannotHold) {
  const BackupOptions o = options();
  State previous;
  previous.target_id = o.target_id;
  EXPECT_TRUE(check_room(previous, work_list(1000, 100), o).has_value());

  // Long keys: within the scan's limits, but the catalog would pass 16 MiB.
  const auto long_keys = work_list(4200, 4000);
  // The keys alone are over the limit: 4200 times 4014 is 16,858,800 characters, against
  // 16,777,216. The assertion keeps the test honest should the limits change.
  ASSERT_GT(largest_catalog(long_keys), kMaxPlain);
  auto r = check_room(previous, long_keys, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().word(), "catalog_too_large");
  // A work list that fits is not refused for want of room it does have.
  const auto fits = work_list(1500, 4000);
  ASSERT_LT(largest_catalog(fits), kMaxPlain);
  EXPECT_TRUE(check_room(previous, fits, o).has_value());
  // ... and what it lets through fits the state file even at its longest.
  State next;
  next.target_id = o.target_id;
  next.last_generation = UINT64_MAX;
  next.last_catalog_hash = kHash;
  next.generations[UINT64_MAX] = UINT64_MAX;
  for (const auto& w : fits) {
    const std::string name = kRoot + "/" + w.key + ".__ksb_" + kHash;
    // Each number takes its longest form; INT64_MIN has a sign as well as nineteen digits.
    next.uploaded[name] = Uploaded{UINT64_MAX, kHash, 255, UINT32_MAX, {}, INT64_MIN};
    next.seen[name] = Seen{UINT64_MAX, UINT32_MAX, UINT64_MAX};
  }
  // serialized_length answers beyond the limit too, where serialize would fail.
  EXPECT_LE(serialized_length(next), kMaxStateFile);

  // Room in the catalog but not in the state file, whose seen map the
  // generation adds to.
  for (int i = 0; i < 1200; ++i) {
    // The state names an object in both uploaded and seen, so the 1500 keys count twice:
    // 12,042,000 characters. These 1200 names add 4,800,000 and pass 16,777,216. The number at the
    // end keeps them distinct in the map.
    previous.seen[std::string(4000, 's') + std::to_string(i)] = Seen{1, 1, 1};
  }
  r = check_room(previous, fits, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().word(), "state_too_large");

  // With the index snapshot, the list has one entry more than kMaxCatalogEntries.
  r = check_room(State{}, work_list(kMaxCatalogEntries, 1), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().word(), "catalog_too_large");
}

}  // namespace
}  // namespace kestrin_remote::backup

namespace kestrin_remote::backup {
namespace {

using store::FakeStore;
using store::testing::await;

// A target holding a chain of catalogs, each naming the one before.
class CatalogChain : public ::testing::Test {
 protected:
  // Writes generations from..to, chained, the first one linked to `prev`.
  void write_chain(std::uint64_t from, std::uint64_t to, std::optional<std::string> prev = {}) {
    for (std::uint64_t g = from; g <= to; ++g) {
      Body b = body(g);
      // catalog_name("", g) starts with "/catalog/", nine characters, so the twenty digits begin
      // at position 9. Generation 7 gives index/00000000000000000007.sqlite.
      b.entries[0].key = kRoot + "/index/" + catalog_name("", g).substr(9, 20) + ".sqlite";
      // Must be set before the bytes and the mac are made, since the mac covers it. That is how
      // each mac vouches for the catalogs before it.
      b.prev = prev;
      const std::string name = catalog_name(kRoot, g);
      target.memory().set(name, catalog_bytes(b.clone(), name, o).value());
      macs[g] = keys().hash(body_json(b));
      prev = macs[g];
    }
  }
  // Generation and mac are independent, so a test can record a pair that does not belong together.
  State state_at(std::uint64_t g, std::optional<std::string> mac) const {
    State s;
    s.target_id = o.target_id;
    s.last_generation = g;
    s.last_catalog_hash = std::move(mac);
    return s;
  }
  // Turns success and failure into one text to compare. A null state means there is no local
  // record.
  std::string load_word(const State* s) {
    auto r = await(load_catalog(target, o, s));
    if (!r) return std::string(r.error().word());
    return "generation " + std::to_string(r->body.generation);
  }

  BackupOptions o = options(true);
  FakeStore target;
  std::map<std::uint64_t, std::string> macs;
};

TEST_F(CatalogChain, WalksFromTheNewestBackToTheRecordedGeneration) {
  write_chain(1, 5);
  const State at3 = state_at(3, macs[3]);
  auto r = await(load_catalog(target, o, &at3));
  ASSERT_TRUE(r.has_value()) << r.error().word();
  EXPECT_EQ(r->body.generation, 5u);
  EXPECT_EQ(r->mac, macs[5]);
  // The walk ends at the recorded generation, so 1 and 2 are not fetched. Check this before the
  // loads below, which also fetch.
  EXPECT_EQ(target.calls(FakeStore::Op::get), 3u);  // 5, 4 and 3

  const State at5 = state_at(5, macs[5]);
  EXPECT_EQ(load_word(&at5), "generation 5");
  EXPECT_EQ(load_word(nullptr), "generation 5");
  // A record of generation 0 has nothing to walk back to and accepts the newest catalog, as a null
  // state does.
  const State none = state_at(0, std::nullopt);
  EXPECT_EQ(load_word(&none), "generation 5");
}

TEST_F(CatalogChain, RefusesATargetBehindOrBesideTheRecord) {
  write_chain(1, 5);
  // The record says 6 while the newest catalog is 5, so the target has lost a generation this side
  // knew.
  const State ahead = state_at(6, macs[5]);
  EXPECT_EQ(load_word(&ahead), "rollback");
  const State other_mac = state_at(5, macs[4]);
  EXPECT_EQ(load_word(&other_mac), "rollback");
  const State no_mac = state_at(5, std::nullopt);
  EXPECT_EQ(load_word(&no_mac), "rollback");
  State other_target = state_at(3, macs[3]);
  // Generation and mac are right here; the target id alone is enough to refuse.
  other_target.target_id = "fedcba9876543210";
  EXPECT_EQ(load_word(&other_target), "rollback");
}

TEST_F(CatalogChain, RefusesABrokenChain) {
  // 4 and 5 on the target, 5 naming a catalog that is not there.
  write_chain(4, 4);
  // The prev of 5 is not the mac of 4, so the walk from 5 cannot arrive at the recorded catalog.
  write_chain(5, 5, std::string(64, 'c'));
  const State at4 = state_at(4, macs[4]);
  EXPECT_EQ(load_word(&at4), "rollback");

  // A first generation (no prev) above the recorded one.
  write_chain(6, 6);
  EXPECT_EQ(load_word(&at4), "rollback");
}

TEST_F(CatalogChain, ReplacedOldCatalogBreaksTheChain) {
  write_chain(1, 3);
  const State at1 = state_at(1, macs[1]);
  // Generation 2 rewritten: 3's prev no longer names it.
  Body b = body(2);
  // One second's difference gives the new catalog another mac. It is valid in itself, and the
  // recorded generation 1 is untouched, so only the link from 3 to 2 shows the change.
  b.created_unix += 1;
  b.entries[0].key = kRoot + "/index/00000000000000000002.sqlite";
  b.prev = macs[1];
  const std::string name = catalog_name(kRoot, 2);
  target.memory().set(name, catalog_bytes(b.clone(), name, o).value());
  EXPECT_EQ(load_word(&at1), "rollback");
}

TEST_F(CatalogChain, EmptyTarget) {
  EXPECT_EQ(load_word(nullptr), "not_found");
  const State none = state_at(0, std::nullopt);
  EXPECT_EQ(load_word(&none), "not_found");
  // An empty target is "not_found" only while nothing is recorded; once a generation is, its
  // absence counts as a rollback.
  const State at2 = state_at(2, std::string(64, 'a'));
  EXPECT_EQ(load_word(&at2), "rollback");
}

TEST_F(CatalogChain, ForeignNamesAreSkippedAndStoreFailuresEndTheLoad) {
  write_chain(1, 2);
  // The contents are empty and the number is above 2, so the load succeeds only if the name is
  // dropped before anything is fetched.
  target.memory().set(kRoot + "/catalog/00000000000000000003.json.tmp", {});
  target.memory().set(kRoot + "/catalog/.DS_Store", {});
  EXPECT_EQ(load_word(nullptr), "generation 2");
  FakeStore other;
  // A failed listing must not look like an empty target: the store's own word comes back, not
  // "not_found".
  other.fail_next(FakeStore::Op::list, store::StoreError::Kind::timeout);
  EXPECT_EQ(await(load_catalog(other, o, nullptr)).error().word(), "timeout");
}

}  // namespace
}  // namespace kestrin_remote::backup
