// 7z listings and extraction through libarchive, reading the archive through
// a `Source` with seek support.

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "sync/archive/archive.h"

namespace kestrin_sync::archive {

namespace {

// libarchive turns the UTF-16 names of a 7z archive into the locale's
// character set; in the "C" locale a name outside ASCII has no form at all.
// The calling thread runs under a UTF-8 locale for the duration of the
// call, leaving the process's locale alone.
class Utf8Locale {
 public:
  Utf8Locale() {
    utf8_ = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
  }
  ~Utf8Locale() {
    if (utf8_ != static_cast<locale_t>(0)) {
      ::uselocale(previous_);
      ::freelocale(utf8_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

// What the callbacks read through; the first source error is kept so that it
// can be passed on unchanged.
struct Feed {
  Source& source;
  std::uint64_t position = 0;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(std::size_t{1} << 16);
  std::optional<IoError> failure;
};

la_ssize_t read_cb(struct archive* a, void* data, const void** out) {
  auto& feed = *static_cast<Feed*>(data);
  const std::uint64_t length = feed.source.length();
  if (feed.position >= length) {
    *out = feed.buffer.data();
    return 0;
  }
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(feed.buffer.size(), length - feed.position));
  if (auto r = read_exact_at(feed.source, feed.position, std::span(feed.buffer.data(), n)); !r) {
    if (!feed.failure) feed.failure = r.error();
    archive_set_error(a, EIO, "source read failed");
    return -1;
  }
  feed.position += n;
  *out = feed.buffer.data();
  return static_cast<la_ssize_t>(n);
}

la_int64_t seek_cb(struct archive*, void* data, la_int64_t offset, int whence) {
  auto& feed = *static_cast<Feed*>(data);
  const auto length = static_cast<la_int64_t>(feed.source.length());
  la_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<la_int64_t>(feed.position);
  if (whence == SEEK_END) base = length;
  const la_int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  feed.position = static_cast<std::uint64_t>(target);
  return target;
}

la_int64_t skip_cb(struct archive* a, void* data, la_int64_t request) {
  auto& feed = *static_cast<Feed*>(data);
  const la_int64_t before = static_cast<la_int64_t>(feed.position);
  const la_int64_t after = seek_cb(a, data, request, SEEK_CUR);
  if (after < 0) return 0;
  return after - before;
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

// An open 7z reader over the feed, or a failure.
struct Opened {
  ArchivePtr archive;
  bool wants_password = false;
};

Opened open_reader(Feed& feed) {
  Opened out;
  out.archive.reset(archive_read_new());
  struct archive* a = out.archive.get();
  if (a == nullptr) return out;
  archive_read_support_format_7zip(a);
  archive_read_set_seek_callback(a, seek_cb);
  archive_read_set_read_callback(a, read_cb);
  archive_read_set_skip_callback(a, skip_cb);
  archive_read_set_callback_data(a, &feed);
  if (archive_read_open1(a) != ARCHIVE_OK) {
    out.archive.reset();
  }
  return out;
}

// The archive open on `feed`; the feed's own failure, or Not7z when
// libarchive takes it for no 7z archive.
Result<ArchivePtr> open_archive(Feed& feed) {
  Opened opened = open_reader(feed);
  if (!opened.archive) {
    if (feed.failure) return std::unexpected(*feed.failure);
    return std::unexpected(fault(Fault::Not7z));
  }
  return std::move(opened.archive);
}

// libarchive reports encrypted headers and entries it cannot read for want of
// a password through its "encrypted entries" query.
bool password_needed(struct archive* a) { return archive_read_has_encrypted_entries(a) > 0; }

// The entry's name as UTF-8, or empty when it has none.
std::string name_of(struct archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  if (n == nullptr) n = archive_entry_pathname(e);
  return n == nullptr ? std::string() : std::string(n);
}

// Reads an entry's data; every failure libarchive reports while reading it,
// the checksum test at its end included, is a failure of the read.
class EntryReader final : public Reader {
 public:
  EntryReader(struct archive* a, Feed& feed) : a_(a), feed_(feed) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const la_ssize_t n = archive_read_data(a_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (feed_.failure) return std::unexpected(*feed_.failure);
    const char* why = archive_error_string(a_);
    if (why != nullptr && std::strstr(why, "CRC") != nullptr) {
      return std::unexpected(fault(Fault::ChecksumMismatch));
    }
    return std::unexpected(fault(Fault::Not7z));
  }

 private:
  struct archive* a_;
  Feed& feed_;
};

}  // namespace

Result<Listing> list_7z(Source& source) {
  Utf8Locale locale;
  Feed feed{source, 0, std::vector<std::uint8_t>(std::size_t{1} << 16), std::nullopt};
  auto opened = open_archive(feed);
  if (!opened) return std::unexpected(opened.error());
  struct archive* a = opened->get();
  Listing out;
  out.kind = Kind::SevenZ;
  struct archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      if (feed.failure) return std::unexpected(*feed.failure);
      if (out.items.empty() && password_needed(a)) {
        return Listing{Kind::SevenZ, {}, false, true, false};
      }
      return std::unexpected(fault(Fault::Not7z));
    }
    if (out.items.size() >= kMaxItems) {
      out.truncated = true;
      break;
    }
    const bool dir = archive_entry_filetype(e) == AE_IFDIR;
    const auto size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    // libarchive does not tell an entry's stored size for 7z; 0 stands for
    // "not known".
    out.items.push_back(Item{clean_name(name_of(e)), static_cast<std::uint64_t>(size), 0, dir});
    // Names in clear, data behind a password: listed, but not to be opened.
    if (archive_entry_is_data_encrypted(e)) out.is_protected = true;
  }
  out.can_open_entry = !out.is_protected;
  return out;
}

Result<void> extract_7z(Source& source, std::string_view wanted,
                        const std::filesystem::path& target) {
  Utf8Locale locale;
  Feed feed{source, 0, std::vector<std::uint8_t>(std::size_t{1} << 16), std::nullopt};
  auto opened = open_archive(feed);
  if (!opened) return std::unexpected(opened.error());
  struct archive* a = opened->get();
  struct archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return std::unexpected(fault(Fault::NoSuchEntry));
    if (rc != ARCHIVE_OK) {
      if (feed.failure) return std::unexpected(*feed.failure);
      return std::unexpected(fault(Fault::Not7z));
    }
    if (clean_name(name_of(e)) != wanted) continue;
    if (archive_entry_is_data_encrypted(e)) return std::unexpected(fault(Fault::EntryProtected));
    const auto size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    EntryReader reader(a, feed);
    auto staged = copy_bounded(reader, target, static_cast<std::uint64_t>(size));
    if (!staged) return std::unexpected(staged.error());
    return staged->publish();
  }
}

}  // namespace kestrin_sync::archive
