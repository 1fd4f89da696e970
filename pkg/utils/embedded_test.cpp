/*
 * Checks lookups and listings on a tree compiled into the test program and on a small one built by
 * hand. The expected values mirror the embedded test files, so adding or renaming one of those
 * means updating the lists here.
 */
#include "pkg/utils/embedded.h"

#include <gtest/gtest.h>

#include "embedded/utils_testdata.h"

namespace quelta::utils {
namespace {

const EmbeddedFs& Tree() { return embedded::utils_testdata(); }

TEST(Embedded, ReadsFilesByRelativePath) {
  EXPECT_EQ(Tree().Read("a.txt"), std::optional<std::string_view>("hello\n"));
  // An empty file gives an empty view, which differs from the nullopt for a missing one.
  EXPECT_EQ(Tree().Read("empty.txt"), std::optional<std::string_view>(""));
  // The length is given because the content starts with a zero byte.
  EXPECT_EQ(Tree().Read("sub/deep/c.bin"), std::optional<std::string_view>(std::string_view("\x00\x01\xff\"\\", 5)));
  EXPECT_EQ(Tree().Read("assets/with space.css"), std::optional<std::string_view>("x"));
  // Paths match exactly: a leading "/", another letter case or a directory's name finds no file.
  for (const char* missing : {"", "sub", "sub/", "/a.txt", "A.txt", "sub/b", "nope.txt"}) {
    EXPECT_FALSE(Tree().Read(missing).has_value()) << missing;
  }
}

TEST(Embedded, KnowsDirectoriesAndListsThem) {
  for (const char* dir : {"", "sub", "sub/deep", "assets"}) EXPECT_TRUE(Tree().IsDir(dir)) << dir;
  // "su" only begins a name, and "sub/" would need a path starting with "sub//".
  for (const char* other : {"a.txt", "su", "sub/deep/c.bin", "missing", "sub/"}) {
    EXPECT_FALSE(Tree().IsDir(other)) << other;
  }
  EXPECT_EQ(Tree().List(""), (std::vector<std::string>{"a.b", "a.txt", "assets", "empty.txt", "sub"}));
  EXPECT_EQ(Tree().List("sub"), (std::vector<std::string>{"b.txt", "deep"}));
  EXPECT_TRUE(Tree().List("a.txt").empty());

  std::vector<std::string_view> paths;
  for (const auto& f : Tree().Files()) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"a.b", "a.txt", "assets/with space.css", "empty.txt", "sub/b.txt",
                                                  "sub/deep/c.bin"}));
}

TEST(Embedded, DirectoryBesideASimilarFileName) {
  // "sub.txt" sorts between "sub" entries' prefix and "sub/": the tree must not mix them up.
  const EmbeddedFile files[] = {{"sub.txt", "1"}, {"sub/x", "2"}, {"sub-a/y", "3"}};
  EmbeddedFs fs(files);
  EXPECT_TRUE(fs.IsDir("sub"));
  EXPECT_EQ(fs.List("sub"), std::vector<std::string>{"x"});
  // Byte order puts "-" before "." before "/", so the files sort as "sub-a/y", "sub.txt", "sub/x".
  // The names come out in another order, "sub" first, which the listing must restore.
  EXPECT_EQ(fs.List(""), (std::vector<std::string>{"sub", "sub-a", "sub.txt"}));
  EXPECT_EQ(fs.Read("sub/x"), std::optional<std::string_view>("2"));
}

}  // namespace
}  // namespace quelta::utils
