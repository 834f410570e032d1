/*
 * Reads JSON text into a Value tree, writes trees back as text and words the errors of both syntax
 * and typed reading. A Parser walks the text once from front to back and stops at the first fault;
 * parse then checks that only blanks follow the value. scan_tagged is a second way in, which takes
 * the tag out of an object or array and leaves the rest as a tree. String values and the buffer
 * that resolves escapes are wiped on release, since they may hold secrets. Integers and
 * floating-point numbers stay distinct on reading and writing.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/secret.h"
#include "base/utf8.h"

namespace kestrin::json {

// ---- Value -----------------------------------------------------------------------

Value::Value(const Value& other) : v_(other.v_) {}

// Moving a short string copies its characters and can leave them behind in the source's inline
// buffer, so the source is scrubbed as well.
Value::Value(Value&& other) noexcept : v_(std::move(other.v_)) { other.scrub(); }

// The copy is complete before anything here changes, so a failed allocation leaves the old value
// intact, and `other` may be an element inside this very tree.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old text must be wiped before the assignment, which would free or reuse its memory with
    // the characters still in it.
    scrub();
    v_ = std::move(other.v_);
    other.scrub();
  }
  return *this;
}

Value::~Value() { scrub(); }

// Only a string held directly is handled. Arrays and objects need nothing here, because each Value
// inside them runs its own destructor.
void Value::scrub() noexcept {
  if (auto* s = std::get_if<std::string>(&v_)) {
    // capacity() covers the inline buffer as well as a heap block.
    base::wipe(s->data(), s->capacity());
    s->clear();
  }
}

// A linear search that returns the first member with the key, also when the key is repeated;
// merge_repeated_keys in contrast keeps the last value. A value that is not an object gives null,
// just as a missing key does. The pointer leads into this tree and lasts only as long as the
// member stays in place.
const Value* Value::find(std::string_view key) const {
  if (const auto* o = as_object()) {
    for (const auto& m : *o) {
      if (m.key == key) return &m.value;
    }
  }
  return nullptr;
}

// The kinds of number count: 1 held as an unsigned integer and 1.0 held as a double are different
// values.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// ---- Errors ----------------------------------------------------------------------

std::string Error::message() const {
  if (!position_) return text_;
  return text_ + " at line " + std::to_string(position_->line) + " column " +
         std::to_string(position_->column);
}

// The column is the number of bytes consumed on the current line, so a multi-byte character counts
// more than once. For "a\nbc" with 3 bytes consumed, the line start is 2 and the column 1, which
// names the "b". The text is rescanned from its start, a cost paid only when a position is asked
// for.
Position position_at(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = consumed - line_start;
  return p;
}

// ---- Numbers as text -------------------------------------------------------------

std::string_view format_u64(std::uint64_t v, char (&buf)[24]) {
  // The longest result, 18446744073709551615, has 20 digits, so the conversion cannot run out of
  // room. The view points into `buf` and is good only while the caller keeps it.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, static_cast<std::size_t>(r.ptr - buf)};
}

// The longest result, -9223372036854775808, takes 20 characters with its sign.
std::string_view format_i64(std::int64_t v, char (&buf)[24]) {
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, static_cast<std::size_t>(r.ptr - buf)};
}

std::string_view format_f64(double v, char (&buf)[32]) {
  // JSON has no infinity or NaN. The view returned here is of a literal and not of `buf`.
  if (!std::isfinite(v)) return "null";
  // Without a precision, to_chars gives the shortest text that reads back to the same double. Two
  // bytes are held back for the ".0" that may follow.
  auto r = std::to_chars(buf, buf + sizeof buf - 2, v);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // The shortest form of an integral double ("2", "-0") would read back as an
  // integer: keep it a floating-point number.
  if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) {
    // 2 becomes "2.0" and -0 becomes "-0.0", while 1e+300 already has its "e" and stays as it is.
    buf[n++] = '.';
    buf[n++] = '0';
  }
  return {buf, n};
}

// ---- Reader ----------------------------------------------------------------------

namespace {

// Exactly the four blanks JSON allows; isspace would also let vertical tab and form feed through.
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the UTF-8 sequence at p (1 to 4), or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Checks the bound before it reads, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. They fall
  // through to 0, as does a continuation byte with no lead byte before it.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Escapes a key as a JSON Pointer token, so that a slash inside a key cannot pass for a step
// between levels: the key "a/b~c" adds "/a~1b~0c".
void append_pointer_token(std::string& path, std::string_view key) {
  path.push_back('/');
  for (char c : key) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path.push_back(c);
    }
  }
}

// A recursive-descent reader for one text. The cursor p_ only moves forward: each parsing method
// starts at it and leaves it just past what it took, or, on failure, where the error is placed.
// After a failure the shared stacks and the path are not restored, so a parser is not to be used
// again.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

  ~Parser() {
    // The scratch buffer may have held a secret; its heap block is wiped by
    // its allocator, its inline buffer here.
    base::wipe(scratch_.data(), scratch_.capacity());
  }

  // Stops right after the value. What follows it is left for check_end, which is why offset() is
  // exposed.
  Result<Value> value_at_top() {
    skip_blanks();
    Value v;
    if (auto r = parse_value(v, 0); !r) return std::unexpected(std::move(r.error()));
    return v;
  }

  std::size_t offset() const { return static_cast<std::size_t>(p_ - text_.data()); }

  // Takes an object with the tag as a member anywhere, or an array with the tag as its first
  // element. With the key "t", {"t":"item","name":"x"} yields the index of "item" and the rest
  // {"name":"x"}; ["item","x"] yields the same index, the rest ["x"] and array_shape set.
  Result<TagScan> scan_tagged(const TagSpec& spec) {
    skip_blanks();
    if (p_ == end_) return syntax("EOF while parsing a value");
    TagScan out;
    std::size_t depth = 0;
    if (*p_ == '{') {
      ++p_;
      if (auto r = enter(depth); !r) return std::unexpected(std::move(r.error()));
      Object rest;
      std::optional<std::size_t> tag;
      auto on_key = [&](const std::string& key) -> Result<void> {
        // A second tag is refused as soon as its key is read, before its value is looked at. `tag`
        // is set by then because the first one was read in full.
        if (key == spec.key && tag) return here(duplicate_field(spec.key));
        return {};
      };
      auto on_value = [&](std::string&& key) -> Result<void> {
        if (key != spec.key) {
          // The member is added first and parsed in place. Nested values gather in values_ and
          // members_, not in `rest`, so the reference from back() stays valid during the call.
          rest.push_back(Member{std::move(key), Value()});
          return parse_value(rest.back().value, depth);
        }
        Value v;
        // The value is parsed whole before it is judged as a tag, so a syntax error inside it is
        // reported ahead of a wrong tag.
        if (auto r = parse_value(v, depth); !r) return r;
        auto idx = read_tag(v, spec);
        if (!idx) return here(std::move(idx.error()));
        tag = *idx;
        return {};
      };
      if (auto r = members(on_key, on_value); !r) return std::unexpected(std::move(r.error()));
      // The tag may come last, so its absence is known only once the closing brace has been taken.
      if (!tag) return here(missing_field(spec.key));
      out.index = *tag;
      out.rest = Value(std::move(rest));
    } else if (*p_ == '[') {
      ++p_;
      if (auto r = enter(depth); !r) return std::unexpected(std::move(r.error()));
      Array rest;
      bool tagged = false;
      auto r = elements([&](std::size_t i) -> Result<void> {
        if (i != 0) {
          rest.emplace_back();
          return parse_value(rest.back(), depth);
        }
        Value v;
        if (auto r = parse_value(v, depth); !r) return r;
        auto idx = read_tag(v, spec);
        if (!idx) return here(std::move(idx.error()));
        out.index = *idx;
        tagged = true;
        return {};
      });
      if (!r) return std::unexpected(std::move(r.error()));
      // Only an empty array gets here untagged, because element 0 either sets the tag or fails.
      if (!tagged) return here(missing_field(spec.key));
      out.array_shape = true;
      out.rest = Value(std::move(rest));
    } else {
      // Parsed first so that the error can describe what was found, and so that malformed text is
      // reported as a syntax error.
      Value v;
      if (auto r = parse_value(v, depth); !r) return std::unexpected(std::move(r.error()));
      return here(invalid_type(v, spec.expecting));
    }
    // Where the value ended. Text after it has not been looked at.
    out.end = offset();
    return out;
  }

 private:
  // A data error found during the scan, placed where the reader stands.
  std::unexpected<Error> here(Error e) const {
    return std::unexpected(std::move(e).at(position_at(text_, offset())));
  }

  Error fail(Error::Kind kind, std::string text) const {
    return Error(kind, std::move(text), position_at(text_, offset()));
  }
  std::unexpected<Error> syntax(std::string text) const {
    return std::unexpected(fail(Error::Syntax, std::move(text)));
  }
  // Takes the offending byte before reporting it, so the column names it.
  std::unexpected<Error> syntax_at_byte(std::string text) {
    if (p_ < end_) ++p_;
    return syntax(std::move(text));
  }

  void skip_blanks() {
    while (p_ < end_ && is_blank(*p_)) ++p_;
  }

  // Counts the array or object just opened. With a limit of 128, 128 nested brackets pass and the
  // next one fails, which bounds the recursion and with it the stack used. Callers pass their own
  // copy of `depth`, so the count drops back by itself when a level returns.
  Result<void> enter(std::size_t& depth) {
    ++depth;
    if (depth > options_.max_depth) {
      return std::unexpected(fail(Error::RecursionLimit, "recursion limit exceeded"));
    }
    return {};
  }

  // Parses the value at p_ (blanks already skipped). `depth` is the number of
  // arrays and objects around it.
  Result<void> parse_value(Value& out, std::size_t depth) {
    if (p_ == end_) return syntax("EOF while parsing a value");
    switch (*p_) {
      case '{':
        return parse_object(out, depth);
      case '[':
        return parse_array(out, depth);
      case '"': {
        ++p_;
        // Parsed straight into the tree so that no loose copy of the text is
        // left behind.
        out = Value(std::string());
        return parse_string(*out.as_string());
      }
      case 't':
        return parse_literal("true", Value(true), out);
      case 'f':
        return parse_literal("false", Value(false), out);
      case 'n':
        return parse_literal("null", Value(), out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return syntax_at_byte("expected value");
    }
  }

  Result<void> parse_literal(std::string_view word, Value v, Value& out) {
    // Goes byte by byte to tell a cut-off word from a wrong one: "tru" at the end of the text is
    // an EOF error, "trux" fails at the "x". In "truex" the word itself is accepted, and the "x"
    // fails in whatever reads on from there.
    for (char c : word) {
      if (p_ == end_) return syntax("EOF while parsing a value");
      if (*p_ != c) return syntax_at_byte("expected ident");
      ++p_;
    }
    out = std::move(v);
    return {};
  }

  // Reads the elements of an array whose "[" was just taken; `each(i)`
  // parses element i at the reader's place.
  template <class Each>
  Result<void> elements(Each&& each) {
    skip_blanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return {};
    }
    for (std::size_t i = 0;; ++i) {
      skip_blanks();
      // An empty array has already returned above, so a bracket at this point can only follow a
      // comma, as in "[1,]".
      if (p_ < end_ && *p_ == ']') return syntax_at_byte("trailing comma");
      // If the text ends here, the element's own parser reports it, as a missing value and not as
      // an unfinished list.
      if (auto r = each(i); !r) return r;
      skip_blanks();
      if (p_ == end_) return syntax("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return {};
      }
      return syntax_at_byte("expected `,` or `]`");
    }
  }

  // Reads the members of an object whose "{" was just taken: `on_key(key)`
  // runs as soon as a key is read, `on_value(key)` parses its value.
  template <class OnKey, class OnValue>
  Result<void> members(OnKey&& on_key, OnValue&& on_value) {
    skip_blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return {};
    }
    for (;;) {
      skip_blanks();
      if (p_ == end_) return syntax("EOF while parsing an object");
      if (*p_ != '"') {
        // As with arrays, the empty object has returned above, so this brace follows a comma.
        if (*p_ == '}') return syntax_at_byte("trailing comma");
        return syntax_at_byte("key must be a string");
      }
      ++p_;
      std::string key;
      if (auto r = parse_string(key); !r) return r;
      // Runs before the colon and the value are read, so a refused or duplicate key stops the
      // parse without its value being touched.
      if (auto r = on_key(key); !r) return r;
      skip_blanks();
      if (p_ == end_) return syntax("EOF while parsing an object");
      if (*p_ != ':') return syntax_at_byte("expected `:`");
      ++p_;
      skip_blanks();
      if (auto r = on_value(std::move(key)); !r) return r;
      skip_blanks();
      if (p_ == end_) return syntax("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return {};
      }
      return syntax_at_byte("expected `,` or `}`");
    }
  }

  Result<void> parse_array(Value& out, std::size_t depth) {
    ++p_;
    if (auto r = enter(depth); !r) return r;
    // Elements gather on a stack shared by all levels and move into an
    // array of the exact size once it is complete.
    const std::size_t base = values_.size();
    // The path length on entry. Each element cuts the path back to it before adding its own index,
    // so the tokens of siblings do not pile up.
    const std::size_t path_len = path_.size();
    auto r = elements([&](std::size_t i) -> Result<void> {
      // The path is kept only when a filter will see it; without one, no index is turned into
      // text. The second element of the member "a" has the path "/a/1".
      if (options_.key_filter != nullptr) {
        path_.resize(path_len);
        path_.push_back('/');
        path_ += std::to_string(i);
      }
      // Parsed into a local and pushed afterwards, because nested arrays push onto values_ too:
      // that could move a slot held by reference, and would break the order of the stack.
      Value v;
      if (auto r = parse_value(v, depth); !r) return r;
      values_.push_back(std::move(v));
      return {};
    });
    if (!r) return r;
    path_.resize(path_len);
    // In [1,[2,3]] the inner array starts at base 1, above the 1 already on the stack. It takes 2
    // and 3 into an array of its own, the stack shrinks back to one entry, and the outer level
    // then pushes the finished inner array.
    out = Value(Array(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                      std::make_move_iterator(values_.end())));
    values_.resize(base);
    return {};
  }

  Result<void> parse_object(Value& out, std::size_t depth) {
    ++p_;
    if (auto r = enter(depth); !r) return r;
    const std::size_t path_len = path_.size();
    // The filter gets the full pointer as well as the bare key, so it can judge a key by its
    // place. The Refused error stands just past the key's closing quote.
    auto on_key = [&](const std::string& key) -> Result<void> {
      if (options_.key_filter == nullptr) return {};
      path_.resize(path_len);
      append_pointer_token(path_, key);
      if (!options_.key_filter->accept(path_, key)) {
        return std::unexpected(fail(Error::Refused, "refused key"));
      }
      return {};
    };
    const std::size_t base = members_.size();
    auto on_value = [&](std::string&& key) -> Result<void> {
      // A local for the same reason as in parse_array: objects nested in the value push onto
      // members_ while it is parsed. Repeated keys are all kept, in the order of the text.
      Member m{std::move(key), Value()};
      if (auto r = parse_value(m.value, depth); !r) return r;
      members_.push_back(std::move(m));
      return {};
    };
    if (auto r = members(on_key, on_value); !r) return r;
    path_.resize(path_len);
    out =
        Value(Object(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                     std::make_move_iterator(members_.end())));
    members_.resize(base);
    return {};
  }

  // Takes exactly four hex digits, in either case, and shifts them in from the right: "00e9" goes
  // through 0, 0, 0xE and ends as 0xE9. The result is at most 0xFFFF and may be half of a
  // surrogate pair, which the caller sorts out.
  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return syntax("EOF while parsing a string");
      const char c = *p_;
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return syntax_at_byte("invalid escape");
      }
      ++p_;
      v = (v << 4) | d;
    }
    return v;
  }

  // Parses the rest of a string after its opening quote into `out`.
  Result<void> parse_string(std::string& out) {
    const char* start = p_;
    // Fast path: no escape in the string.
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // Copied in one step from the input, as every byte up to the quote has been checked and
        // stands for itself.
        out.assign(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return {};
      }
      // Leaves p_ on the backslash, where the slow path goes on.
      if (c == '\\') break;
      if (c < 0x20)
        return syntax_at_byte("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return syntax_at_byte("invalid unicode code point");
      p_ += n;
    }
    if (p_ == end_) return syntax("EOF while parsing a string");
    // Slow path: escapes are resolved into the wiped scratch buffer.
    scratch_.clear();
    // The part before the first backslash has already been checked and is taken over as it is.
    scratch_.append(start, static_cast<std::size_t>(p_ - start));
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        // Copying once the full length is known spares `out` from growing step by step, which
        // would leave partial copies in freed blocks. The buffer is wiped at once because the next
        // string with an escape reuses it; on a failure the destructor does the wiping.
        out.assign(scratch_.data(), scratch_.size());
        base::wipe(scratch_.data(), scratch_.size());
        scratch_.clear();
        return {};
      }
      if (c < 0x20)
        return syntax_at_byte("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++p_;
        // Leaves the loop, not a switch, and so ends in the EOF error below: the text stopped
        // right after a backslash.
        if (p_ == end_) break;
        const char e = *p_++;
        switch (e) {
          case '"':
            scratch_.push_back('"');
            break;
          case '\\':
            scratch_.push_back('\\');
            break;
          case '/':
            scratch_.push_back('/');
            break;
          case 'b':
            scratch_.push_back('\b');
            break;
          case 'f':
            scratch_.push_back('\f');
            break;
          case 'n':
            scratch_.push_back('\n');
            break;
          case 'r':
            scratch_.push_back('\r');
            break;
          case 't':
            scratch_.push_back('\t');
            break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return std::unexpected(std::move(hi.error()));
            std::uint32_t cp = *hi;
            // A trailing surrogate is consumed together with its leading one further down, so one
            // met here has no partner.
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return syntax("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (end_ - p_ < 2) {
                // Nothing left, or only a backslash, could still have been the start of the second
                // half, so the text counts as cut short. Any other single byte, such as the
                // closing quote, shows that the partner is missing.
                if (p_ == end_ || (p_ + 1 == end_ && *p_ == '\\')) {
                  p_ = end_;
                  return syntax("EOF while parsing a string");
                }
                return syntax("lone leading surrogate in hex escape");
              }
              if (p_[0] != '\\' || p_[1] != 'u')
                return syntax("lone leading surrogate in hex escape");
              p_ += 2;
              auto lo = hex4();
              if (!lo) return std::unexpected(std::move(lo.error()));
              if (*lo < 0xDC00 || *lo > 0xDFFF)
                return syntax("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            // By now cp is a whole code point and not a surrogate, so it has a valid UTF-8 form.
            base::append_utf8(scratch_, cp);
            break;
          }
          default:
            // The letter after the backslash has already been taken, so the column names it
            // without syntax_at_byte.
            return syntax("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        scratch_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return syntax_at_byte("invalid unicode code point");
      scratch_.append(p_, n);
      p_ += n;
    }
    return syntax("EOF while parsing a string");
  }

  // Checks the JSON grammar by hand and adds up the integer part on the way. Unsigned integers up
  // to 2^64 - 1 and negative ones down to -2^63 stay exact; what has a fraction or exponent, or
  // does not fit, is converted from its text as a double.
  Result<void> parse_number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return syntax("EOF while parsing a value");
    if (*p_ < '0' || *p_ > '9') return syntax_at_byte("invalid number");
    std::uint64_t mag = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" go on.
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return syntax_at_byte("invalid number");
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        // Tested before the multiplication, which would wrap unnoticed. With mag at
        // 1844674407370955161 a next digit of 5 still fits and a 6 does not. After an overflow mag
        // is worthless, but the loop runs on to find the end of the number.
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        mag = mag * 10 + d;
        ++p_;
      }
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return syntax("EOF while parsing a value");
      // JSON needs a digit on both sides of the point, so "1." and "1.e5" fail here.
      if (*p_ < '0' || *p_ > '9') return syntax_at_byte("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return syntax("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') return syntax_at_byte("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float && !overflow) {
      if (!negative) {
        out = Value(mag);
        return {};
      }
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        // Negates in unsigned arithmetic, where wrapping is defined: 5 becomes 2^64 - 5, which
        // converts to -5. A magnitude of exactly 2^63 gives the smallest int64, which could not be
        // had by negating a positive int64.
        out = Value(static_cast<std::int64_t>(0 - mag));
        return {};
      }
      // -0 and integers below -2^63 are floating-point numbers.
    }
    return parse_double(start, out);
  }

  Result<void> parse_double(const char* start, Value& out) {
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    // from_chars reports numbers too large and too small with the same code and leaves d
    // unchanged, so the text itself has to tell which it was.
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude_too_large(std::string_view(start, static_cast<std::size_t>(p_ - start)))) {
        return syntax("number out of range");
      }
      // The sign is kept: -1e-400 reads as -0.0.
      d = *start == '-' ? -0.0 : 0.0;  // too small: it reads as zero
    } else if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) {
      return syntax("number out of range");
    }
    out = Value(d);
    return {};
  }

  // Tells an overflow from an underflow: the decimal exponent of the leading
  // significant digit is positive only for the former.
  static bool magnitude_too_large(std::string_view t) {
    std::size_t i = t[0] == '-' ? 1 : 0;
    std::int64_t lead = 0;  // exponent of the first significant digit, before "e"
    bool found = false;
    std::int64_t int_digits = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++int_digits) {
      if (!found && t[i] != '0') {
        found = true;
        lead = -int_digits;
      }
    }
    // For "123e-400" the leading digit stands at 10^2, so the sum is 2 - 400 = -398, an underflow.
    // For "0.001e400" the fraction loop sets lead to -3, and -3 + 400 = 397 is an overflow.
    lead += int_digits - 1;  // position of that digit as a power of ten
    if (i < t.size() && t[i] == '.') {
      ++i;
      std::int64_t k = 1;
      for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++k) {
        if (!found && t[i] != '0') {
          found = true;
          lead = -k;
        }
      }
    }
    // With only zeros for digits the number is zero, whatever its exponent.
    if (!found) return false;
    std::int64_t exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      bool neg = false;
      if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
      for (; i < t.size(); ++i) {
        // Capped so that an exponent of many digits cannot overflow the counter. The cap is far
        // beyond the range of a double, about 10^308.
        exp = std::min<std::int64_t>(exp * 10 + (t[i] - '0'), 1'000'000'000);
      }
      if (neg) exp = -exp;
    }
    // The sign is enough, because the question comes up only for numbers already known to be out
    // of range, whose exponents lie far from zero on one side or the other.
    return lead + exp > 0;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  // A reference, so the options must outlive the parser.
  const ParseOptions& options_;
  base::SecretString::String scratch_;
  std::string path_;  // JSON Pointer of the current member, kept only for a key filter
  Array values_;      // elements of the arrays being read, innermost last
  Object members_;    // members of the objects being read, innermost last
};

}  // namespace

// Runs without a key filter. The text after the tagged value is not checked; the `end` in the
// result tells the caller where to go on.
Result<TagScan> scan_tagged(std::string_view text, const TagSpec& spec, std::size_t max_depth) {
  ParseOptions options;
  options.max_depth = max_depth;
  Parser parser(text, options);
  return parser.scan_tagged(spec);
}

Result<Value> parse_prefix(std::string_view text, const ParseOptions& options, std::size_t& end) {
  Parser parser(text, options);
  auto v = parser.value_at_top();
  // Set on failure too, to the place where the reader stopped.
  end = parser.offset();
  return v;
}

Result<void> check_end(std::string_view text, std::size_t end) {
  while (end < text.size() && is_blank(text[end])) ++end;
  if (end < text.size()) {
    // One past the offending byte, so that the column names that byte, as syntax_at_byte does.
    return std::unexpected(
        Error(Error::Trailing, "trailing characters", position_at(text, end + 1)));
  }
  return {};
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  std::size_t end = 0;
  auto v = parse_prefix(text, options, end);
  if (!v) return v;
  if (auto r = check_end(text, end); !r) return std::unexpected(std::move(r.error()));
  return v;
}

Result<Value> parse(std::string_view text, std::size_t max_depth) {
  ParseOptions options;
  options.max_depth = max_depth;
  return parse(text, options);
}

// ---- Data errors -----------------------------------------------------------------

Error data_error(std::string text) { return Error(Error::Data, std::move(text)); }

// For the integer 5 where a string was wanted: "invalid type: integer `5`, expected a string".
// Like the other data errors below it has no position yet; a caller that knows the place adds one
// with Error::at, as the tag scan does.
Error invalid_type(const Value& v, std::string_view expected) {
  return data_error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_value(const Value& v, std::string_view expected) {
  return data_error("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return data_error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) {
  return data_error("missing field `" + std::string(key) + "`");
}

Error duplicate_field(std::string_view key) {
  return data_error("duplicate field `" + std::string(key) + "`");
}

// The wording follows the number of names: one stands alone, two are joined by "or", and more
// become a list after "one of".
Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string t = "unknown variant `" + std::string(found) + "`, ";
  switch (names.size()) {
    case 0:
      t += "there are no variants";
      break;
    case 1:
      t += "expected `" + std::string(names[0]) + "`";
      break;
    case 2:
      t += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
      break;
    default:
      t += "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) t += ", ";
        t += "`" + std::string(names[i]) + "`";
      }
  }
  return data_error(std::move(t));
}

std::string arity_text(std::string_view expecting, std::size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// Returns the position of the tag in spec.names, matching strings byte for byte. Where
// accept_index is set, an unsigned integer below the number of names is taken as the position
// itself: with two names, 0 and 1 pass and 2 is an invalid value. A negative integer or a double
// such as 0.0 is an invalid type.
Result<std::size_t> read_tag(const Value& v, const TagSpec& spec) {
  if (const auto* s = v.as_string()) {
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      if (spec.names[i] == *s) return i;
    }
    return std::unexpected(unknown_variant(*s, spec.names));
  }
  if (const auto* u = v.as_u64(); u != nullptr && spec.accept_index) {
    if (*u < spec.names.size()) return static_cast<std::size_t>(*u);
    return std::unexpected(data_error("invalid value: integer `" + std::to_string(*u) +
                                      "`, expected variant index 0 <= i < " +
                                      std::to_string(spec.names.size())));
  }
  return std::unexpected(invalid_type(v, "variant identifier"));
}

// Returns a copy in which each key occurs once per object, at every depth. A key keeps the place
// of its first occurrence and the value of its last: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
Value merge_repeated_keys(const Value& v) {
  if (const auto* a = v.as_array()) {
    Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(merge_repeated_keys(e));
    return Value(std::move(out));
  }
  if (const auto* o = v.as_object()) {
    Object out;
    out.reserve(o->size());
    // Place of each key in `out`; a map only for objects large enough to need it.
    std::unordered_map<std::string_view, std::size_t> place;
    // Up to 16 members are searched one by one, which needs no hashing or allocation. Beyond that,
    // the map keeps the work from growing with the square of the size.
    const bool use_map = o->size() > 16;
    for (const auto& m : *o) {
      std::size_t at = out.size();
      if (use_map) {
        // The map's keys are views into `v`, which stays unchanged throughout. A new key is given
        // the index out.size(), which the test below takes as the sign to append; a known key
        // gives back its earlier index.
        auto [it, fresh] = place.try_emplace(m.key, out.size());
        at = it->second;
      } else {
        for (std::size_t i = 0; i < out.size(); ++i) {
          if (out[i].key == m.key) {
            at = i;
            break;
          }
        }
      }
      if (at < out.size()) {
        out[at].value = merge_repeated_keys(m.value);
      } else {
        out.push_back(Member{m.key, merge_repeated_keys(m.value)});
      }
    }
    return Value(std::move(out));
  }
  return v;
}

// ---- Writers ---------------------------------------------------------------------

void write(std::string& out, const Value& v) {
  // Appends the compact form, with no blanks between tokens and members in their stored order,
  // repeated keys included. type() picks the case, so the matching as_ pointer is not null there.
  switch (v.type()) {
    case Value::Type::Null:
      out += "null";
      return;
    case Value::Type::Bool:
      out += *v.as_bool() ? "true" : "false";
      return;
    case Value::Type::U64:
      write_u64(out, *v.as_u64());
      return;
    case Value::Type::I64:
      write_i64(out, *v.as_i64());
      return;
    case Value::Type::F64:
      write_f64(out, *v.as_f64());
      return;
    case Value::Type::String:
      write_string(out, *v.as_string());
      return;
    case Value::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : *v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        write(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

namespace {
void indent(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}
}  // namespace

// `depth` is the level of the value itself: its elements go one level deeper and the closing
// bracket comes back to it. The opening bracket is written where the output stands, so a nested
// array or object begins on its key's line.
void write_pretty(std::string& out, const Value& v, std::size_t depth) {
  if (const auto* a = v.as_array(); a != nullptr && !a->empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      write_pretty(out, e, depth + 1);
    }
    indent(out, depth);
    out.push_back(']');
    return;
  }
  if (const auto* o = v.as_object(); o != nullptr && !o->empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& m : *o) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      write_string(out, m.key);
      out += ": ";
      write_pretty(out, m.value, depth + 1);
    }
    indent(out, depth);
    out.push_back('}');
    return;
  }
  // Scalars and empty arrays and objects take the compact form, so an empty one stays on one line
  // as [] or {}.
  write(out, v);
}

// Words a value for an error text. Scalars are shown with their content, while arrays and objects
// are named only by kind, which keeps the message short however large they are.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::U64: {
      char buf[24];
      return "integer `" + std::string(format_u64(*v.as_u64(), buf)) + "`";
    }
    case Value::Type::I64: {
      char buf[24];
      return "integer `" + std::string(format_i64(*v.as_i64(), buf)) + "`";
    }
    case Value::Type::F64: {
      char buf[32];
      // Uses the same text form as format_f64, so 2.0 shows as `2.0` and cannot be mistaken for
      // the integer 2.
      return "floating point `" + std::string(format_f64(*v.as_f64(), buf)) + "`";
    }
    case Value::Type::String: {
      std::string out = "string ";
      write_string(out, *v.as_string());
      return out;
    }
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return "value";
}

}  // namespace kestrin::json
