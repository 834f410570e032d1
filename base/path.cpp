#include "base/path.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace kestrin::base {

namespace fs = std::filesystem;

namespace {

// The members of a path, read off its text as views: the root "/" when it
// has one, then the names between separators. Repeated and trailing
// separators add no member, and with `Dots::Skipped` neither does a "."
// after the first member. These are the members iterating the path gives,
// without a path built for each.
class Members {
 public:
  Members(const fs::path& p, Dots dots) : text_(p.native()), dots_(dots) {}

  std::optional<std::string_view> next() {
    if (!started_) {
      started_ = true;
      if (!text_.empty() && text_[0] == '/') {
        at_ = 1;
        any_ = true;
        return text_.substr(0, 1);
      }
    }
    for (;;) {
      while (at_ < text_.size() && text_[at_] == '/') ++at_;
      if (at_ >= text_.size()) return std::nullopt;
      const std::size_t end = std::min(text_.find('/', at_), text_.size());
      const std::string_view name = text_.substr(at_, end - at_);
      at_ = end;
      if (dots_ == Dots::Skipped && any_ && name == ".") continue;
      any_ = true;
      return name;
    }
  }

 private:
  std::string_view text_;
  Dots dots_;
  std::size_t at_ = 0;
  bool started_ = false;
  bool any_ = false;
};

// Walks `inner` along `outer`: true when every member of `outer` is the
// member of `inner` in its place; `inner` is then left after them.
bool starts_with(Members& inner, Members outer) {
  while (auto o = outer.next()) {
    auto i = inner.next();
    if (!i || *i != *o) return false;
  }
  return true;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b, Dots dots) {
  Members x(a, dots);
  return starts_with(x, Members(b, dots)) && !x.next();
}

std::optional<fs::path> below(const fs::path& path, const fs::path& folder, Dots dots) {
  Members rest(path, dots);
  if (!starts_with(rest, Members(folder, dots))) return std::nullopt;
  auto first = rest.next();
  if (!first) return std::nullopt;
  if (first->data() == path.native().data() && *first == "/") {
    // A folder without members: the whole path, joined as the library
    // joins its members.
    fs::path whole;
    for (const fs::path& part : path) {
      if (part.empty() || (dots == Dots::Skipped && part == "." && !whole.empty())) continue;
      whole /= part;
    }
    return whole;
  }
  std::string out(*first);
  while (auto m = rest.next()) {
    if (out.back() != '/') out.push_back('/');
    out.append(*m);
  }
  return fs::path(std::move(out));
}

bool within(const fs::path& inner, const fs::path& outer, Dots dots) {
  Members walk(inner, dots);
  return starts_with(walk, Members(outer, dots));
}

namespace {

// A path whose components are exactly the runs between single separators:
// no repeated separator, none at its end.
bool simply_spelled(std::string_view p) {
  return p.find("//") == std::string_view::npos && (p.size() < 2 || p.back() != '/');
}

}  // namespace

bool path_less(const fs::path& a, const fs::path& b) {
  const std::string_view x = a.native();
  const std::string_view y = b.native();
  // Between simply spelled paths that both start at the root, or neither,
  // the order of their components is the order of their bytes with the
  // separator taken below every other byte: no name holds it, and a name
  // that is a prefix of another sorts first either way. Paths are compared
  // this way without taking them apart.
  if (simply_spelled(x) && simply_spelled(y) &&
      (!x.empty() && x.front() == '/') == (!y.empty() && y.front() == '/')) {
    const std::size_t n = std::min(x.size(), y.size());
    const auto [i, j] =
        std::mismatch(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin());
    if (i == x.begin() + static_cast<std::ptrdiff_t>(n)) return x.size() < y.size();
    const auto rank = [](char c) {
      return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1;
    };
    return rank(*i) < rank(*j);
  }
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& p, const fs::path& q) { return p.native() < q.native(); });
}

std::string plain_path(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

}  // namespace kestrin::base
