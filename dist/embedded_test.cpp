// The compiled-in editor tree: "index.html" at the root mounts on "app" with
// the default theme, and every file it refers to ("./assets/…", "./favicon.ico")
// is in the tree.

#include <gtest/gtest.h>

#include <string>

#include "embedded/dist.h"

namespace {

TEST(Dist, PageAndTheFilesItRefersToAreEmbedded) {
  const auto& fs = quelta::embedded::dist();
  auto page = fs.Read("index.html");
  ASSERT_TRUE(page.has_value());
  const std::string html(*page);
  EXPECT_NE(html.find("id=\"app\""), std::string::npos);
  EXPECT_NE(html.find("data-theme=\"quelta_dark\""), std::string::npos);

  int assets = 0;
  bool icon = false;
  for (const char* attr : {"src=\"", "href=\""}) {
    for (auto pos = html.find(attr); pos != std::string::npos; pos = html.find(attr, pos + 1)) {
      auto start = pos + std::string(attr).size();
      auto url = html.substr(start, html.find('"', start) - start);
      ASSERT_EQ(url.rfind("./", 0), 0u) << url;
      auto name = url.substr(2);
      EXPECT_TRUE(fs.Read(name).has_value()) << name;
      if (name == "favicon.ico") icon = true;
      else if (name.rfind("assets/", 0) == 0) ++assets;
      else ADD_FAILURE() << "outside assets/: " << name;
    }
  }
  EXPECT_TRUE(icon);
  EXPECT_GE(assets, 2);  // the script and the style sheet
}

}  // namespace
