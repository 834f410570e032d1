/*
 * Turns the XML body of an HTTP answer into plain values: an S3 error code, a page of S3 keys or a
 * list of WebDAV entries. The three readers share one path: parse the body into a tree, check the
 * root element's name, walk its children by name and copy the text out before the tree is freed. A
 * body that does not parse or has another root gives none, so a caller can tell a wrong answer
 * from an empty list.
 */
#include "remote/targets/object/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <climits>
#include <memory>
#include <mutex>
#include <string_view>

namespace kestrin_remote::object::xml {

namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Null when the body is empty, longer than the int length libxml2 takes, or not well-formed; the
// readers turn that null into none.
Doc parse(const Bytes& body) {
  init();
  if (body.empty() || body.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  // No entity expansion (XML_PARSE_NOENT is left out), no DTD loading, no
  // network; errors are not printed.
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  return Doc(xmlReadMemory(reinterpret_cast<const char*>(body.data()),
                           static_cast<int>(body.size()), nullptr, nullptr, kOptions));
}

// The name libxml2 keeps has no namespace prefix, so both <D:href> and <href> match "href".
bool named(const xmlNode* n, std::string_view name) {
  return n->type == XML_ELEMENT_NODE &&
         std::string_view(reinterpret_cast<const char*>(n->name)) == name;
}

// The element children of a node with that local name.
template <class F>
void each(const xmlNode* parent, std::string_view name, F&& f) {
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (named(c, name)) f(c);
  }
}

const xmlNode* child(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (named(c, name)) return c;
  }
  return nullptr;
}

// Joins the direct text and CDATA pieces; text inside child elements is left out. A null node
// gives "", so the result of child() can be passed on unchecked where an element is optional.
std::string text(const xmlNode* n) {
  std::string out;
  if (n == nullptr) return out;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto a = s.find_first_not_of(kBlank);
  if (a == std::string_view::npos) return {};
  // A non-blank exists here, so the second search cannot fail: " a b\n" gives a = 1 and a last
  // position of 3, hence length 3.
  return s.substr(a, s.find_last_not_of(kBlank) - a + 1);
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::optional<std::string> s3_error_code(const Bytes& body) {
  auto doc = parse(body);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !named(root, "Error")) return std::nullopt;
  const xmlNode* code = child(root, "Code");
  if (code == nullptr) return std::nullopt;
  return std::string(trim(text(code)));
}

std::optional<S3Page> s3_list_page(const Bytes& body) {
  auto doc = parse(body);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !named(root, "ListBucketResult")) return std::nullopt;
  S3Page page;
  bool ok = true;
  each(root, "Contents", [&](const xmlNode* c) {
    const xmlNode* key = child(c, "Key");
    // The return leaves just the lambda; ok carries the failure out, and the page is refused whole
    // rather than listed short.
    if (key == nullptr) {
      ok = false;
      return;
    }
    // Keys are taken as sent: white space may belong to a key.
    page.keys.push_back(text(key));
  });
  if (!ok) return std::nullopt;
  // A missing element reads as "", which leaves truncated false.
  page.truncated = trim(text(child(root, "IsTruncated"))) == "true";
  page.next_token = std::string(trim(text(child(root, "NextContinuationToken"))));
  return page;
}

std::optional<std::vector<DavEntry>> dav_multistatus(const Bytes& body) {
  auto doc = parse(body);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !named(root, "multistatus")) return std::nullopt;
  std::vector<DavEntry> out;
  bool ok = true;
  each(root, "response", [&](const xmlNode* r) {
    const xmlNode* href = child(r, "href");
    if (href == nullptr) {
      ok = false;
      return;
    }
    DavEntry e;
    e.href = std::string(trim(text(href)));
    each(r, "propstat", [&](const xmlNode* ps) {
      // Only the properties the server could give ("HTTP/1.1 200 OK").
      const std::string status = text(child(ps, "status"));
      if (status.find(" 200") == std::string::npos) return;
      const xmlNode* prop = child(ps, "prop");
      if (prop == nullptr) return;
      if (const xmlNode* type = child(prop, "resourcetype")) {
        if (child(type, "collection") != nullptr) e.collection = true;
      }
      if (const xmlNode* len = child(prop, "getcontentlength")) {
        const std::string t(trim(text(len)));
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        // The digits must fill the whole text and fit 64 bits: "12x" stops early and "-1" does not
        // parse, so length stays empty instead of wrong.
        if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) e.length = v;
      }
    });
    out.push_back(std::move(e));
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace kestrin_remote::object::xml
