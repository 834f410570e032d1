// The console's page, script and style sheet: served without a session from
// memory, and written so that the content security policy holds for them
// (nothing inline, nothing loaded from elsewhere, no names put in as markup).

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "base/writer.h"
#include "testing/temp_dir.h"
#include "view/setup.h"
#include "view/setup_page.h"

namespace {

using namespace kestrin_view::setup;

TEST(ConsolePage, AssetsAreServedWithoutASession) {
  kestrin::testing::TempDir dir{"console-page"};
  kestrin::base::StringWriter out;
  Options options;
  options.data_folder = dir.path();
  options.folders_root = dir / "folders";
  options.sync_data_folder = dir.path();
  options.out = &out;
  auto setup = Setup::open(std::move(options));
  ASSERT_TRUE(setup.has_value());
  const struct {
    std::string target;
    std::string type;
    std::string_view body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", kPage},
      {"/index.html", "text/html; charset=utf-8", kPage},
      {"/index.html?x=1", "text/html; charset=utf-8", kPage},
      {"/setup.js", "text/javascript; charset=utf-8", kScript},
      {"/setup.css", "text/css; charset=utf-8", kStyle},
  };
  for (const auto& c : cases) {
    const Answer a =
        (*setup)->answer(Request{"GET", c.target, {{"host", "nas.local:47111"}}, {}, {}});
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.content_type, c.type) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_FALSE(a.cookie.has_value());
  }
  // A POST to the page is no route of the page.
  const Answer post = (*setup)->answer(
      Request{"POST", "/", {{"host", "nas.local:47111"}, {"x-kestrin", "1"}}, {}, {}});
  EXPECT_EQ(post.status, 401);
}

TEST(ConsolePage, NothingInlineNothingFromElsewhereNoMarkupFromData) {
  const std::string page(kPage);
  const std::string script(kScript);
  const std::string style(kStyle);
  // Scripts only by address, the two of this server; no style or handler
  // attributes, no style element.
  const std::regex script_tag(R"(<script\b([^>]*)>([^<]*)</script>)", std::regex::icase);
  int scripts = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script_tag);
       it != std::sregex_iterator(); ++it) {
    ++scripts;
    EXPECT_NE((*it)[1].str().find("src=\"/setup.js\""), std::string::npos) << (*it)[0];
    EXPECT_EQ((*it)[2].str(), "") << (*it)[0];
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\sstyle\s*=)", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<style\b)", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)));
  EXPECT_NE(page.find(R"(<link rel="stylesheet" href="/setup.css">)"), std::string::npos);
  for (const std::string* text : {&page, &script, &style}) {
    EXPECT_EQ(text->find("http://"), std::string::npos);
    EXPECT_EQ(text->find("https://"), std::string::npos);
    EXPECT_EQ(text->find("@import"), std::string::npos);
    EXPECT_EQ(text->find("url("), std::string::npos);
  }
  // Names from the server are set as text only.
  for (std::string_view sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                                "eval(", "new Function", "setAttribute('style", ".style."}) {
    EXPECT_EQ(script.find(sink), std::string::npos) << sink;
  }
  // Every change carries the marker the server's POST guard asks for.
  EXPECT_NE(script.find("'X-Kestrin': '1'"), std::string::npos);
}

}  // namespace
