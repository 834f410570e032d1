#pragma once
// Folder export files (.kspack): one portable file that holds a folder (its
// subfolders, its files as they are now and, optionally, their saved
// versions) or a sync profile.
//
// Layout: a 52-byte header, data group records, one index record and a
// 24-byte trailer. File contents are concatenated into data groups of at
// most 64 MiB, each compressed as a whole with zstd (or stored as is when
// that does not pay); identical contents are stored once (`Same`); saved
// versions may be a zstd delta against an earlier entry (`Delta`). The JSON
// index at the end lists every entry; the trailer points at the index. Every
// record carries a 16-byte tag over the header, its kind, its raw length and
// its record number: the Poly1305 tag of XChaCha20-Poly1305 under an
// Argon2id key when the file is sealed with a password, else a keyless
// BLAKE3 check value. So a damaged, reordered or altered record is found
// even in a file without a password.
//
// The writer writes front to back in one pass; the reader trusts nothing:
// every record is checked against its tag, every size and offset against
// the format's limits, and every produced content against its size and
// BLAKE3 before the caller can keep it.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/file.h"
#include "base/fs_fwd.h"
#include "base/io_error.h"
#include "base/json.h"
#include "base/secret.h"

namespace kestrin_pack {

namespace fs = std::filesystem;
using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::IoError;

// ---- limits and fixed bytes -------------------------------------------------------

inline constexpr std::size_t kHeaderSize = 52;
inline constexpr std::size_t kTrailerSize = 24;
inline constexpr std::size_t kRecordHeadSize = 9;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::string_view kMagic{"KSXP1\0", 6};
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::string_view kEndMagic = "KSXPEND1";

inline constexpr std::uint8_t kKindCompressed = 0;
inline constexpr std::uint8_t kKindStored = 1;
inline constexpr std::uint8_t kKindIndex = 2;

inline constexpr std::uint64_t kMaxGroup = 67'108'864;   // raw bytes of one data group
inline constexpr std::uint64_t kMaxIndex = 268'435'456;  // raw bytes of the index JSON
inline constexpr std::uint64_t kMaxRecords = 16'777'216;
inline constexpr std::uint64_t kMaxEntries = 10'000'000;
inline constexpr std::uint64_t kMaxPath = 1024;
inline constexpr unsigned kMaxDeltaDepth = 8;
// The most deltas the reader applies to rebuild one entry, counted through
// `Same` links (which the depth above does not count).
inline constexpr unsigned kMaxDecodeChain = 64;
inline constexpr std::uint64_t kMinChunkSize = 4096;
inline constexpr std::size_t kMinPasswordChars = 10;

// Argon2id costs written by the writer.
inline constexpr std::uint32_t kArgonMemoryKib = 65536;
inline constexpr std::uint32_t kArgonPasses = 3;
inline constexpr std::uint32_t kArgonLanes = 1;

// ---- errors -----------------------------------------------------------------------

// The fixed reasons of `Damaged` and `Refused` errors.
namespace reason {
inline constexpr std::string_view kNotAPack = "not a Kestrin pack";
inline constexpr std::string_view kPasswordSettings = "password settings";
inline constexpr std::string_view kTooShort = "too short";
inline constexpr std::string_view kEndMissing = "the end of the file is missing";
inline constexpr std::string_view kIndexPosition = "index position";
inline constexpr std::string_view kIndex = "index";
inline constexpr std::string_view kGroupPositions = "group positions";
inline constexpr std::string_view kTooManyEntries = "too many entries";
inline constexpr std::string_view kSameNameTwice = "the same name twice";
inline constexpr std::string_view kEntryMalformed = "an entry is malformed";
inline constexpr std::string_view kPartMissing = "a part of the file is missing";
inline constexpr std::string_view kPartMalformed = "a part of the file is malformed";
inline constexpr std::string_view kShortRecord = "short record";
inline constexpr std::string_view kPartChanged = "a part of the file was changed";
inline constexpr std::string_view kNotDecompressed = "a part could not be decompressed";
inline constexpr std::string_view kWrongSize = "a part has the wrong size";
inline constexpr std::string_view kGroupNumber = "group number";
inline constexpr std::string_view kLength = "length";
inline constexpr std::string_view kPieceOutside = "a piece is outside its group";
inline constexpr std::string_view kContentMismatch = "content does not match its fingerprint";
inline constexpr std::string_view kNotRebuilt = "a version could not be rebuilt";
inline constexpr std::string_view kChangedWhilePacked =
    "the file changed while it was being packed";

inline constexpr std::string_view kEntryNumber = "entry number";
inline constexpr std::string_view kTooLargeForMemory = "too large to hold in memory";
inline constexpr std::string_view kNoFolder = "no folder";
inline constexpr std::string_view kUnsafeName = "a name that could leave the folder";
inline constexpr std::string_view kCrossesLink = "a path that crosses a symbolic link";
inline constexpr std::string_view kOptions = "options";
inline constexpr std::string_view kTooManyGroups = "too many groups";
inline constexpr std::string_view kGroupTooLarge = "group too large";
inline constexpr std::string_view kBaseMismatch = "the base version does not match";
}  // namespace reason

// Texts of the input/output errors the library makes itself.
inline constexpr std::string_view kNoRandomSource = "no OS random source";
inline constexpr std::string_view kKeyDerivationFailed = "key derivation failed";
inline constexpr std::string_view kSealFailed = "seal failed";
inline constexpr std::string_view kAlreadyThere = "a file with this name is already there";

class Error {
 public:
  enum Kind : std::uint8_t { Io, WrongPassword, NeedsPassword, PasswordShort, Damaged, Refused };

  Error(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  static Error io(IoError e);
  static Error io_other(std::string_view text);
  // `why` is one of the fixed reasons above.
  static Error damaged(std::string_view why) { return Error(Damaged, why); }
  static Error refused(std::string_view why) { return Error(Refused, why); }

  Kind kind() const { return kind_; }
  // The input/output error of an `Io` error.
  const IoError& io_error() const { return io_; }
  // The reason of a `Damaged` or `Refused` error, else empty.
  std::string_view reason() const { return reason_; }
  // The one line a person sees.
  std::string message() const;

  bool operator==(const Error& o) const {
    return kind_ == o.kind_ && reason_ == o.reason_ && io_.kind == o.io_.kind &&
           io_.text == o.io_.text;
  }

 private:
  Error(Kind kind, std::string_view why) : kind_(kind), reason_(why) {}
  Kind kind_;
  std::string_view reason_;
  IoError io_;
};

template <class T>
using Result = std::expected<T, Error>;

// ---- names --------------------------------------------------------------------------

// A path relative to the exported folder that cannot leave it: 1 to 1024
// bytes, not starting with "/", no empty, "." or ".." component, no control
// character (U+0000-U+001F, U+007F-U+009F), ":" or "\".
bool safe_rel(std::string_view path);

// The folder joined with each "/"-separated component of `path` in turn.
fs::path full(const fs::path& folder, std::string_view path);

// The Unicode lower case of a name (full case mapping of the root locale):
// two entries are the same name when these are equal.
std::string name_key(std::string_view path);

// ---- index ----------------------------------------------------------------------------

// One piece of a data group: group number, offset in the group's raw bytes,
// length.
struct Chunk {
  std::uint32_t f = 0;
  std::uint64_t o = 0;
  std::uint64_t n = 0;
  bool operator==(const Chunk&) const = default;
};

// Where an entry's content is stored.
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Chunks {
  std::vector<Chunk> c;
  bool operator==(const Chunks&) const = default;
};
struct Same {
  std::uint64_t of = 0;
  bool operator==(const Same&) const = default;
};
struct Delta {
  std::uint64_t base = 0;
  std::vector<Chunk> c;
  bool operator==(const Delta&) const = default;
};
using Source = std::variant<Empty, Chunks, Same, Delta>;

struct Entry {
  std::string p;                    // relative path, "/" between components
  bool dir = false;                 // a folder
  std::uint64_t s = 0;              // content size
  std::int64_t m = 0;               // modification time, ns since the epoch
  std::string h;                    // BLAKE3 hex; empty for a folder
  std::optional<std::int64_t> rev;  // the saved version it carries; none for the current state
  Source src;
  bool operator==(const Entry&) const = default;
};

struct Index {
  std::uint32_t v = 1;
  std::string kind;
  std::int64_t created_ns = 0;
  std::string app;
  kestrin::json::Value settings;
  std::vector<std::uint64_t> records;  // offsets of the data group records
  std::vector<Entry> entries;
};

// The compact JSON of an index, keys in their fixed order.
std::string index_json(const Index& index);
// Reads the JSON of an index: its shape only (no limits or entry rules). A
// failure is `Damaged` "index".
Result<Index> parse_index(std::string_view text);

// ---- sealing --------------------------------------------------------------------------

using Key = kestrin::base::SecretArray<32>;

// Derives the file key from a password with Argon2id (version 0x13), after
// checking the costs: lanes 1-4, passes 1-10, memory 8-1,048,576 KiB and at
// least 8 KiB per lane.
Result<Key> kek(std::string_view password, std::span<const std::uint8_t, 16> salt,
                std::uint32_t memory_kib, std::uint32_t passes, std::uint32_t lanes);

// Seals and opens the records of one file.
class Seal {
 public:
  Seal(const std::array<std::uint8_t, kHeaderSize>& header, std::optional<Key> key);

  bool sealed() const { return key_.has_value(); }
  const std::array<std::uint8_t, kHeaderSize>& header() const { return header_; }

  // Turns a payload into the stored bytes: encrypted with the tag appended
  // (sealed), or the payload with its check value appended.
  Result<void> seal(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                    Bytes& payload) const;
  Result<void> seal(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                    kestrin::base::SecretBytes& payload) const;
  // The same for a payload in the first `n` bytes of `buffer`: the stored
  // bytes take its first n + kTagSize bytes.
  Result<void> seal_into(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                         std::span<std::uint8_t> buffer, std::size_t n) const;
  // Turns stored bytes back into the payload, checking the tag.
  Result<void> open(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                    Bytes& stored) const;
  Result<void> open(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                    kestrin::base::SecretBytes& stored) const;

 private:
  std::array<std::uint8_t, 65> context(std::uint64_t record, std::uint8_t kind,
                                       std::uint32_t raw_length) const;
  // Seals the payload, all of `buffer` but its last kTagSize bytes, in
  // place; the tag goes into those last bytes.
  void seal_in_place(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                     std::span<std::uint8_t> buffer) const;
  // Opens stored bytes in place: the payload is then all but their last
  // kTagSize bytes.
  Result<void> open_in_place(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                             std::span<std::uint8_t> stored) const;
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::optional<Key> key_;
};

// ---- byte sinks and inputs ------------------------------------------------------------

// Where produced bytes go, strictly in order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<void, IoError> write(ByteView data) = 0;
  virtual std::expected<void, IoError> flush() { return {}; }
};

// A file descriptor (borrowed) behind a write buffer. Every 16 MiB written
// it asks the system to start sending the file to the device.
class FdSink final : public Sink {
 public:
  FdSink(int fd, std::size_t buffer_size);
  std::expected<void, IoError> write(ByteView data) override;
  std::expected<void, IoError> flush() override;

 private:
  static constexpr std::uint64_t kWritebackStep = std::uint64_t{16} << 20;
  std::expected<void, IoError> write_through(ByteView data);
  int fd_;
  std::size_t capacity_;
  kestrin::base::SecretBytes buffer_;
  std::uint64_t unsent_ = 0;
};

class VectorSink final : public Sink {
 public:
  std::expected<void, IoError> write(ByteView data) override {
    data_.insert(data_.end(), data.begin(), data.end());
    return {};
  }
  Bytes& data() { return data_; }

 private:
  Bytes data_;
};

// Counts what it is given and keeps nothing.
class DiscardSink final : public Sink {
 public:
  std::expected<void, IoError> write(ByteView data) override {
    written_ += data.size();
    return {};
  }
  std::uint64_t written() const { return written_; }

 private:
  std::uint64_t written_ = 0;
};

// A file read at given positions; `read_at` may be called from several
// threads at once.
class Input {
 public:
  virtual ~Input() = default;
  virtual std::expected<std::uint64_t, IoError> size() = 0;
  // Reads exactly out.size() bytes at the offset; UnexpectedEof when the
  // input ends first.
  virtual std::expected<void, IoError> read_at(std::uint64_t offset,
                                               std::span<std::uint8_t> out) = 0;
};

class FdInput final : public Input {
 public:
  explicit FdInput(kestrin::base::UniqueFd fd) : fd_(std::move(fd)) {}
  // Opens a file for reading.
  static std::expected<std::unique_ptr<FdInput>, IoError> open(const fs::path& path);
  std::expected<std::uint64_t, IoError> size() override;
  std::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  kestrin::base::UniqueFd fd_;
};

class MemoryInput final : public Input {
 public:
  explicit MemoryInput(Bytes data) : data_(std::move(data)) {}
  std::expected<std::uint64_t, IoError> size() override { return data_.size(); }
  std::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  Bytes data_;
};

// ---- writer ---------------------------------------------------------------------------

struct Options {
  std::string kind;
  std::string app;
  std::optional<kestrin::base::SecretString> password;  // seals the file when given
  std::uint64_t chunk_size = kMaxGroup;                 // 4096 to 64 MiB
  std::int32_t level = 19;                              // zstd level of the groups, 1 to 22
  // The file the sink writes to, read at given positions. When given, the
  // writer reads back what it has written while it goes on: each data group
  // record is read from it and opened, and every entry whose content lies
  // in written groups is produced from them and checked against its size
  // and BLAKE3, side by side with the packing of later groups. A failure
  // there ends `finish` with it.
  std::unique_ptr<Input> read_back;
};

struct Summary {
  std::uint64_t files = 0;    // file entries, of every source kind
  std::uint64_t folders = 0;  // folder entries
  std::uint64_t same = 0;     // entries stored as `Same`
  std::uint64_t deltas = 0;   // entries stored as `Delta`
  std::uint64_t bytes = 0;    // sum of "s" over the file entries
  std::uint64_t size = 0;     // length of the finished file
  // Entries, from the first on, read back from the written groups and
  // checked (with `Options::read_back` only).
  std::uint64_t checked = 0;
  bool operator==(const Summary&) const = default;
};

// Writes one export file front to back into a sink that the caller owns and
// keeps alive until `finish`. A writer that fails part-way, or is dropped
// unfinished, leaves a file without a trailer, which readers refuse.
class Writer {
 public:
  // Writes the header (and derives the key when a password is given).
  static Result<Writer> create(Sink& out, Options options);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  Result<std::uint64_t> add_dir(std::string_view path, std::int64_t mtime);
  // Packs a file from disk. A regular file is read once, hashed as it goes
  // into the group; one that may repeat stored bytes and does not fit in the
  // group is read twice (hashed first, so that a copy is found before any
  // byte of it is stored). Changed while read: `Damaged`.
  Result<std::uint64_t> add_file(std::string_view path, std::int64_t mtime, const fs::path& source,
                                 std::optional<std::int64_t> rev);
  Result<std::uint64_t> add_bytes(std::string_view path, std::int64_t mtime, ByteView content,
                                  std::optional<std::int64_t> rev);
  // A saved version, stored as a delta against the earlier entry `base` when
  // that pays; `base_content` must be that entry's content.
  Result<std::uint64_t> add_version(std::string_view path, std::int64_t mtime, ByteView content,
                                    std::optional<std::int64_t> rev, std::uint64_t base,
                                    ByteView base_content);
  // Flushes the last group and writes the index and the trailer.
  Result<Summary> finish(std::int64_t created_ns, kestrin::json::Value settings);

  // The entries added so far.
  const std::vector<Entry>& entries() const;
  // The offsets of the data group records written so far.
  const std::vector<std::uint64_t>& records() const;

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// ---- reader ---------------------------------------------------------------------------

// Whether an export file is sealed with a password; reads the header only.
Result<bool> needs_password(Input& input);

// What receives produced bytes inside the reader.
using ByteFn = std::function<Result<void>(ByteView)>;

class Reader {
 public:
  // Opens and checks a file: header, trailer, index record and every rule on
  // the index and its entries. `password` is ignored for a file without one.
  static Result<Reader> open(std::unique_ptr<Input> input,
                             std::optional<std::string_view> password);
  static Result<Reader> open_file(const fs::path& path, std::optional<std::string_view> password);
  // Opens and checks a file as `open` does, but keeps its entries, and what
  // the reader needs of each, in unnamed temporary files in `folder`
  // rather than in memory: `index()` comes without entries, `entry` reads
  // them back. What it holds in memory grows with the number of entries by
  // 16 bytes each while the file is opened (the names' digests), by a bit
  // each after that.
  static Result<Reader> open_spilled(std::unique_ptr<Input> input,
                                     std::optional<std::string_view> password,
                                     const fs::path& folder);
  // Opens and checks a file as `open` does, but keeps no entry: each one is
  // handed to `seen` in order once it has passed the rules, and the index
  // comes back without entries. The memory it takes grows with the number
  // of entries by a few dozen bytes each, whatever their names and pieces.
  static Result<Index> survey(std::unique_ptr<Input> input,
                              std::optional<std::string_view> password,
                              const std::function<void(const Entry&)>& seen);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  const Index& index() const;
  bool sealed() const;
  // The number of entries, and one of them, however the reader keeps them.
  std::uint64_t entry_count() const;
  Result<Entry> entry(std::uint64_t i);

  // Writes an entry's content into the sink, then checks its size and BLAKE3.
  // The sink has the bytes before that last check: a caller that must not
  // keep unchecked bytes writes to a temporary place first.
  Result<void> read_to(std::uint64_t entry, Sink& out);
  // An entry's content in memory (at most 64 MiB).
  Result<Bytes> read_vec(std::uint64_t entry);
  // Writes an entry under a destination folder: folders are created, files
  // are written to a fresh temporary file beside the target, checked, synced,
  // given their modification time and renamed into place.
  Result<fs::path> extract(std::uint64_t entry, const fs::path& dest, bool overwrite);
  // Hands each piece's bytes to `fn` in order.
  Result<void> pieces(std::span<const Chunk> list, const ByteFn& fn);

  // One entry for `read_many`: its content goes to `sink`, and once it has
  // checked out, `then` (when set) runs on the same thread.
  struct Job {
    std::uint64_t entry = 0;
    Sink* sink = nullptr;
    std::function<Result<void>()> then;
  };
  // Produces many entries on up to `threads` threads: data groups are
  // decoded side by side and each once while the jobs that need them run.
  // Each job's outcome is what `read_to(entry, *sink)` followed by `then()`
  // gives; a job's sink and `then` are used by one thread at a time, jobs in
  // any order. Versions stored as deltas (and entries naming them) are
  // produced on the calling thread after the others.
  std::vector<Result<void>> read_many(std::span<Job> jobs, unsigned threads);

 private:
  friend class Writer;
  // A reader that follows a file while a writer writes it, so that what is
  // written can be read back before the file is finished: it holds no
  // group and no entry until `follow` hands them in. Its `read_many` holds
  // decoded groups of `group_size` raw bytes (the writer's) up to
  // `bytes_in_flight` together, counting each at its raw and stored bytes,
  // and at least two.
  static Reader following(std::unique_ptr<Input> input,
                          const std::array<std::uint8_t, kHeaderSize>& header,
                          std::optional<Key> key, std::uint64_t group_size,
                          std::uint64_t bytes_in_flight);
  // Takes in the records of the groups written since the last call, the
  // entries added since (checked against the entry rules but for repeated
  // names) and the length written so far, which no record may pass.
  Result<void> follow(std::span<const std::uint64_t> records, std::span<const Entry> entries,
                      std::uint64_t written);

  struct State;
  // The header, the password and the trailer of a file, checked.
  static Result<std::unique_ptr<State>> open_head(std::unique_ptr<Input> input,
                                                  std::optional<std::string_view> password);
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// ---- temporary files ------------------------------------------------------------------

// A new file "{prefix}{12 random hex digits}.tmp" in `folder`, created
// exclusively without following links (mode 0666 before the umask); removed
// when released unless kept.
std::expected<kestrin::base::TempFile, IoError> create_temp(const fs::path& folder,
                                                            std::string_view prefix);

}  // namespace kestrin_pack
