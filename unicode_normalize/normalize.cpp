#include "unicode_normalize/normalize.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace pn_unicode_normalize {
namespace {

// Hangul syllables are decomposed and composed by arithmetic, not by table.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

struct Tables {
  const UNormalizer2* canonical;      // NFC data: canonical decompositions, compositions
  const UNormalizer2* compatibility;  // NFKC data: compatibility decompositions
};

const Tables& tables() {
  static const Tables t = [] {
    UErrorCode e1 = U_ZERO_ERROR, e2 = U_ZERO_ERROR;
    Tables r{unorm2_getNFCInstance(&e1), unorm2_getNFKCInstance(&e2)};
    // The Unicode data is linked into the program; without it nothing here can work.
    if (U_FAILURE(e1) || U_FAILURE(e2) || !r.canonical || !r.compatibility) std::terminate();
    return r;
  }();
  return t;
}

bool compatibility(Form f) { return f == Form::Nfkc || f == Form::Nfkd; }
bool composing(Form f) { return f == Form::Nfc || f == Form::Nfkc; }

std::uint8_t combining_class(char32_t c) { return u_getCombiningClass(static_cast<UChar32>(c)); }

// Reads one code point and advances; an ill-formed sequence reads as U+FFFD,
// the same way in every pass over the input.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT_OR_FFFD(p, at, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return static_cast<char32_t>(c);
}

std::uint64_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Calls f(code point) for every code point of c's full decomposition, or of c
// itself when it has none; stops early when f returns false.
template <class F>
bool decompose(char32_t c, Form form, F&& f) {
  if (c >= kSBase && c < kSBase + kSCount) {
    const char32_t s = c - kSBase;
    if (!f(kLBase + s / kNCount)) return false;
    if (!f(kVBase + (s % kNCount) / kTCount)) return false;
    if (s % kTCount != 0 && !f(kTBase + s % kTCount)) return false;
    return true;
  }
  const UNormalizer2* n = compatibility(form) ? tables().compatibility : tables().canonical;
  UChar small[32];
  std::u16string large;
  const UChar* units = small;
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = unorm2_getDecomposition(n, static_cast<UChar32>(c), small, 32, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    large.resize(static_cast<std::size_t>(len));
    err = U_ZERO_ERROR;
    len = unorm2_getDecomposition(n, static_cast<UChar32>(c), large.data(), len, &err);
    units = large.data();
  }
  if (U_FAILURE(err) || len < 0) return f(c);
  for (int32_t k = 0; k < len;) {
    UChar32 cp;
    U16_NEXT(units, k, len, cp);
    if (!f(static_cast<char32_t>(cp))) return false;
  }
  return true;
}

// The primary composite of a + b, or none.
std::optional<char32_t> compose_pair(char32_t a, char32_t b) {
  if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount)
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase &&
      b < kTBase + kTCount)
    return a + (b - kTBase);
  const UChar32 p =
      unorm2_composePair(tables().canonical, static_cast<UChar32>(a), static_cast<UChar32>(b));
  if (p < 0) return std::nullopt;
  return static_cast<char32_t>(p);
}

// Normalises the decomposed stream one segment at a time: a starter and the
// combining marks after it. Marks are put in canonical order, composed with
// the starter where the form composes, and the segment is handed on once the
// next starter shows it cannot change any more.
template <class Sink>
class Normaliser {
 public:
  Normaliser(Form form, Sink& sink) : compose_(composing(form)), sink_(sink) {}

  bool push(char32_t c) {
    if (combining_class(c) != 0) {
      segment_.push_back(c);
      return true;
    }
    settle();
    if (compose_ && has_starter_ && segment_.size() == 1) {
      if (auto p = compose_pair(segment_[0], c)) {
        segment_[0] = *p;
        return true;
      }
    }
    if (!flush()) return false;
    segment_.push_back(c);
    has_starter_ = true;
    return true;
  }

  bool finish() {
    settle();
    return flush();
  }

 private:
  void settle() {
    const std::size_t first_mark = has_starter_ ? 1 : 0;
    if (segment_.size() <= first_mark) return;
    std::stable_sort(
        segment_.begin() + static_cast<std::ptrdiff_t>(first_mark), segment_.end(),
        [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    if (!compose_ || !has_starter_) return;
    std::uint8_t last_kept = 0;  // class of the last mark left standing, 0 when none
    std::size_t out = 1;
    for (std::size_t i = 1; i < segment_.size(); ++i) {
      const char32_t m = segment_[i];
      const std::uint8_t cc = combining_class(m);
      if (last_kept < cc) {  // not blocked from the starter
        if (auto p = compose_pair(segment_[0], m)) {
          segment_[0] = *p;
          continue;
        }
      }
      last_kept = cc;
      segment_[out++] = m;
    }
    segment_.resize(out);
  }

  bool flush() {
    for (char32_t c : segment_)
      if (!sink_(c)) return false;
    segment_.clear();
    return true;
  }

  bool compose_;
  bool has_starter_ = false;
  std::vector<char32_t> segment_;
  Sink& sink_;
};

template <class Sink>
bool normalise(std::string_view input, Form form, Sink& sink) {
  Normaliser<Sink> n(form, sink);
  for (std::size_t i = 0; i < input.size();) {
    const char32_t c = next_char(input, i);
    if (!decompose(c, form, [&](char32_t d) { return n.push(d); })) return false;
  }
  return n.finish();
}

bool checked_add(std::uint64_t& total, std::uint64_t more) {
  return !__builtin_add_overflow(total, more, &total);
}

}  // namespace

std::expected<Outcome, Refusal> normalize_into(std::string_view input, Form form,
                                               const Limits& limits,
                                               std::span<std::uint8_t> buffer) {
  Outcome out;
  out.input_bytes = input.size();
  if (out.input_bytes > limits.max_input_bytes) return std::unexpected(Refusal::InputTooLong);

  // Measuring: table lookups only, before any reordering state exists.
  std::optional<Refusal> refused;
  auto stop = [&](Refusal r) {
    refused = r;
    return false;
  };
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < input.size() && !refused;) {
    const char32_t c = next_char(input, i);
    decompose(c, form, [&](char32_t d) {
      if (!checked_add(out.code_points, 1)) return stop(Refusal::CountOverflow);
      if (out.code_points > limits.max_code_points) return stop(Refusal::TooManyCodePoints);
      if (combining_class(d) == 0) {
        run = 0;
        return true;
      }
      std::uint64_t next = run;
      if (!checked_add(next, 1)) return stop(Refusal::CountOverflow);
      if (next > limits.max_non_starter_run) return stop(Refusal::NonStarterRunTooLong);
      run = next;
      out.longest_run = std::max(out.longest_run, run);
      return true;
    });
  }
  if (refused) return std::unexpected(*refused);

  // Sizing.
  std::uint64_t size = 0;
  auto measure = [&](char32_t c) {
    if (!checked_add(size, utf8_length(c))) return stop(Refusal::CountOverflow);
    if (size > limits.max_output_bytes) return stop(Refusal::OutputTooLong);
    return true;
  };
  if (!normalise(input, form, measure)) return std::unexpected(*refused);
  if (buffer.size() < size) return std::unexpected(Refusal::BufferTooSmall);

  // Writing, into exactly the room the sizing pass found.
  std::uint64_t pos = 0;
  auto write = [&](char32_t c) {
    std::uint64_t end = pos;
    if (!checked_add(end, utf8_length(c)) || end > size) return false;
    std::uint8_t* p = buffer.data() + pos;
    if (c < 0x80) {
      p[0] = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
      p[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
      p[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      p[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
      p[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      p[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
      p[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
      p[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
      p[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      p[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
    pos = end;
    return true;
  };
  if (!normalise(input, form, write) || pos != size)
    return std::unexpected(Refusal::LengthMismatch);

  out.output_bytes = size;
  return out;
}

}  // namespace pn_unicode_normalize
