#pragma once
// Looking inside archive files of a shared folder without unpacking them:
// listing the entries of ZIP, 7z and RAR archives and copying one entry of a
// ZIP or 7z archive out to a file.
//
// Every operation reads through a `Source`, a byte source with a length and a
// read position: a local file, or a reader that fetches the parts of an
// online-only file from other devices as they are read. The readers touch as
// little of the archive as they can: the tail and the central directory of a
// ZIP, the block headers of a RAR (its file data is skipped by position), and
// what the 7z reader asks for.
//
// Failures are I/O errors with a kind and one of the fixed texts below;
// errors of the source and of the target file pass through unchanged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/io_error.h"

namespace kestrin_sync::archive {

using kestrin::base::IoError;
using kestrin::base::IoKind;
template <class T>
using Result = std::expected<T, IoError>;

// ---- fixed texts -----------------------------------------------------------

enum class Fault {
  NotZip,
  BadZip64,
  DirectoryRange,
  BadDirectory,
  BadEntry,
  EntryProtected,
  MethodUnsupported,
  ChecksumMismatch,
  EntryTooLarge,
  WrongSize,
  NoSuchEntry,
  Not7z,
  NotRar,
  ShortRarHeader,
  RarHeaderTooLarge,
  BadRarNumber,
  ShortRarName,
  ShortRarFileHeader,
  BadRarHeader,
  BadRarSize,
  CutShort,
  RarEntry,
  BadDeflate,
};

// The error of a fault: its kind and its fixed text.
IoError fault(Fault f);

// ---- sources and readers -----------------------------------------------------

// A byte source with a known length and a settable read position.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t length() const = 0;
  virtual Result<void> seek(std::uint64_t position) = 0;
  // Fills the buffer from the position and advances it; fewer bytes than
  // asked for is an error of kind UnexpectedEof.
  virtual Result<void> read_exact(std::span<std::uint8_t> out) = 0;
};

// Sets the position and fills the buffer exactly.
Result<void> read_exact_at(Source& source, std::uint64_t offset, std::span<std::uint8_t> out);

// A local file opened for reading.
class FileSource final : public Source {
 public:
  static Result<FileSource> open(const std::filesystem::path& path);
  // Takes over a handle opened for reading (a shared folder's file reached
  // without following links).
  static Result<FileSource> adopt(kestrin::base::UniqueFd fd);
  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  std::uint64_t length() const override { return length_; }
  Result<void> seek(std::uint64_t position) override;
  Result<void> read_exact(std::span<std::uint8_t> out) override;

 private:
  FileSource(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  int fd_ = -1;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
};

// Bytes held in memory (tests and fuzz targets).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t length() const override { return bytes_.size(); }
  Result<void> seek(std::uint64_t position) override;
  Result<void> read_exact(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// A stream of bytes read in order; 0 bytes means its end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// ---- listings ----------------------------------------------------------------

enum class Kind { Zip, SevenZ, Rar };

// "zip", "sevenz" or "rar".
std::string_view kind_name(Kind kind);

struct Item {
  std::string name;          // after clean_name, "/" as separator
  std::uint64_t size = 0;    // uncompressed size the archive declares
  std::uint64_t packed = 0;  // stored size the archive declares
  bool dir = false;
  bool operator==(const Item&) const = default;
};

struct Listing {
  Kind kind = Kind::Zip;
  std::vector<Item> items;
  bool truncated = false;
  bool is_protected = false;  // "protected" in JSON
  bool can_open_entry = false;
};

// The JSON form for the host: {"kind","items","truncated","protected","can_open_entry"}.
std::string to_json(const Listing& listing);

// Most items a listing holds.
inline constexpr std::size_t kMaxItems = 100'000;
// Largest entry that is copied out: 8 GiB.
inline constexpr std::uint64_t kMaxEntrySize = std::uint64_t{8} << 30;

// Backslashes become "/", control characters are dropped and the result is
// cut to at most 1,024 bytes at a character boundary.
std::string clean_name(std::string_view raw);

// ---- ZIP ---------------------------------------------------------------------

struct ZipEntry {
  std::uint64_t local_offset = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  bool encrypted = false;
};

struct ZipDirectory {
  std::vector<Item> items;
  std::vector<ZipEntry> entries;  // one per item, in the same order
  bool truncated = false;
  std::uint64_t declared = 0;  // the entry count the end record declares
};

Result<ZipDirectory> zip_directory(Source& source);

// A reader of one entry's uncompressed bytes (stored or DEFLATE) after its
// local header was checked; the running CRC-32 of what it passed on is
// `crc()`. Errors: "this entry is password-protected", "bad zip entry",
// "this entry's compression is not supported here".
class ZipEntryReader final : public Reader {
 public:
  ~ZipEntryReader() override;
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  std::uint32_t crc() const { return crc_; }

 private:
  friend Result<std::unique_ptr<ZipEntryReader>> open_zip_entry(Source&, const Item&,
                                                                const ZipEntry&);
  struct Inflater;
  ZipEntryReader(Source& source, std::uint64_t start, std::uint64_t stored, bool deflated);
  Result<std::size_t> read_stored(std::span<std::uint8_t> out);
  Result<std::size_t> read_deflated(std::span<std::uint8_t> out);

  Source& source_;
  std::uint64_t next_;  // source position of the next stored byte
  std::uint64_t left_;  // stored bytes not yet taken from the source
  std::unique_ptr<Inflater> inflater_;
  std::uint32_t crc_ = 0;
};

Result<std::unique_ptr<ZipEntryReader>> open_zip_entry(Source& source, const Item& item,
                                                       const ZipEntry& entry);

// ---- listing and extraction ---------------------------------------------------

Result<Listing> list(Source& source, Kind kind);
Result<Listing> list_7z(Source& source);
Result<Listing> list_rar(Source& source);

// Copies the entry named `wanted` (compared with cleaned names) to `target`.
// The bytes go to a fresh temporary file beside the target, which is synced
// and then renamed onto the target, so the target only ever holds a whole,
// checked entry; after a failure no temporary is left and the target is not
// touched.
Result<void> extract(Source& source, Kind kind, std::string_view wanted,
                     const std::filesystem::path& target);
Result<void> extract_7z(Source& source, std::string_view wanted,
                        const std::filesystem::path& target);

// Copies at most `declared` + 1 bytes from the reader into a new temporary
// file beside `target`; refuses a declared size above 8 GiB before anything
// is created, and a count that differs from `declared`. On success the
// temporary has been synced and is returned still unpublished, so that the
// caller can check the data before `publish` moves it into place.
class Staged {
 public:
  // Renames the temporary onto the target and syncs the folder.
  Result<void> publish();
  std::filesystem::path temp_path() const { return temp_.path(); }

 private:
  friend Result<Staged> copy_bounded(Reader&, const std::filesystem::path&, std::uint64_t);
  Staged(kestrin::base::TempFile temp, std::filesystem::path target)
      : temp_(std::move(temp)), target_(std::move(target)) {}
  kestrin::base::TempFile temp_;  // removed when dropped unless published
  std::filesystem::path target_;
};

Result<Staged> copy_bounded(Reader& reader, const std::filesystem::path& target,
                            std::uint64_t declared);

}  // namespace kestrin_sync::archive
