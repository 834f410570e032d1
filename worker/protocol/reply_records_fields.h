/*
 * Maps the members of each reply record to JSON keys and marks which keys may be missing. Row
 * order is both the order of the written text and the meaning of each position in an array, so
 * moving or inserting a row changes what the other side reads. A row without a presence mark is
 * required, whatever initialiser its member has. json_fields() has a deduced return type, so these
 * definitions must be visible wherever a table is used, including the tables of records nested in
 * lists.
 */
#pragma once
// The field tables of the records in reply_records.h. They are kept apart so that
// a file that only builds or inspects these records does not compile the
// tables; the files that read or write the records include this one.

#include <tuple>

#include "base/json_record.h"
#include "worker/protocol/reply_records.h"

namespace kestrin_worker::protocol {

constexpr auto EventInfo::json_fields() {
  return json::Fields{json::field("at_ns", &EventInfo::at_ns),
                      json::field("kind", &EventInfo::kind)};
}

// The path, the counters and the health flag are required; the rows from revision_ns on may be
// missing. They stand last, so a positional array may end after healthy, its eighth element, and
// still be read, with empty lists and no moves.
constexpr auto FileInfo::json_fields() {
  using json::field;
  return json::Fields{
      field("folder", &FileInfo::folder),
      field("path", &FileInfo::path),
      field("relative", &FileInfo::relative),
      field("revisions", &FileInfo::revisions).as_usize(),
      field("size", &FileInfo::size),
      field("stored", &FileInfo::stored),
      field("last_captured_ns", &FileInfo::last_captured_ns),
      field("healthy", &FileInfo::healthy),
      field("revision_ns", &FileInfo::revision_ns).defaulted(),
      field("revision_mtime_ns", &FileInfo::revision_mtime_ns).defaulted(),
      field("events", &FileInfo::events).defaulted(),
      // Absent or null: none; the positional form may stop before them.
      field("moved_to", &FileInfo::moved_to).defaulted(),
      field("moved_from", &FileInfo::moved_from).defaulted(),
  };
}

// total is a number of its own, not derived from files, which holds one page and may be shorter.
constexpr auto ListInfo::json_fields() {
  using json::field;
  return json::Fields{field("total", &ListInfo::total).as_usize(), field("files", &ListInfo::files),
                      field("non_utf8", &ListInfo::non_utf8).as_usize()};
}

// Unlike the counts in ListInfo, these carry no as_usize() mark, so a reading error does not name
// them "usize". The last two rows may be missing and then read as 0, which a reader cannot tell
// from a real count of zero.
constexpr auto FolderInfo::json_fields() {
  using json::field;
  return json::Fields{
      field("path", &FolderInfo::path),
      field("label", &FolderInfo::label).optional(),
      field("active", &FolderInfo::active),
      field("files", &FolderInfo::files),
      field("versions", &FolderInfo::versions),
      field("raw_bytes", &FolderInfo::raw_bytes),
      field("stored_bytes", &FolderInfo::stored_bytes),
      field("deleted", &FolderInfo::deleted),
      field("moved", &FolderInfo::moved),
      field("last_captured_ns", &FolderInfo::last_captured_ns).optional(),
      field("current_files", &FolderInfo::current_files).defaulted(),
      field("current_bytes", &FolderInfo::current_bytes).defaulted(),
  };
}

// Both lists must be present even when they are empty. Their elements are read through the
// FolderInfo and FileInfo tables above, so a change to either table changes this reply too.
constexpr auto FolderLevel::json_fields() {
  using json::field;
  return json::Fields{field("folders", &FolderLevel::folders),
                      field("more_folders", &FolderLevel::more_folders).as_usize(),
                      field("total", &FolderLevel::total).as_usize(),
                      field("files", &FolderLevel::files),
                      field("non_utf8", &FolderLevel::non_utf8).as_usize()};
}

constexpr auto RevisionInfo::json_fields() {
  using json::field;
  return json::Fields{
      field("id", &RevisionInfo::id),
      field("captured_ns", &RevisionInfo::captured_ns),
      field("mtime_ns", &RevisionInfo::mtime_ns),
      field("size", &RevisionInfo::size),
      field("stored_size", &RevisionInfo::stored_size),
      field("blake3", &RevisionInfo::blake3),
      field("chain_depth", &RevisionInfo::chain_depth),
      field("pinned", &RevisionInfo::pinned),
      field("healthy", &RevisionInfo::healthy),
  };
}

// Only deltas is a machine-word count here; size is a plain 64-bit number, so the two are named
// differently in reading errors.
constexpr auto RestoredInfo::json_fields() {
  using json::field;
  return json::Fields{field("revision", &RestoredInfo::revision),
                      field("size", &RestoredInfo::size), field("blake3", &RestoredInfo::blake3),
                      field("deltas", &RestoredInfo::deltas).as_usize()};
}

// Five keys are required; a record without method takes the result of smart(), "smart", the same
// value a newly built SettingsInfo has. This table also serves the record inside a set_settings
// request, so changing it affects both directions.
constexpr auto SettingsInfo::json_fields() {
  using json::field;
  return json::Fields{
      field("max_revisions", &SettingsInfo::max_revisions),
      field("max_age_days", &SettingsInfo::max_age_days),
      field("cap_percent", &SettingsInfo::cap_percent),
      field("level", &SettingsInfo::level),
      field("exclusions", &SettingsInfo::exclusions),
      field("method", &SettingsInfo::method).defaulted(&SettingsInfo::smart),
  };
}

constexpr auto LevelInfo::json_fields() {
  using json::field;
  return json::Fields{field("level", &LevelInfo::level), field("kib_per_s", &LevelInfo::kib_per_s),
                      field("stored_permille", &LevelInfo::stored_permille)};
}

// media_files may be missing from an object and then reads as 0, but the rows after it are
// required. A positional array cannot skip it: with only four elements before the levels list,
// that list would land in the place of media_files.
constexpr auto MeasureInfo::json_fields() {
  using json::field;
  return json::Fields{
      field("cores", &MeasureInfo::cores).as_usize(),
      field("threads", &MeasureInfo::threads).as_usize(),
      field("sample_bytes", &MeasureInfo::sample_bytes),
      field("sample_files", &MeasureInfo::sample_files).as_usize(),
      field("media_files", &MeasureInfo::media_files).as_usize().defaulted(),
      field("levels", &MeasureInfo::levels),
      field("recommended", &MeasureInfo::recommended),
  };
}

// An absent next is the sign that the job has nothing left, so it must stay distinct from a
// present 0.
constexpr auto RecompressInfo::json_fields() {
  using json::field;
  return json::Fields{
      field("total", &RecompressInfo::total).as_usize(),
      field("done", &RecompressInfo::done).as_usize(),
      field("rewritten", &RecompressInfo::rewritten).as_usize(),
      field("failed", &RecompressInfo::failed).as_usize(),
      field("bytes_before", &RecompressInfo::bytes_before),
      field("bytes_after", &RecompressInfo::bytes_after),
      field("next", &RecompressInfo::next).optional(),
  };
}

constexpr auto StoreEntry::json_fields() {
  using json::field;
  return json::Fields{field("name", &StoreEntry::name), field("dir", &StoreEntry::dir),
                      field("size", &StoreEntry::size), field("modified", &StoreEntry::modified)};
}

}  // namespace kestrin_worker::protocol
