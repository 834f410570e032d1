/*
 * The tests first pin the store's plain values, that is ids, keys and the marker's bytes, and then
 * drive an ObjectStore over a fresh folder on the real file system. The store tests mostly follow
 * one path: put_object stores content, commit or commit_all marks it under a generation, and
 * get_object, verify_object, list or max_marker_generation reads it back. Damage is made behind
 * the store's back by writing, cutting or removing files, and the next call must name it by its
 * exact reason. Tests that count writes share the process-wide g_links, so they set it to zero
 * first.
 */
#include "engine/storage/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/storage/tests/store_fixture.h"

namespace kestrin::store {
namespace {

using base::as_bytes;
using error::Error;
using testing::damage_reason;
using testing::VaultDirTest;
namespace fs = std::filesystem;

// Starts with byte 00 and ends with ff, so a test can tell the two ends apart, and holds letters,
// so a change of case matters.
const std::string kHexA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ObjectIdText, RoundTripsOnlyExactLowerCaseHex) {
  auto id = ObjectId::from_hex(kHexA);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->bytes[0], 0x00);
  EXPECT_EQ(id->bytes[31], 0xff);
  EXPECT_EQ(id->to_hex(), kHexA);

  // Each bad text breaks one rule: an upper-case digit at place 10, 63 characters, 65 characters,
  // the right length ending in a letter that is not hex, nothing at all, and 64 blanks.
  std::string upper = kHexA;
  upper[10] = 'A';
  for (const std::string& bad : {upper, kHexA.substr(1), kHexA + "0", kHexA.substr(1) + "g",
                                 std::string(), std::string(64, ' ')}) {
    EXPECT_EQ(damage_reason(ObjectId::from_hex(bad)),
              "object id is not exactly 64 lower-case hex characters")
        << bad;
  }
}

// Here a is 01 00 ... 00 and b is 00 ... 00 ff. The first byte decides, so b is the smaller; a
// comparison starting from the last byte would give the opposite answer.
TEST(ObjectIdText, OrdersByBytesFirstByteMostSignificant) {
  ObjectId a, b;
  a.bytes[0] = 1;
  b.bytes[31] = 0xff;
  EXPECT_LT(b, a);
}

TEST(StoreKeys, ObjectAndMarkerKeysHaveTheirFixedShape) {
  auto id = *ObjectId::from_hex(kHexA);
  // The first two hex characters become the folder and the other 62 the file name.
  EXPECT_EQ(object_key(id), "objects/00/" + kHexA.substr(2));
  // Generations are padded to 20 digits, the length of the largest 64-bit value, so names sort as
  // text in the same order as the numbers do.
  EXPECT_EQ(marker_key(42, id), "commits/00000000000000000042/" + kHexA + ".c");
  EXPECT_EQ(marker_key(UINT64_MAX, id), "commits/18446744073709551615/" + kHexA + ".c");
}

TEST(StoreKeys, GenerationIsExactlyTwentyDigitsWithinRange) {
  EXPECT_EQ(parse_generation("00000000000000000007"), 7u);
  EXPECT_EQ(parse_generation("18446744073709551615"), UINT64_MAX);
  // The first two have 20 digits but pass the 64-bit limit, the first by exactly one. The rest are
  // too short, too long, hold a letter, put a sign where a digit belongs, or are empty.
  for (std::string_view bad :
       {"18446744073709551616", "99999999999999999999", "0000000000000000007",
        "000000000000000000007", "0000000000000000000a", "+0000000000000000007", ""}) {
    EXPECT_EQ(parse_generation(bad), std::nullopt) << bad;
  }
}

// The size has eight different bytes, so a wrong byte order would show, and the two signed fields
// cover a negative number and the largest positive one.
CommitMarker sample_marker() {
  return CommitMarker{*ObjectId::from_hex(kHexA), 0x0102030405060708u, -5, INT64_MAX};
}

// The parts add up to 93 bytes: 4 of magic, 1 of version, 32 of id, three 8-byte little-endian
// integers and a 32-byte checksum. They start at offsets 0, 4, 5, 37, 45, 53 and 61.
TEST(CommitMarkerFormat, EncodesTheFixedLayout) {
  const base::Bytes b = sample_marker().encode();
  ASSERT_EQ(b.size(), 93u);
  EXPECT_EQ(base::as_text(base::ByteView(b).first(4)), "KSCM");
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(base::to_hex(base::ByteView(b).subspan(5, 32)), kHexA);
  EXPECT_EQ(base::load_le64(b.data() + 37), 0x0102030405060708u);
  EXPECT_EQ(static_cast<std::int64_t>(base::load_le64(b.data() + 45)), -5);
  EXPECT_EQ(static_cast<std::int64_t>(base::load_le64(b.data() + 53)), INT64_MAX);
  // The checksum covers the 61 bytes before it, magic and version included, but not itself.
  EXPECT_EQ(base::to_hex(base::ByteView(b).subspan(61)),
            base::blake3(base::ByteView(b).first(61)).hex());
  EXPECT_EQ(CommitMarker::decode(b).value(), sample_marker());
}

// The reasons also fix the order of the checks. The magic and version cases leave the checksum
// stale as well, yet each must report its own reason, so both are looked at before the checksum.
TEST(CommitMarkerFormat, RefusesEveryDamage) {
  const base::Bytes good = sample_marker().encode();
  struct Case {
    std::string name;
    base::Bytes bytes;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"92 bytes", base::Bytes(good.begin(), good.end() - 1), "marker length is wrong"});
  base::Bytes longer = good;
  longer.push_back(0);
  cases.push_back({"94 bytes", longer, "marker length is wrong"});
  cases.push_back({"empty", {}, "marker length is wrong"});
  base::Bytes magic = good;
  magic[0] = 'X';
  cases.push_back({"magic", magic, "marker magic is wrong"});
  base::Bytes version = good;
  version[4] = 2;
  cases.push_back({"version 2", version, "marker version is unsupported"});
  // Offsets 0 to 4 are left out because they have reasons of their own. Flips at 5 to 60 change
  // the checksummed content, and flips at 61 to 92 change the stored checksum; one bit is enough
  // in either part.
  for (std::size_t at = 5; at < 93; ++at) {
    base::Bytes flipped = good;
    flipped[at] ^= 0x01;
    cases.push_back({"byte " + std::to_string(at), flipped, "marker checksum mismatch"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(damage_reason(CommitMarker::decode(c.bytes)), c.reason) << c.name;
  }
}

// Counts the links made, to tell whether a call wrote anything.
std::atomic<int> g_links{0};
// Stands in for link with the same signature and result. The count rises before the call, so an
// attempt that fails because the name exists is counted too.
int counting_link(const char* from, const char* to) {
  ++g_links;
  return ::link(from, to);
}

// Each call to store() builds a new ObjectStore over the same dir_, so what one has written is
// there for the next within a test.
class ObjectStoreTest : public VaultDirTest {
 protected:
  ObjectStore store() const {
    return ObjectStore(fsbackend::FsBackend(dir_, {.link = &counting_link}));
  }
  fs::path object_path(const ObjectId& id) const { return dir_ / object_key(id); }
};

TEST_F(ObjectStoreTest, PutTwiceWritesOnceAndGetReturnsTheBytes) {
  auto s = store();
  g_links = 0;
  auto id = s.put_object(as_bytes("hello"));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, ObjectId::of(as_bytes("hello")));
  EXPECT_EQ(g_links, 1);
  // The second put must give the same id without even trying a link, which is why the count stays
  // at 1.
  EXPECT_EQ(s.put_object(as_bytes("hello")).value(), *id);
  EXPECT_EQ(g_links, 1);
  EXPECT_EQ(s.get_object(*id).value(), base::to_bytes("hello"));
}

// An existing file under the right name is not taken as proof of its content: the put compares the
// bytes. Accepting it would return an id that get_object then refuses.
TEST_F(ObjectStoreTest, PutRefusesForeignBytesUnderTheKeyAndLeavesThem) {
  auto s = store();
  const ObjectId id = ObjectId::of(as_bytes("hello"));
  put_file(object_key(id), "impostor");
  EXPECT_EQ(damage_reason(s.put_object(as_bytes("hello"))),
            "existing object bytes do not match their key");
  EXPECT_EQ(file_text(object_key(id)), "impostor");
}

TEST_F(ObjectStoreTest, GetVerifiesEveryRead) {
  auto s = store();
  const ObjectId id = s.put_object(as_bytes("some stored bytes")).value();
  // Cuts the 17 stored bytes down to the 4 of "some", a change of length.
  fs::resize_file(object_path(id), 4);
  EXPECT_EQ(damage_reason(s.get_object(id)), "stored object bytes do not match their id");

  const ObjectId other = s.put_object(as_bytes("other bytes")).value();
  fs::remove(object_path(other));
  // The same length as the real content with only the last letter changed, so a check of the size
  // alone would miss it.
  put_file(object_key(other), "other bytez");
  EXPECT_EQ(damage_reason(s.get_object(other)), "stored object bytes do not match their id");

  fs::remove(object_path(other));
  auto missing = s.get_object(other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "object " + other.to_hex() + " is missing");
}

TEST_F(ObjectStoreTest, VerifyChecksLikeGetWithoutHoldingTheObject) {
  auto s = store();
  // Larger than the piece a streamed check reads at a time.
  const base::Bytes big(3 * (1 << 20) + 5, 0x5a);
  // The size is 3145733 bytes. It is odd, so reading in pieces of an even size must end with a
  // short piece, which the check has to include.
  const ObjectId intact = s.put_object(big).value();
  const ObjectId cut = s.put_object(as_bytes("cut short")).value();
  fs::resize_file(object_path(cut), 3);
  const ObjectId swapped = s.put_object(as_bytes("swapped")).value();
  fs::remove(object_path(swapped));
  put_file(object_key(swapped), "swappeD");
  const ObjectId absent = ObjectId::of(as_bytes("never stored"));

  EXPECT_EQ(s.verify_object(intact).value(), big.size());
  // The whole messages are compared, so the streamed check and the full read must agree on the
  // kind of error and on its text. The results are asserted to have failed first because only a
  // failed result has an error to read.
  for (const ObjectId& id : {cut, swapped, absent}) {
    auto verified = s.verify_object(id);
    auto got = s.get_object(id);
    ASSERT_FALSE(verified);
    ASSERT_FALSE(got);
    EXPECT_EQ(verified.error().message(), got.error().message()) << id.to_hex();
  }
  EXPECT_EQ(damage_reason(s.verify_object(cut)), "stored object bytes do not match their id");
  EXPECT_TRUE(s.verify_object(absent).error().is(Error::ObjectMissing));
}

// A check made moments after the object was read back is answered from
// that read only while the file is untouched: damage that keeps the length
// and even puts the modification time back is still found, by every check.
TEST_F(ObjectStoreTest, VerifyAfterAReadBackStillFindsDamageOfTheSameLength) {
  struct Case {
    const char* name;
    bool keep_mtime;
    bool replace;  // a new file in its place instead of a write into it
  };
  // The table varies two things a quick check could lean on: the modification time and whether the
  // name still leads to the same file.
  for (const Case& c :
       {Case{"written in place", false, false},
        Case{"written in place, time put back", true, false}, Case{"replaced", false, true}}) {
    auto s = store();
    // The case name is part of the content, which gives each case an id of its own. With one
    // shared text, the second case would put onto the file the first had damaged and be refused.
    const std::string text = std::string("bytes checked after writing: ") + c.name;
    const ObjectId id = s.put_object(as_bytes(text)).value();
    // The undamaged object has to pass first, so that a remembered good answer could exist when
    // the damage is made.
    ASSERT_EQ(s.verify_object(id).value(), text.size()) << c.name;
    const fs::path path = object_path(id);
    struct stat before {};
    // The times are taken before the damage, since the write changes them.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string damaged = text;
    // Turns the "e" of "bytes" into "E" and leaves the length alone.
    damaged[3] ^= 0x20;
    // Removing the name first makes the open below create a new file. Otherwise the old file is
    // kept, and its owner needs write permission to open it for writing.
    if (c.replace)
      fs::remove(path);
    else
      fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    {
      const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0644));
      ASSERT_TRUE(fd) << c.name;
      ASSERT_EQ(::pwrite(fd.get(), damaged.data(), damaged.size(), 0),
                static_cast<ssize_t>(damaged.size()));
      // The time is put back after the write, because a write sets it again. The file's change
      // time cannot be set by this call.
      if (c.keep_mtime) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd.get(), times), 0);
      }
    }
    EXPECT_EQ(damage_reason(s.verify_object(id)), "stored object bytes do not match their id")
        << c.name;
    // A commit checks the object as well, so the damage must stop it before a marker vouches for
    // the content.
    EXPECT_EQ(damage_reason(s.commit(1, CommitMarker{id, text.size(), 1, 1})),
              "stored object bytes do not match their id")
        << c.name;
  }
}

TEST_F(ObjectStoreTest, CommitWritesTheMarkerUnderItsGeneration) {
  auto s = store();
  const ObjectId id = s.put_object(as_bytes("content")).value();
  const CommitMarker m{id, 7, 3, 1};
  ASSERT_TRUE(s.commit(42, m));
  const std::string key = "commits/00000000000000000042/" + id.to_hex() + ".c";
  auto bytes = base::read_file(dir_ / key);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, m.encode());

  // The same marker again is harmless; a different one under the same key is not.
  EXPECT_TRUE(s.commit(42, m));
  // Same generation and same id give the same key, and only the size inside differs, 8 against 7.
  // The refusal must also leave the first marker's bytes in place.
  CommitMarker other = m;
  other.stored_size = 8;
  EXPECT_EQ(damage_reason(s.commit(42, other)), "existing marker differs for the same key");
  EXPECT_EQ(*base::read_file(dir_ / key), m.encode());
}

TEST_F(ObjectStoreTest, CommitRefusesAMissingOrDamagedObject) {
  auto s = store();
  const ObjectId absent = ObjectId::of(as_bytes("never stored"));
  auto r = s.commit(1, CommitMarker{absent, 12, 1, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::ObjectMissing));

  const ObjectId id = s.put_object(as_bytes("will be damaged")).value();
  fs::resize_file(object_path(id), 3);
  EXPECT_EQ(damage_reason(s.commit(1, CommitMarker{id, 15, 1, 2})),
            "stored object bytes do not match their id");
  // Neither failed commit may leave a trace, not even an empty folder, so the object is checked
  // before anything is created for the marker.
  EXPECT_FALSE(fs::exists(dir_ / "commits"));
}

TEST_F(ObjectStoreTest, PutManyStoresAndVerifiesEachInOrder) {
  auto s = store();
  const ObjectId kept = s.put_object(as_bytes("stored before")).value();
  // Reset after the first put, so that only the links of put_objects are counted.
  g_links = 0;
  const std::vector<base::ByteView> objects = {as_bytes("alpha"), as_bytes("stored before"),
                                               as_bytes("beta"), as_bytes("alpha")};
  auto ids = s.put_objects(objects);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ((*ids)[i], ObjectId::of(objects[i])) << i;
    EXPECT_EQ(s.get_object((*ids)[i]).value(), base::Bytes(objects[i].begin(), objects[i].end()));
  }
  EXPECT_EQ((*ids)[1], kept);
  // Four inputs less the one already stored leave three links, so the repeated "alpha" counts a
  // second time.
  EXPECT_EQ(g_links, 3);  // the stored one is not written again

  // Foreign bytes under one key fail the call and stay as they are.
  const ObjectId foreign = ObjectId::of(as_bytes("gamma"));
  put_file(object_key(foreign), "impostor");
  // "delta" comes before the foreign one, but the test does not say whether it stays stored after
  // the call fails, so callers should not rely on either outcome.
  const std::vector<base::ByteView> with_foreign = {as_bytes("delta"), as_bytes("gamma")};
  EXPECT_EQ(damage_reason(s.put_objects(with_foreign)),
            "existing object bytes do not match their key");
  EXPECT_EQ(file_text(object_key(foreign)), "impostor");
}

TEST_F(ObjectStoreTest, CommitAllWritesEveryMarkerAndChecksLikeCommit) {
  auto s = store();
  const ObjectId a = s.put_object(as_bytes("a content")).value();
  const ObjectId b = s.put_object(as_bytes("b content")).value();
  const std::vector<ObjectStore::Commit> commits = {{7, CommitMarker{a, 9, 1, 1}},
                                                    {8, CommitMarker{b, 9, 2, 1}}};
  ASSERT_TRUE(s.commit_all(commits));
  for (const ObjectStore::Commit& c : commits) {
    EXPECT_EQ(*base::read_file(dir_ / marker_key(c.generation, c.marker.object_id)),
              c.marker.encode());
  }
  // The same markers again are harmless; a different one under a key is not.
  EXPECT_TRUE(s.commit_all(commits));
  // Only the second marker differs; the first still equals the one on disk and is not what fails
  // the call.
  std::vector<ObjectStore::Commit> changed = commits;
  changed[1].marker.stored_size = 10;
  EXPECT_EQ(damage_reason(s.commit_all(changed)), "existing marker differs for the same key");

  // A missing or damaged object fails the call before any marker is written.
  const ObjectId absent = ObjectId::of(as_bytes("never stored"));
  const ObjectId cut = s.put_object(as_bytes("will be damaged")).value();
  fs::resize_file(object_path(cut), 3);
  // The good commit stands first on purpose. Checking and writing one commit at a time would leave
  // its marker in generation 9 before reaching the missing object.
  const std::vector<ObjectStore::Commit> bad = {{9, CommitMarker{a, 9, 1, 2}},
                                                {9, CommitMarker{absent, 12, 3, 1}}};
  EXPECT_TRUE(s.commit_all(bad).error().is(Error::ObjectMissing));
  const std::vector<ObjectStore::Commit> damaged = {{9, CommitMarker{cut, 15, 4, 1}}};
  EXPECT_EQ(damage_reason(s.commit_all(damaged)), "stored object bytes do not match their id");
  // Both failing calls used generation 9, so the absence of this one folder covers them both.
  EXPECT_FALSE(fs::exists(dir_ / "commits" / "00000000000000000009"));
}

TEST_F(ObjectStoreTest, MaxMarkerGenerationReadsOnlyTheGenerationSegment) {
  auto s = store();
  // A vault without markers gives 0 and not an error.
  EXPECT_EQ(s.max_marker_generation().value(), 0u);
  put_file("commits/00000000000000000005/" + kHexA + ".c", "x");
  // This name and the next would both beat 77 if they were taken as generations; the wrong range
  // and the wrong length rule them out.
  put_file("commits/99999999999999999999/" + kHexA + ".c", "x");  // beyond 64 bits
  put_file("commits/0000000000000000900/" + kHexA + ".c", "x");   // 19 digits
  put_file("commits/00000000000000000077/whatever", "x");         // counts all the same
  // A valid generation name in the wrong tree, so a search that strayed outside commits would
  // answer 9999.
  put_file("objects/00000000000000009999/x", "x");
  EXPECT_EQ(s.max_marker_generation().value(), 77u);
  // A generation folder without a key counts for nothing; a file named as a
  // generation counts.
  fs::create_directories(dir_ / "commits/00000000000000000100/empty");
  EXPECT_EQ(s.max_marker_generation().value(), 77u);
  put_file("commits/00000000000000000080", "x");
  EXPECT_EQ(s.max_marker_generation().value(), 80u);
}

// A vault after many commits holds a folder per generation: the highest is
// found without opening the folders below it. They are shut here to this
// process (as root, with its power to pass permissions dropped in a child),
// which a listing of every folder would fail on.
TEST_F(ObjectStoreTest, MaxMarkerGenerationOpensNoFolderBelowTheHighest) {
  auto s = store();
  for (int g = 1; g <= 300; ++g) {
    ASSERT_TRUE(s.commit(static_cast<std::uint64_t>(g), {s.put_object(base::as_bytes(std::to_string(g))).value(), 1, 1, 1}));
  }
  // Its name sorts above 300, so the search has to look inside, find nothing and step down to the
  // next folder.
  fs::create_directories(dir_ / "commits/00000000000000000500");  // left empty
  for (int g = 1; g < 300; ++g) {
    // Pads by hand to 20 digits: 7 becomes 19 zeros and a 7. The loop stops before 300, whose
    // folder must stay open to be read.
    const fs::path folder = dir_ / ("commits/" + std::string(20 - std::to_string(g).size(), '0') +
                                    std::to_string(g));
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0) << folder;
  }
  // Capabilities are dropped in a child so that the test process keeps its own. The child leaves
  // through _exit, which skips the test framework's and the fixture's cleanup, and its exit code
  // tells which step failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0) {
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2]{};
      // Reads the current sets first, so that the call below takes away just the two powers that
      // let root pass folder permissions and keeps the rest.
      if (::syscall(SYS_capget, &head, caps) != 0) ::_exit(10);
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Version 3 splits the capabilities over two 32-bit words: the quotient picks the word and
        // the remainder the bit. Capability 2, for example, is bit 2 of word 0.
        caps[cap / 32].effective &= ~(1u << (cap % 32));
      }
      if (::syscall(SYS_capset, &head, caps) != 0) ::_exit(11);
    }
    const fs::path shut = dir_ / "commits/00000000000000000001";
    // Without this proof the test could pass while the search opens every folder.
    if (::opendir(shut.c_str()) != nullptr) ::_exit(12);  // the folders are really shut
    auto g = s.max_marker_generation();
    ::_exit(g && *g == 300 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Folders must be opened again for TearDown: it ignores errors, so a folder it could not enter
  // would stay behind silently.
  for (int g = 1; g < 300; ++g) {
    const fs::path folder = dir_ / ("commits/" + std::string(20 - std::to_string(g).size(), '0') +
                                    std::to_string(g));
    ::chmod(folder.c_str(), 0755);
  }
}

TEST_F(ObjectStoreTest, ListReconcilesMarkersAndObjects) {
  auto s = store();
  auto put = [&](std::string_view text) { return s.put_object(as_bytes(text)).value(); };
  const ObjectId a = put("a"), b = put("b"), loose = put("unmarked"),
                 damaged = put("damaged marker");
  const ObjectId wrong_inside = put("marker names another id"), short_marker = put("short marker");
  // Committed out of order, and b under two generations, to show that the list is sorted and keeps
  // each generation's marker.
  ASSERT_TRUE(s.commit(3, {a, 1, 10, 1}));
  ASSERT_TRUE(s.commit(1, {b, 1, 11, 1}));
  ASSERT_TRUE(s.commit(3, {b, 1, 11, 2}));

  ASSERT_TRUE(s.commit(2, {damaged, 14, 12, 1}));
  const std::string damaged_key = marker_key(2, damaged);
  {
    base::Bytes bytes = *base::read_file(dir_ / damaged_key);
    // Byte 50 lies inside the checksummed part, so the length, magic and version stay good and
    // only the checksum fails.
    bytes[50] ^= 0xff;
    fs::remove(dir_ / damaged_key);
    put_file(damaged_key, base::as_text(bytes));
  }
  // A well-formed marker whose key names another object than its bytes.
  const std::string wrong_key = marker_key(2, wrong_inside);
  put_file(wrong_key, base::as_text(CommitMarker{a, 1, 10, 1}.encode()));
  const std::string short_key = marker_key(4, short_marker);
  put_file(short_key,
           base::as_text(base::ByteView(CommitMarker{short_marker, 12, 1, 1}.encode()).first(92)));
  // A good marker whose object is gone.
  const ObjectId gone = put("gone");
  // The commit has to come before the removal, because it refuses an object that is missing.
  ASSERT_TRUE(s.commit(5, {gone, 4, 13, 1}));
  fs::remove(object_path(gone));

  // In order: a generation of 19 digits, an id of 63 characters, a folder level too many, a
  // generation beyond 64 bits, and a name without its ending.
  const std::vector<std::string> bad_marker_names = {
      "commits/0000000000000000001/" + kHexA + ".c",
      "commits/00000000000000000001/" + kHexA.substr(1) + ".c",
      "commits/00000000000000000001/extra/" + kHexA + ".c",
      "commits/99999999999999999999/" + kHexA + ".c",
      "commits/00000000000000000001/" + kHexA,
  };
  for (const std::string& k : bad_marker_names) put_file(k, "x");
  // The characters are fine but the split is not: three in the folder and 61 in the name, in place
  // of two and 62.
  const std::string bad_object = "objects/" + kHexA.substr(0, 3) + "/" + kHexA.substr(3);
  put_file(bad_object, "x");
  put_file("objects/ab/" + std::string(62, 'C'), "x");            // outside the key grammar
  put_file("commits/00000000000000000001/" + kHexA + ".C", "x");  // likewise

  auto l = s.list();
  ASSERT_TRUE(l) << l.error().message();

  using Pair = std::pair<std::uint64_t, CommitMarker>;
  std::vector<Pair> want_markers = {{1, {b, 1, 11, 1}}, {3, {a, 1, 10, 1}}, {3, {b, 1, 11, 2}}};
  // Markers of one generation are ordered by object id. The ids are hashes, so which of a and b
  // comes first is worked out here, not written down.
  if (b < a) std::swap(want_markers[1], want_markers[2]);
  EXPECT_EQ(l->markers, want_markers);

  // The damaged marker still marks its object; only the loose one is unmarked.
  EXPECT_EQ(l->unmarked_objects, std::vector<ObjectId>{loose});

  // Nine keys are expected: the five misnamed ones and four with proper names. The last of these
  // has intact bytes and is bad only because its object is gone.
  std::vector<std::string> want_bad = bad_marker_names;
  for (const std::string& k : {damaged_key, wrong_key, short_key, marker_key(5, gone)})
    want_bad.push_back(k);
  std::sort(want_bad.begin(), want_bad.end());
  EXPECT_EQ(l->bad_markers, want_bad);
  EXPECT_EQ(l->bad_objects, std::vector<std::string>{bad_object});
}

// Nothing has been stored in the folder yet, and that must read as success with four empty lists.
TEST_F(ObjectStoreTest, ListOfAnEmptyVaultIsEmpty) {
  auto l = store().list();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->markers.empty() && l->unmarked_objects.empty() && l->bad_markers.empty() &&
              l->bad_objects.empty());
}

}  // namespace
}  // namespace kestrin::store
