// Names and the JSON index: the safe-path rule, joining entry paths to a
// folder, the lower case that decides "the same name", and the index's
// compact writer and shape-checking reader.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <initializer_list>
#include <limits>

#include "base/utf8.h"
#include "pack/detail.h"
#include "pack/pack.h"

namespace kestrin_pack {

namespace json = kestrin::json;

// ---- names --------------------------------------------------------------------------

bool safe_rel(std::string_view path) {
  // An empty path is refused here, and a leading slash would make the path absolute.
  if (path.empty() || path.size() > kMaxPath || path.front() == '/') return false;
  // Checked before the byte loop, which relies on it: in valid UTF-8 the byte C2 is always the
  // first of a two-byte character, so looking at one following byte is enough there.
  if (!kestrin::base::is_valid_utf8(path)) return false;
  std::size_t start = 0;
  // The index runs one past the last byte so that the final component gets the same test as the
  // others. "a//b" and "a/" both fail, because each yields an empty component.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view comp = path.substr(start, i - start);
      if (comp.empty() || comp == "." || comp == "..") return false;
      start = i + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(path[i]);
    // Control characters and DEL are refused, as are the colon and backslash, which Windows reads
    // as a drive or stream mark and as a separator.
    if (c < 0x20 || c == 0x7f || c == ':' || c == '\\') return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Joins component by component. No piece contains a slash, so on POSIX none can be absolute and
// replace the folder, as appending an absolute path would. Components "." and ".." are joined as
// they stand, so the path must have passed safe_rel first.
fs::path full(const fs::path& folder, std::string_view path) {
  fs::path out = folder;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      // Empty components are skipped, so "a//b" gives the same result as "a/b".
      if (i > start) out /= fs::path(std::string(path.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

// Two paths count as the same name when their keys are equal: "Docs/A.txt" and "docs/a.TXT" both
// give "docs/a.txt". The key is for comparing, not for showing or opening.
std::string name_key(std::string_view path) {
  bool ascii = true;
  for (char c : path) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  // For pure ASCII the root locale changes only A to Z, so this shortcut gives the same key as the
  // ICU path below without converting to UTF-16 and back.
  if (ascii) {
    out.reserve(path.size());
    for (char c : path) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  // Full case mapping of the root locale: the Kelvin sign becomes "k", a
  // final capital sigma "ς", U+0130 "i̇".
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(path.data(), static_cast<std::int32_t>(path.size())));
  s.toLower(icu::Locale::getRoot());
  s.toUTF8String(out);
  return out;
}

// ---- writing the index ----------------------------------------------------------------

namespace {

void write_chunks(std::string& out, const std::vector<Chunk>& list) {
  out.push_back('[');
  bool first = true;
  for (const Chunk& c : list) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"f\":");
    json::write_u64(out, c.f);
    out.append(",\"o\":");
    json::write_u64(out, c.o);
    out.append(",\"n\":");
    json::write_u64(out, c.n);
    out.push_back('}');
  }
  out.push_back(']');
}

// The "k" tag tells read_source which other members to expect, so a new kind of source has to be
// added in both functions. The last branch takes whatever is left as a Delta; std::get throws if
// it is something else.
void write_source(std::string& out, const Source& src) {
  if (std::holds_alternative<Empty>(src)) {
    out.append("{\"k\":\"empty\"}");
  } else if (const auto* c = std::get_if<Chunks>(&src)) {
    out.append("{\"k\":\"chunks\",\"c\":");
    write_chunks(out, c->c);
    out.push_back('}');
  } else if (const auto* s = std::get_if<Same>(&src)) {
    out.append("{\"k\":\"same\",\"of\":");
    json::write_u64(out, s->of);
    out.push_back('}');
  } else {
    const auto& d = std::get<Delta>(src);
    out.append("{\"k\":\"delta\",\"base\":");
    json::write_u64(out, d.base);
    out.append(",\"c\":");
    write_chunks(out, d.c);
    out.push_back('}');
  }
}

// Members at their default are left out: "dir" when false, "h" when empty, "rev" when unset.
// read_entry accepts their absence and leaves the field of the Entry as it was.
void write_entry(std::string& out, const Entry& e) {
  out.append("{\"p\":");
  json::write_string(out, e.p);
  if (e.dir) out.append(",\"dir\":true");
  out.append(",\"s\":");
  json::write_u64(out, e.s);
  out.append(",\"m\":");
  json::write_i64(out, e.m);
  if (!e.h.empty()) {
    out.append(",\"h\":");
    json::write_string(out, e.h);
  }
  if (e.rev) {
    out.append(",\"rev\":");
    json::write_i64(out, *e.rev);
  }
  out.append(",\"src\":");
  write_source(out, e.src);
  out.push_back('}');
}

}  // namespace

std::string index_json(const Index& index) {
  std::string out;
  // Only an estimate to save reallocations: 10 entries and 5 records reserve 256 + 1920 + 60 =
  // 2236 bytes, and longer text still grows the string.
  out.reserve(256 + index.entries.size() * 192 + index.records.size() * 12);
  out.append("{\"v\":");
  json::write_u64(out, index.v);
  out.append(",\"kind\":");
  json::write_string(out, index.kind);
  out.append(",\"created_ns\":");
  json::write_i64(out, index.created_ns);
  out.append(",\"app\":");
  json::write_string(out, index.app);
  out.append(",\"settings\":");
  json::write(out, index.settings);
  out.append(",\"records\":[");
  for (std::size_t i = 0; i < index.records.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_u64(out, index.records[i]);
  }
  out.append("],\"entries\":[");
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_entry(out, index.entries[i]);
  }
  out.append("]}");
  return out;
}

// ---- reading the index ------------------------------------------------------------------

namespace {

// Deep enough for any settings value a command attaches.
constexpr std::size_t kIndexDepth = 128;

// Says only that the shape is wrong, not where. read_index turns it into the one "damaged" error
// for the index, unless a more exact failure was recorded on the way.
struct Bad {};
using Shape = std::expected<void, Bad>;

// The members of one object, by the keys it knows: a known key given twice
// is refused, unknown keys are passed over.
template <std::size_t N>
std::expected<std::array<const json::Value*, N>, Bad> members(
    const json::Value& v, const std::array<std::string_view, N>& keys) {
  // The result holds one pointer per key, in the order of `keys`, and null for a key that is
  // absent. The pointers lead into `v`, which must outlive them.
  const json::Object* o = v.as_object();
  if (o == nullptr) return std::unexpected(Bad{});
  std::array<const json::Value*, N> found{};
  for (const json::Member& m : *o) {
    for (std::size_t k = 0; k < N; ++k) {
      if (m.key != keys[k]) continue;
      if (found[k] != nullptr) return std::unexpected(Bad{});
      found[k] = &m.value;
      break;
    }
  }
  return found;
}

bool read_u64(const json::Value* v, std::uint64_t& out) {
  if (v == nullptr) return false;
  const std::uint64_t* u = v->as_u64();
  if (u == nullptr) return false;
  out = *u;
  return true;
}

// Refuses what does not fit instead of cutting it off: 4294967295 passes, 4294967296 fails. On
// failure `out` keeps its value.
bool read_u32(const json::Value* v, std::uint32_t& out) {
  std::uint64_t u = 0;
  if (!read_u64(v, u) || u > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(u);
  return true;
}

// Tries the unsigned form first and then the signed one. An unsigned value must fit the signed
// range, so 9223372036854775807 passes and 9223372036854775808 fails instead of turning negative.
bool read_i64(const json::Value* v, std::int64_t& out) {
  if (v == nullptr) return false;
  if (const std::uint64_t* u = v->as_u64()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(*u);
    return true;
  }
  if (const std::int64_t* s = v->as_i64()) {
    out = *s;
    return true;
  }
  return false;
}

bool read_string(const json::Value* v, std::string& out) {
  if (v == nullptr || v->as_string() == nullptr) return false;
  out = *v->as_string();
  return true;
}

// A missing list is an error while an empty one is accepted. Only the types of the numbers are
// checked here, not whether a chunk lies inside its group.
Shape read_chunks(const json::Value* v, std::vector<Chunk>& out) {
  if (v == nullptr || v->as_array() == nullptr) return std::unexpected(Bad{});
  static constexpr std::array<std::string_view, 3> kKeys{"f", "o", "n"};
  out.reserve(v->as_array()->size());
  for (const json::Value& item : *v->as_array()) {
    auto m = members(item, kKeys);
    if (!m) return std::unexpected(Bad{});
    Chunk c;
    if (!read_u32((*m)[0], c.f) || !read_u64((*m)[1], c.o) || !read_u64((*m)[2], c.n)) {
      return std::unexpected(Bad{});
    }
    out.push_back(c);
  }
  return {};
}

// Only the members belonging to the kind in "k" are read; an "of" beside "chunks" is ignored. An
// unknown kind is refused. Whether `of` or `base` names an existing entry is not decided here.
Shape read_source(const json::Value& v, Source& out) {
  static constexpr std::array<std::string_view, 4> kKeys{"k", "c", "of", "base"};
  auto m = members(v, kKeys);
  if (!m) return std::unexpected(Bad{});
  std::string k;
  if (!read_string((*m)[0], k)) return std::unexpected(Bad{});
  if (k == "empty") {
    out = Empty{};
  } else if (k == "chunks") {
    Chunks c;
    if (!read_chunks((*m)[1], c.c)) return std::unexpected(Bad{});
    out = std::move(c);
  } else if (k == "same") {
    Same s;
    if (!read_u64((*m)[2], s.of)) return std::unexpected(Bad{});
    out = s;
  } else if (k == "delta") {
    Delta d;
    if (!read_u64((*m)[3], d.base) || !read_chunks((*m)[1], d.c)) return std::unexpected(Bad{});
    out = std::move(d);
  } else {
    return std::unexpected(Bad{});
  }
  return {};
}

// "p", "s" and "m" are required. The indexes into `f` follow the order of kKeys, so a key inserted
// in the middle shifts them all.
Shape read_entry(const json::Value& v, Entry& out) {
  static constexpr std::array<std::string_view, 7> kKeys{"p", "dir", "s", "m", "h", "rev", "src"};
  auto m = members(v, kKeys);
  if (!m) return std::unexpected(Bad{});
  const auto& f = *m;
  if (!read_string(f[0], out.p) || !read_u64(f[2], out.s) || !read_i64(f[3], out.m)) {
    return std::unexpected(Bad{});
  }
  if (f[1] != nullptr) {
    if (f[1]->as_bool() == nullptr) return std::unexpected(Bad{});
    out.dir = *f[1]->as_bool();
  }
  if (f[4] != nullptr && !read_string(f[4], out.h)) return std::unexpected(Bad{});
  // An explicit null counts the same as no "rev" at all; for the other members null is a wrong
  // type.
  if (f[5] != nullptr && !f[5]->is_null()) {
    std::int64_t rev = 0;
    if (!read_i64(f[5], rev)) return std::unexpected(Bad{});
    out.rev = rev;
  }
  if (f[6] != nullptr) return read_source(*f[6], out.src);
  return {};
}

}  // namespace

namespace {

// Walks the text of an index through a window: structural bytes one at a
// time, every value but the entries and the records whole, with the JSON
// reader. The window grows (doubling what is asked for) only while one
// value does not fit in it, up to detail::kMaxValueText.
class IndexScan {
 public:
  // Only a reference to the callback is kept, so it must outlive the scan.
  explicit IndexScan(const detail::IndexText& more) : more_(more) {}

  // A fault of the source, kept apart from faults of shape.
  std::optional<Error> failure;

  // The next byte after blanks, without taking it; none at the end.
  std::expected<std::optional<char>, Bad> peek() {
    for (;;) {
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
        ++pos_;
      }
      // An empty optional means a proper end of text, whereas Bad means that no more text could be
      // had. Callers have to test both before using the character.
      if (ended_) return std::optional<char>();
      if (!grow()) return std::unexpected(Bad{});
    }
  }

  Shape expect(char c) {
    auto next = peek();
    // At the end of the text the optional is empty and so differs from `c`, which makes a missing
    // byte fail here too.
    if (!next || *next != c) return std::unexpected(Bad{});
    ++pos_;
    return {};
  }

  // One whole JSON value at `depth` levels below the top.
  Shape value(std::size_t depth, json::Value& out) {
    for (;;) {
      std::size_t end = 0;
      // Taken anew on each pass, since grow() changes text_ and moves pos_, leaving an older view
      // dangling.
      const std::string_view window = std::string_view(text_).substr(pos_);
      // The levels already entered by the scan count against the limit: a value at depth 2 may use
      // 126 of the 128.
      auto v = json::parse_prefix(window, json::ParseOptions{kIndexDepth - depth, nullptr}, end);
      // A value that reaches the end of the window may go on beyond it (a
      // number cut in two); it is read again once the window has grown.
      if (v && (end < window.size() || ended_)) {
        out = std::move(*v);
        pos_ += end;
        return {};
      }
      // Before the end, a failed parse may only mean that the value is cut off, so the window
      // grows and the value is parsed again. Malformed text is therefore reported only once the
      // text ends or the window is full.
      if (!v && ended_) return std::unexpected(Bad{});
      if (!grow()) return std::unexpected(Bad{});
    }
  }

 private:
  bool grow() {
    if (ended_) return false;
    const std::size_t held = text_.size() - pos_;
    // Counts only bytes not yet taken, so the limit applies to a single value and not to the whole
    // index.
    if (held >= detail::kMaxValueText) return false;
    // What was taken goes, so that the window holds one value at most.
    if (pos_ > 0) {
      text_.erase(0, pos_);
      pos_ = 0;
    }
    // Asks for as much as is held, but at least 256 KiB and never beyond the limit. Holding 512
    // KiB asks for another 512 KiB, so a long value is parsed again only a few times instead of
    // once per step.
    const std::size_t want = std::min(std::max(held, kStep), detail::kMaxValueText - held);
    auto more = more_(text_, want);
    if (!more) {
      // Kept here because the caller sees only a false; read_index looks at it so that a read
      // failure is not reported as a damaged index.
      failure = more.error();
      return false;
    }
    if (!*more) ended_ = true;
    return true;
  }

  static constexpr std::size_t kStep = std::size_t{256} << 10;
  const detail::IndexText& more_;
  std::string text_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// The members of the top-level object: the entries and the records are
// taken one element at a time, everything else whole.
Shape scan_index(IndexScan& scan, const detail::IndexEntry& on_entry, std::uint64_t max_records,
                 Index& index, std::optional<Error>& entry_failure) {
  static constexpr std::array<std::string_view, 7> kKeys{"v",        "kind",    "created_ns", "app",
                                                         "settings", "records", "entries"};
  std::array<bool, kKeys.size()> seen{};
  if (!scan.expect('{')) return std::unexpected(Bad{});
  auto next = scan.peek();
  if (!next) return std::unexpected(Bad{});
  if (*next == '}') return std::unexpected(Bad{});  // "v" and the others are required
  for (;;) {
    json::Value key;
    if (!scan.value(1, key) || key.as_string() == nullptr || !scan.expect(':')) {
      return std::unexpected(Bad{});
    }
    std::size_t k = 0;
    while (k < kKeys.size() && kKeys[k] != *key.as_string()) ++k;
    // An unknown key leaves k at 7. Its value is still read whole, to move past it, and is dropped
    // by the default case below; it may also be repeated, unlike a known key.
    if (k < kKeys.size()) {
      if (seen[k]) return std::unexpected(Bad{});
      seen[k] = true;
    }
    if (k == 5 || k == 6) {
      if (!scan.expect('[')) return std::unexpected(Bad{});
      auto first = scan.peek();
      if (!first) return std::unexpected(Bad{});
      if (*first == ']') {
        (void)scan.expect(']');
      } else {
        for (;;) {
          json::Value item;
          if (!scan.value(2, item)) return std::unexpected(Bad{});
          if (k == 5) {
            std::uint64_t offset = 0;
            // Tested before the push, so with a limit of 2 the third offset fails and the list
            // never exceeds the limit.
            if (!read_u64(&item, offset) || index.records.size() >= max_records) {
              return std::unexpected(Bad{});
            }
            index.records.push_back(offset);
          } else {
            Entry e;
            if (!read_entry(item, e)) return std::unexpected(Bad{});
            // Frees the parsed tree before the callback runs, so that the two do not hold memory
            // at the same time.
            item = json::Value();
            if (auto r = on_entry(std::move(e)); !r) {
              // Stored apart from Bad so that read_index can return the callback's own error.
              entry_failure = r.error();
              return std::unexpected(Bad{});
            }
          }
          auto sep = scan.peek();
          if (!sep || !*sep || (**sep != ',' && **sep != ']')) return std::unexpected(Bad{});
          (void)scan.expect(**sep);
          // After a comma the loop demands another value, so a trailing comma as in [1,] is
          // refused.
          if (**sep == ']') break;
        }
      }
    } else {
      json::Value v;
      if (!scan.value(1, v)) return std::unexpected(Bad{});
      bool ok = true;
      switch (k) {
        case 0:
          ok = read_u32(&v, index.v);
          break;
        case 1:
          ok = read_string(&v, index.kind);
          break;
        case 2:
          ok = read_i64(&v, index.created_ns);
          break;
        case 3:
          ok = read_string(&v, index.app);
          break;
        case 4:
          index.settings = std::move(v);
          break;
        default:
          break;
      }
      if (!ok) return std::unexpected(Bad{});
    }
    auto sep = scan.peek();
    if (!sep || !*sep || (**sep != ',' && **sep != '}')) return std::unexpected(Bad{});
    (void)scan.expect(**sep);
    if (**sep == '}') break;
  }
  // Nothing but blanks after the object.
  auto rest = scan.peek();
  if (!rest || *rest) return std::unexpected(Bad{});
  // Every known key but 4, "settings", must have appeared; without it index.settings keeps its
  // default.
  for (std::size_t k : {0, 1, 2, 3, 5, 6}) {
    if (!seen[k]) return std::unexpected(Bad{});
  }
  return {};
}

}  // namespace

namespace detail {

// The returned Index has no entries in it: each went to the callback as it was read. The callback
// may have taken many entries before a later fault makes the whole read fail, so its results count
// only on success.
Result<Index> read_index(const IndexText& more, const IndexEntry& entry,
                         std::uint64_t max_records) {
  IndexScan scan(more);
  Index index;
  std::optional<Error> entry_failure;
  if (auto r = scan_index(scan, entry, max_records, index, entry_failure); !r) {
    // The specific causes come first, since both also surface as Bad and would otherwise be
    // reported as damage.
    if (entry_failure) return std::unexpected(*entry_failure);
    if (scan.failure) return std::unexpected(*scan.failure);
    return std::unexpected(Error::damaged(reason::kIndex));
  }
  return index;
}

}  // namespace detail

Result<Index> parse_index(std::string_view text) {
  bool given = false;
  // Hands over the whole text on the first call, ignoring the size asked for, and reports the end
  // on the second. True means that text was added, false that there is no more.
  const detail::IndexText whole = [&](std::string& out, std::size_t) -> Result<bool> {
    if (given) return false;
    out.append(text);
    given = true;
    return true;
  };
  std::vector<Entry> entries;
  auto index = detail::read_index(
      whole,
      [&](Entry&& e) -> Result<void> {
        entries.push_back(std::move(e));
        return {};
      },
      std::numeric_limits<std::uint64_t>::max());
  if (!index) return index;
  // Needed because read_index leaves this list empty; the entries keep the order of the text,
  // which `of` and `base` count by.
  index->entries = std::move(entries);
  return index;
}

}  // namespace kestrin_pack
