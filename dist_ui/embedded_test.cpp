// The compiled-in page tree: the page lies at the root, and every file it
// refers to ("./name") is in the tree beside it with a dot in its name, so a
// request for "/l/<name>" reaches the static tree rather than the link routes.

#include <gtest/gtest.h>

#include <string>

#include "embedded/dist_ui.h"

namespace {

TEST(DistUi, PageAndItsAssetsAreEmbeddedAtTheRoot) {
  const auto& fs = quelta::embedded::dist_ui();
  auto page = fs.Read("index.ui.html");
  ASSERT_TRUE(page.has_value());
  const std::string html(*page);
  EXPECT_NE(html.find("<title>Loading</title>"), std::string::npos);
  EXPECT_NE(html.find("id=\"client\""), std::string::npos);
  EXPECT_EQ(html.find("rel=\"icon\""), std::string::npos);

  int refs = 0;
  for (const char* attr : {"src=\"", "href=\""}) {
    for (auto pos = html.find(attr); pos != std::string::npos; pos = html.find(attr, pos + 1)) {
      auto start = pos + std::string(attr).size();
      auto url = html.substr(start, html.find('"', start) - start);
      ASSERT_EQ(url.rfind("./", 0), 0u) << url;
      auto name = url.substr(2);
      EXPECT_EQ(name.find('/'), std::string::npos) << name;
      EXPECT_NE(name.find('.'), std::string::npos) << name;
      EXPECT_TRUE(fs.Read(name).has_value()) << name;
      ++refs;
    }
  }
  EXPECT_GE(refs, 2);  // the script and the style sheet
}

}  // namespace
