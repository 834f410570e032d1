/*
 * Reads target profiles from JSON, checks them and answers questions about their settings. The
 * readers let the JSON layer fill the records from their field tables and then check the form of
 * the id themselves. When a list is refused, list_fault goes over the text again, target by target
 * and then key by key, to name the place of the fault. Field look-ups fall back to the kinds
 * table, so their answers depend on the profile's kind as well as on its fields.
 */
#include "remote/store/profile.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "remote/store/kinds.h"

namespace kestrin_remote::profile {

namespace {

// Decodes one code point of UTF-8 forwards from `i`; a malformed byte is
// taken as itself (never white space).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must ensure that i is inside the text. Every path moves i on by at least one byte,
  // which is what ends the loop in blank.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  char32_t c = b0;
  if (b0 >= 0xF0 && b0 < 0xF8) {
    n = 4;
    c = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    n = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    n = 2;
    c = b0 & 0x1F;
  }
  // ASCII needs no decoding, and a sequence cut short by the end of the text must not be read past
  // it.
  if (b0 < 0x80 || i + n > s.size()) {
    ++i;
    return b0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    // Each continuation byte adds six bits: E2 80 83 starts as 0x2, becomes 0x80 and then 0x2003,
    // a white space character.
    c = (c << 6) | (b & 0x3F);
  }
  i += n;
  return c;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Whether the text holds nothing but white space.
bool blank(std::string_view s) {
  // No increment here, since next_code_point moves i. An empty text counts as blank.
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(next_code_point(s, i))) return false;
  }
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

json::Result<void> check_id(const Profile& p) {
  if (valid_id(p.id)) return {};
  return std::unexpected(
      json::invalid_value(json::Value(p.id), "a target id of 16 lower-case hexadecimal digits"));
}

// The fault of one key of a record read on its own: the reader's text, or
// none when the key reads. `T` has only defaulted fields.
template <class T>
std::optional<std::string> member_fault(const json::Member& m) {
  // The key is put alone into an object and read into a fresh record, so a failure can come from
  // no other key.
  T out{};
  const json::Value alone(json::Object{m});
  if (auto r = json::read_value(alone, out); !r) return r.error().message();
  return std::nullopt;
}

// The key of one target that does not read, and why; none when each key
// reads on its own.
std::optional<std::string> key_fault(const json::Object& target) {
  // Placeholders that read, for the keys every target must have, so that a
  // key tried with them fails for its own value only.
  const json::Member required[] = {{"id", json::Value("0000000000000000")},
                                   {"name", json::Value("")},
                                   {"kind", json::Value("")}};
  std::vector<std::string_view> seen;
  for (const json::Member& m : target) {
    // Duplicates are looked for first, because keys tried one at a time would never show them.
    if (std::find(seen.begin(), seen.end(), m.key) != seen.end()) {
      return "key " + m.key + ": " + json::duplicate_field(m.key).message();
    }
    seen.push_back(m.key);
    // A key of the schedule, the retention rule or the fields is named
    // within it.
    const json::Object* inner = m.value.as_object();
    if (inner != nullptr && (m.key == "schedule" || m.key == "retention")) {
      for (const json::Member& i : *inner) {
        auto fault = m.key == "schedule" ? member_fault<Schedule>(i) : member_fault<Retention>(i);
        if (fault) return "key " + m.key + "." + i.key + ": " + *fault;
      }
    }
    if (inner != nullptr && m.key == "fields") {
      for (const json::Member& i : *inner) {
        std::map<std::string, std::string> field;
        if (auto r = json::read_value(json::Value(json::Object{i}), field); !r) {
          return "key fields." + i.key + ": " + r.error().message();
        }
      }
    }
    json::Object alone;
    for (const json::Member& r : required) {
      // The placeholder of the key under test is left out, or the object would hold that key twice
      // and fail as a duplicate. For "kind" the object holds the "id" and "name" placeholders and
      // the real "kind".
      if (r.key != m.key) alone.push_back(r);
    }
    alone.push_back(m);
    Profile out;
    if (auto r = json::read_value(json::Value(std::move(alone)), out); !r) {
      return "key " + m.key + ": " + r.error().message();
    }
    // The reader takes any string as an id, so its form needs this separate check.
    if (m.key == "id") {
      if (auto ok = check_id(out); !ok) return "key id: " + ok.error().message();
    }
  }
  // A missing required key also ends here, as the placeholders stand in for it; the caller then
  // uses the error of the whole record.
  return std::nullopt;
}

}  // namespace

std::string_view off() { return "off"; }
std::string_view incremental() { return "incremental"; }

bool Schedule::valid() const {
  const bool period = every == "off" || every == "hourly" || every == "daily" || every == "weekly";
  // Both numbers are unsigned, so only upper bounds are tested: 1439 is 23:59, the last minute of
  // the day.
  return period && at < 1440 && weekday <= 6 && (kind == "full" || kind == "incremental");
}

std::optional<std::string> Profile::value(std::string_view name) const {
  if (auto it = fields.find(std::string(name)); it != fields.end() && !blank(it->second)) {
    return it->second;
  }
  if (auto k = kinds::kind(kind)) {
    // A field the kind does not list, or one without a default, falls through to none.
    if (const auto* spec = k->field(name); spec != nullptr && spec->default_value) {
      return std::string(*spec->default_value);
    }
  }
  return std::nullopt;
}

std::chrono::seconds Profile::timeout() const {
  constexpr std::chrono::seconds kDefault{10};
  const auto text = value("timeout");
  if (!text) return kDefault;
  std::string_view digits = *text;
  // std::from_chars takes no leading plus sign. "+30" becomes 30, while "+" alone leaves nothing
  // and gives the default.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefault;
  // The text arrives untrimmed, so " 30" fails at its space and gives 10 s, as "-5" does at its
  // sign.
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits also gives the default, not the upper limit. Smaller ones are
  // clamped: "0" becomes 1 and "301" becomes 300.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return kDefault;
  if (n == 0) n = 1;
  if (n > 300) n = 300;
  return std::chrono::seconds(static_cast<std::int64_t>(n));
}

std::vector<std::string> Profile::secret_keys() const {
  std::vector<std::string> out;
  if (auto k = kinds::kind(kind)) {
    for (const auto& spec : k->fields) {
      if (spec.type == "secret") out.emplace_back(spec.name);
    }
  }
  return out;
}

std::string Profile::to_json() const { return json::to_json(*this); }

bool valid_id(std::string_view id) {
  // With the length and alphabet fixed, an accepted id can hold no slash or dot and stays a single
  // path component.
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string new_id() {
  std::array<std::uint8_t, 8> bytes{};
  // Fewer bytes than asked for count as a failure too, and the clock then replaces all eight.
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::uint64_t v = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
    // Lowest byte first: a value of 0x0102 would give the id "0201000000000000".
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(v & 0xFF);
      v >>= 8;
    }
  }
  std::string out;
  out.reserve(16);
  for (std::uint8_t b : bytes) {
    // High half first and always two digits per byte, so 0x0a gives "0a" and eight bytes give the
    // 16 digits valid_id asks for.
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

json::Result<Profile> read_profile(std::string_view text) {
  auto p = json::read<Profile>(text, kMaxDepth);
  if (!p) return p;
  if (auto ok = check_id(*p); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<std::vector<Profile>> read_profiles(std::string_view text) {
  auto list = json::read<std::vector<Profile>>(text, kMaxDepth);
  if (!list) return list;
  for (const auto& p : *list) {
    // One bad id refuses the whole list; no partial list is returned.
    if (auto ok = check_id(p); !ok) return std::unexpected(std::move(ok.error()));
  }
  return list;
}

std::string list_fault(std::string_view text) {
  auto tree = json::parse(text, kMaxDepth);
  if (!tree) return tree.error().message();
  const json::Array* targets = tree->as_array();
  if (targets == nullptr) {
    std::vector<Profile> out;
    // Read only to obtain the reader's own words for the wrong type.
    auto r = json::read_value(*tree, out);
    return r ? std::string("not a list") : r.error().message();
  }
  for (std::size_t i = 0; i < targets->size(); ++i) {
    const json::Value& target = (*targets)[i];
    Profile out;
    // The same two tests as in read_profiles, for one element. Only the first target that fails is
    // reported.
    auto whole = json::read_value(target, out);
    if (whole) whole = check_id(out);
    if (whole) continue;
    std::string where = "target " + std::to_string(i + 1);
    // The id is shown as written, even when its form is the fault: a second target with id "abc"
    // gives "target 2 (abc)".
    if (const json::Value* id = target.find("id"); id != nullptr && id->as_string() != nullptr) {
      where += " (" + *id->as_string() + ")";
    }
    const json::Object* members = target.as_object();
    if (members != nullptr) {
      if (auto fault = key_fault(*members)) return where + ", " + *fault;
    }
    // Reached when the target is no object or when no single key is at fault, for example when
    // "name" is missing.
    return where + ": " + whole.error().message();
  }
  // Reached when every target reads, and for an empty list.
  return "no fault found";
}

std::string write_profiles(const std::vector<Profile>& profiles) {
  return json::to_json(profiles);
}

}  // namespace kestrin_remote::profile
