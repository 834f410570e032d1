/*
 * Provides file and memory sources, renders listings as JSON, and copies single entries out to
 * files. Extracting from a ZIP reads its directory, finds the entry, streams it through a bounded
 * copy into a temporary file, compares the checksum and only then publishes the result. 7z
 * requests go to that format's own functions, while RAR can be listed but not extracted. A source
 * has a single read position, so code that shares one must seek before it relies on where a read
 * starts.
 */
#include "sync/archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/json.h"

namespace kestrin_sync::archive {

namespace base = kestrin::base;

namespace {

struct FaultText {
  IoKind kind;
  const char* text;
};

// In the order of `Fault`.
constexpr std::array<FaultText, 23> kFaults{{
    {IoKind::InvalidData, "not a readable zip archive"},
    {IoKind::InvalidData, "bad zip64 archive"},
    {IoKind::InvalidData, "zip directory out of range"},
    {IoKind::InvalidData, "bad zip directory"},
    {IoKind::InvalidData, "bad zip entry"},
    {IoKind::PermissionDenied, "this entry is password-protected"},
    {IoKind::Unsupported, "this entry's compression is not supported here"},
    {IoKind::InvalidData, "entry does not match its checksum"},
    {IoKind::InvalidData, "entry too large"},
    {IoKind::InvalidData, "entry is not its declared size"},
    {IoKind::NotFound, "no such entry"},
    {IoKind::InvalidData, "not a readable 7z archive"},
    {IoKind::InvalidData, "not a rar archive"},
    {IoKind::InvalidData, "short rar header"},
    {IoKind::InvalidData, "rar header too large"},
    {IoKind::InvalidData, "bad rar number"},
    {IoKind::InvalidData, "short rar name"},
    {IoKind::InvalidData, "short rar file header"},
    {IoKind::InvalidData, "bad rar header"},
    {IoKind::InvalidData, "bad rar size"},
    {IoKind::InvalidData, "the archive is cut short"},
    {IoKind::Unsupported, "a rar entry opens only with the whole archive"},
    {IoKind::InvalidData, "corrupt deflate data"},
}};

// Length of the UTF-8 sequence a lead byte starts (1 for anything else).
std::size_t sequence_length(unsigned char lead) {
  // The order matters, as each test also accepts the larger lead bytes: 0xE2 fails the first,
  // passes the second and gives 3.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// The enumerator's value is the row number, with no range check: `WrongSize` is 9 and picks the
// tenth row. A new fault needs its row at the same place in the table.
IoError fault(Fault f) {
  const auto& t = kFaults[static_cast<std::size_t>(f)];
  return IoError::custom(t.kind, t.text);
}

// ---- sources -------------------------------------------------------------------

Result<void> read_exact_at(Source& source, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (auto s = source.seek(offset); !s) return s;
  return source.read_exact(out);
}

Result<FileSource> FileSource::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is captured before close(), which may overwrite errno.
    auto e = IoError::last();
    ::close(fd);
    return std::unexpected(e);
  }
  // Opening a folder read-only succeeds on Linux, so it has to be refused here rather than at the
  // first read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(EISDIR));
  }
  return FileSource(fd, static_cast<std::uint64_t>(st.st_size));
}

Result<FileSource> FileSource::adopt(base::UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  // The descriptor is released only once both checks have passed; until then `fd` still owns it.
  // The length is the size at this moment and is not refreshed if the file grows.
  return FileSource(fd.release(), static_cast<std::uint64_t>(st.st_size));
}

// The moved-from source is left with -1, so its destructor does not close the descriptor now held
// here.
FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), length_(other.length_), position_(other.position_) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  // Without this test, a self-move would close the very descriptor the object goes on using.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    length_ = other.length_;
    position_ = other.position_;
  }
  return *this;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Only records the position, without a system call or a range check; a position past the end shows
// up as an error in the next read.
Result<void> FileSource::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

Result<void> FileSource::read_exact(std::span<std::uint8_t> out) {
  // File offsets are signed 64-bit, so the end of the read must fit one. Subtracting from the
  // limit avoids a sum that could wrap.
  if (position_ > static_cast<std::uint64_t>(INT64_MAX) - out.size()) {
    return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  if (auto r = base::pread_exact(fd_, out, position_); !r) return r;
  // Advanced only after a complete read, so a failed one leaves the position where it was.
  position_ += out.size();
  return {};
}

Result<void> MemorySource::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

Result<void> MemorySource::read_exact(std::span<std::uint8_t> out) {
  // The first test keeps the subtraction from wrapping. With 10 bytes and position 8, asking for 3
  // fails because 2 remain, while asking for 0 at position 10 succeeds.
  if (position_ > bytes_.size() || bytes_.size() - position_ < out.size()) {
    return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + position_, out.size());
  position_ += out.size();
  return {};
}

// ---- names and JSON -------------------------------------------------------------

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Zip:
      return "zip";
    case Kind::SevenZ:
      return "sevenz";
    case Kind::Rar:
      return "rar";
  }
  return "zip";
}

std::string clean_name(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // Working bytewise is sound here: in UTF-8, bytes below 0x80 never occur inside a longer
    // sequence, so neither this nor the backslash replacement can split a character.
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080 to U+009F are C2 80 .. C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < raw.size()) {
      const auto next = static_cast<unsigned char>(raw[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(c == '\\' ? '/' : static_cast<char>(c));
  }
  constexpr std::size_t kMaxName = 1024;
  if (out.size() > kMaxName) {
    // `cut` is the end of the last sequence that fits whole. After 1,023 ASCII bytes, a two-byte
    // character would end at 1,025, so the name is cut to 1,023.
    std::size_t cut = 0;
    for (std::size_t i = 0; i < out.size();) {
      std::size_t n = sequence_length(static_cast<unsigned char>(out[i]));
      if (i + n > kMaxName) break;
      i += n;
      cut = i;
    }
    out.resize(cut);
  }
  return out;
}

std::string to_json(const Listing& listing) {
  std::string out = "{\"kind\":";
  kestrin::json::write_string(out, kind_name(listing.kind));
  out += ",\"items\":[";
  bool first = true;
  for (const auto& item : listing.items) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"name\":";
    kestrin::json::write_string(out, item.name);
    out += ",\"size\":" + std::to_string(item.size);
    out += ",\"packed\":" + std::to_string(item.packed);
    out += item.dir ? ",\"dir\":true}" : ",\"dir\":false}";
  }
  out += "],\"truncated\":";
  out += listing.truncated ? "true" : "false";
  out += ",\"protected\":";
  out += listing.is_protected ? "true" : "false";
  out += ",\"can_open_entry\":";
  out += listing.can_open_entry ? "true" : "false";
  out += "}";
  return out;
}

// ---- copying out -----------------------------------------------------------------

Result<void> Staged::publish() {
  const auto temp = temp_.path();
  // The temporary lies in the target's folder, so the rename stays on one file system and replaces
  // an existing target in one step. If it fails, keep() is not reached and the temporary is still
  // removed on drop.
  if (::rename(temp.c_str(), target_.c_str()) != 0) return std::unexpected(IoError::last());
  temp_.keep();
  auto dir = target_.parent_path();
  return base::sync_dir(dir.empty() ? std::filesystem::path(".") : dir);
}

Result<Staged> copy_bounded(Reader& reader, const std::filesystem::path& target,
                            std::uint64_t declared) {
  // Checking first also means that `declared` + 1 below cannot overflow.
  if (declared > kMaxEntrySize) return std::unexpected(fault(Fault::EntryTooLarge));
  auto dir = target.parent_path();
  auto temp =
      base::TempFile::create(dir.empty() ? std::filesystem::path(".") : dir, ".kssync-open-", 0666);
  if (!temp) return std::unexpected(temp.error());

  std::vector<std::uint8_t> buffer(std::size_t{1} << 17);
  std::uint64_t copied = 0;
  // The extra byte exposes an entry longer than declared. With 5 declared and 9 available, 6 bytes
  // are copied and the count differs; a bound of 5 would pass the entry off as complete.
  const std::uint64_t bound = declared + 1;
  while (copied < bound) {
    // With 200,000 declared, the first read asks for 131,072 bytes; if that is filled, the next
    // asks for at most 68,929.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bound - copied));
    auto got = reader.read(std::span(buffer.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto w = base::write_all(temp->fd(), std::span<const std::uint8_t>(buffer.data(), *got));
        !w) {
      return std::unexpected(w.error());
    }
    copied += *got;
  }
  if (copied != declared) return std::unexpected(fault(Fault::WrongSize));
  // The data is synced before any rename, so that after a crash the target's name does not lead to
  // contents that never reached the disk.
  if (auto s = base::sync_fd(temp->fd()); !s) return std::unexpected(s.error());
  temp->close();
  return Staged(std::move(*temp), target);
}

// ---- dispatch ----------------------------------------------------------------------

Result<Listing> list(Source& source, Kind kind) {
  switch (kind) {
    case Kind::Zip: {
      auto dir = zip_directory(source);
      if (!dir) return std::unexpected(dir.error());
      Listing out;
      out.kind = Kind::Zip;
      // One encrypted entry marks the whole listing as protected and turns `can_open_entry` off.
      // Extraction does not consult these flags; it works on the chosen entry alone.
      for (const auto& e : dir->entries) out.is_protected = out.is_protected || e.encrypted;
      out.items = std::move(dir->items);
      out.truncated = dir->truncated;
      out.can_open_entry = !out.is_protected;
      return out;
    }
    case Kind::SevenZ:
      return list_7z(source);
    case Kind::Rar:
      return list_rar(source);
  }
  return std::unexpected(fault(Fault::NotZip));
}

namespace {

Result<void> extract_zip(Source& source, std::string_view wanted,
                         const std::filesystem::path& target) {
  auto dir = zip_directory(source);
  if (!dir) return std::unexpected(dir.error());
  // The item count stands for "not found", as no index can equal it. Folders are passed over, and
  // among duplicate names the first wins. The index then also selects the matching record in
  // `entries`.
  std::size_t found = dir->items.size();
  for (std::size_t i = 0; i < dir->items.size(); ++i) {
    if (!dir->items[i].dir && dir->items[i].name == wanted) {
      found = i;
      break;
    }
  }
  if (found == dir->items.size()) return std::unexpected(fault(Fault::NoSuchEntry));
  const auto& item = dir->items[found];
  const auto& entry = dir->entries[found];
  auto reader = open_zip_entry(source, item, entry);
  if (!reader) return std::unexpected(reader.error());
  auto staged = copy_bounded(**reader, target, item.size);
  if (!staged) return std::unexpected(staged.error());
  // The running checksum is complete only after the copy has read the entry to its end. Returning
  // here drops `staged` unpublished, which removes the temporary and leaves the target alone.
  if ((*reader)->crc() != entry.crc) return std::unexpected(fault(Fault::ChecksumMismatch));
  return staged->publish();
}

}  // namespace

Result<void> extract(Source& source, Kind kind, std::string_view wanted,
                     const std::filesystem::path& target) {
  switch (kind) {
    case Kind::Zip:
      return extract_zip(source, wanted, target);
    case Kind::SevenZ:
      return extract_7z(source, wanted, target);
    case Kind::Rar:
      // Refused without reading the source or creating a file.
      return std::unexpected(fault(Fault::RarEntry));
  }
  return std::unexpected(fault(Fault::RarEntry));
}

}  // namespace kestrin_sync::archive
