#pragma once
// The JSON layer every library uses: a strict reader of one whole buffer into
// a kept tree, a compact writer and a pretty writer. Records and tagged unions
// are read from and written to that tree by the record codec in json_record.h.
//
// The tree keeps what the texts of the system depend on:
//   - object members in document order, repeated keys included;
//   - three number classes: U64 (a non-negative integer up to 2^64-1), I64 (a
//     negative integer down to -2^63) and F64 (a number with a fraction or an
//     exponent, -0, or an integer outside both ranges);
//   - strings with their escapes resolved, always valid UTF-8.
//
// Strings in the tree are wiped when the tree releases them: a password read
// from a request never sits in a buffer that goes back to the heap unwiped.
//
// Errors found while the text is scanned carry a position (line from 1,
// column in bytes from 1: the last byte the reader took); errors found later
// while records are read from the tree carry none.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrin::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() noexcept;
  Value(std::nullptr_t) noexcept;  // NOLINT: implicit on purpose
  Value(bool b);                   // NOLINT
  Value(double d);                 // NOLINT
  Value(std::string s);            // NOLINT
  Value(std::string_view s);       // NOLINT
  Value(const char* s);            // NOLINT
  Value(json::Array a);            // NOLINT
  Value(json::Object o);           // NOLINT
  // Integers keep the reader's classes: a non-negative value is always U64.
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i);  // NOLINT

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Type type() const;
  bool is_null() const { return type() == Type::Null; }

  const bool* as_bool() const;
  const std::uint64_t* as_u64() const;
  const std::int64_t* as_i64() const;
  const double* as_f64() const;
  const std::string* as_string() const;
  const json::Array* as_array() const;
  const json::Object* as_object() const;
  std::string* as_string();
  json::Array* as_array();
  json::Object* as_object();

  // The first member with this key, when the value is an object.
  const Value* find(std::string_view key) const;

  // Structural equality; objects compare member by member in order.
  bool operator==(const Value& other) const;

 private:
  // Overwrites the bytes of a held string before its buffer can be reused or
  // released.
  void scrub() noexcept;

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, json::Array,
               json::Object>
      v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// Defined here, where Member is complete.
inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(json::Array a) : v_(std::move(a)) {}
inline Value::Value(json::Object o) : v_(std::move(o)) {}
template <std::integral I>
requires(!std::same_as<I, bool>) Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      v_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  v_ = static_cast<std::uint64_t>(i);
}
inline Value::Type Value::type() const { return static_cast<Type>(v_.index()); }
inline const bool* Value::as_bool() const { return std::get_if<bool>(&v_); }
inline const std::uint64_t* Value::as_u64() const { return std::get_if<std::uint64_t>(&v_); }
inline const std::int64_t* Value::as_i64() const { return std::get_if<std::int64_t>(&v_); }
inline const double* Value::as_f64() const { return std::get_if<double>(&v_); }
inline const std::string* Value::as_string() const { return std::get_if<std::string>(&v_); }
inline const Array* Value::as_array() const { return std::get_if<Array>(&v_); }
inline const Object* Value::as_object() const { return std::get_if<Object>(&v_); }
inline std::string* Value::as_string() { return std::get_if<std::string>(&v_); }
inline Array* Value::as_array() { return std::get_if<Array>(&v_); }
inline Object* Value::as_object() { return std::get_if<Object>(&v_); }

// Line and column of a fault in the text.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// The one error type of the JSON layer.
class Error {
 public:
  enum Kind : std::uint8_t {
    Syntax,          // malformed text (end of input, bad token, bad string or number)
    RecursionLimit,  // "recursion limit exceeded"
    Trailing,        // "trailing characters"
    Refused,         // a key filter stopped the scan
    Data,            // the value does not fit what was asked of it
  };

  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Error(Kind kind, std::string text, Position at)
      : kind_(kind), text_(std::move(text)), position_(at) {}

  Kind kind() const { return kind_; }
  // The text without the position.
  const std::string& text() const { return text_; }
  const std::optional<Position>& position() const { return position_; }
  // The one line a person sees: the text, then " at line {} column {}" when
  // the error was found in the text.
  std::string message() const;

  // The same error placed at a position in the text.
  Error at(Position p) && {
    position_ = p;
    return std::move(*this);
  }

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string text_;
  std::optional<Position> position_;
};

template <class T>
using Result = std::expected<T, Error>;

// Sees every object key before its value is read. `pointer` is the member's
// JSON Pointer (RFC 6901) from the top-level value. Returning false ends the
// scan with an error of kind Refused.
class KeyFilter {
 public:
  virtual ~KeyFilter() = default;
  virtual bool accept(std::string_view pointer, std::string_view key) = 0;
};

struct ParseOptions {
  // Deepest nesting of arrays and objects that is read; the outermost array
  // or object is level 1. Each reader states its own limit.
  std::size_t max_depth = 0;
  KeyFilter* key_filter = nullptr;
};

// Reads exactly one JSON value followed by nothing but blanks, tabs, line
// feeds and carriage returns.
Result<Value> parse(std::string_view text, std::size_t max_depth);
Result<Value> parse(std::string_view text, const ParseOptions& options);

// Reads one JSON value from the start of `text` (after blanks) and reports in
// `end` where it stopped; the caller checks what follows with check_end.
Result<Value> parse_prefix(std::string_view text, const ParseOptions& options, std::size_t& end);
// Succeeds when only blanks follow `end`, else fails with "trailing characters".
Result<void> check_end(std::string_view text, std::size_t end);

// The position of the reader after it took `consumed` bytes of `text`.
Position position_at(std::string_view text, std::size_t consumed);

// ---- Reading texts of records and tagged unions -----------------------------------

// The texts of data errors (kind Data, no position).
Error data_error(std::string text);
// "invalid type: {describe(v)}, expected {expected}"
Error invalid_type(const Value& v, std::string_view expected);
// "invalid value: {describe(v)}, expected {expected}"
Error invalid_value(const Value& v, std::string_view expected);
// "invalid length {n}, expected {expected}"
Error invalid_length(std::size_t n, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "unknown variant `{found}`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
Error unknown_variant(std::string_view found, std::span<const std::string_view> names);
// "{expecting} with {n} elements" ("... with 1 element").
std::string arity_text(std::string_view expecting, std::size_t n);
// "{n} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);

// How a tagged union names its variants.
struct TagSpec {
  std::string_view key;                     // the tag member: "op", "kind", "status", "t"
  std::span<const std::string_view> names;  // variant tags in index order
  std::string_view expecting;               // "internally tagged enum HostRequest"
  bool accept_index = false;                // a non-negative integer may name the variant
};

// Reads a variant identifier: a tag text, or (when allowed) a variant index.
Result<std::size_t> read_tag(const Value& v, const TagSpec& spec);

// The result of scanning a tagged text: the variant, and every other member
// (object shape) or every element after the tag (array shape), unread.
struct TagScan {
  std::size_t index = 0;
  bool array_shape = false;
  Value rest;           // an Object or an Array
  std::size_t end = 0;  // where the value ended in the text
};

// Scans one tagged object or array from the start of `text`. Every error,
// the tag's own included, carries its position. Nothing after the value is
// looked at: check it with check_end once the variant has been read.
Result<TagScan> scan_tagged(std::string_view text, const TagSpec& spec, std::size_t max_depth);

// Copies a value, turning each object's repeated keys into one member that
// keeps the place of the first occurrence and the value of the last.
Value merge_repeated_keys(const Value& v);

// ---- Writing -------------------------------------------------------------------

namespace detail {
inline constexpr char kHexDigits[] = "0123456789abcdef";
// Table of the bytes that need an escape inside a JSON string.
inline constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }
}  // namespace detail

// Appends a JSON string: only the quotation mark, the backslash and the
// control characters are escaped (\b \t \n \f \r, others as lower-case
// \u00xx); "/", U+007F and all non-ASCII bytes are written as they are.
template <class Buf>
void write_string(Buf& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!detail::needs_escape(c)) continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append(std::string_view("\\\""));
        break;
      case '\\':
        out.append(std::string_view("\\\\"));
        break;
      case '\b':
        out.append(std::string_view("\\b"));
        break;
      case '\t':
        out.append(std::string_view("\\t"));
        break;
      case '\n':
        out.append(std::string_view("\\n"));
        break;
      case '\f':
        out.append(std::string_view("\\f"));
        break;
      case '\r':
        out.append(std::string_view("\\r"));
        break;
      default: {
        const char esc[6] = {
            '\\', 'u', '0', '0', detail::kHexDigits[c >> 4], detail::kHexDigits[c & 15]};
        out.append(std::string_view(esc, 6));
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// Decimal integers and the shortest text of a double that reads back as the
// same value (always with a decimal point or an exponent; "null" when the
// value is not finite, which JSON cannot hold).
std::string_view format_u64(std::uint64_t v, char (&buf)[24]);
std::string_view format_i64(std::int64_t v, char (&buf)[24]);
std::string_view format_f64(double v, char (&buf)[32]);

template <class Buf>
void write_u64(Buf& out, std::uint64_t v) {
  char buf[24];
  out.append(format_u64(v, buf));
}
template <class Buf>
void write_i64(Buf& out, std::int64_t v) {
  char buf[24];
  out.append(format_i64(v, buf));
}
template <class Buf>
void write_f64(Buf& out, double v) {
  char buf[32];
  out.append(format_f64(v, buf));
}

// Appends the compact text of a value: no blank or line break outside texts,
// object members in the order they are held.
void write(std::string& out, const Value& v);
std::string to_string(const Value& v);

// Appends the pretty text of a value rendered at `depth`: two spaces of
// indent per level, every element and member on a line of its own, ": "
// after keys, "[]" and "{}" for empty containers. No final line feed.
void write_pretty(std::string& out, const Value& v, std::size_t depth = 0);

// How a value is named in "invalid type" and "invalid value" texts:
// null, boolean `true`, integer `5`, floating point `2.0`, string "x",
// sequence, map.
std::string describe(const Value& v);

// The texts of an enum written as a bare string, given by an ADL function
// `json_enum(E)` beside the enum (see json_record.h).
template <std::size_t N>
struct EnumNames {
  std::string_view expecting;  // "enum IndexLocation"
  std::array<std::string_view, N> names;
};

}  // namespace kestrin::json
