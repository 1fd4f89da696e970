#pragma once
// Serving a read-only file tree (the embedded browser clients) under a path prefix.

#include <functional>
#include <string>
#include <string_view>

#include "pkg/httpserver/router.h"
#include "pkg/utils/embedded.h"

namespace quelta::httpserver {

// What a file tree holds at one path.
struct FileEntry {
  enum class Kind { Missing, File, Directory };
  Kind kind = Kind::Missing;
  std::string_view bytes;  // the file's content when kind is File; must outlive every answer
};

// Looks a path up in a file tree ("dist/assets/app.js": no leading or trailing
// slash; "" is the tree's root). Must be safe to call from several threads at once.
using FileFinder = std::function<FileEntry(std::string_view path)>;

// A finder over a compiled-in tree; the tree must outlive the finder (the
// generated trees are static).
FileFinder EmbeddedFinder(const utils::EmbeddedFs& fs);

struct StaticTreeOptions {
  std::string prefix;  // the route prefix the tree is registered under, "/" or "/l/"
  std::string root;    // the directory put in front of the path, "dist"; "" when the finder's root is the tree
  std::string index;   // the file that answers for a directory, "index.html"
  FileFinder find;
};

// Makes the handler of a static tree, to be registered as a prefix entry with Run::Inline.
// Only GET and HEAD are served; other methods pass on. The file is the request
// path (percent-decoded) with the prefix removed, put under the root, without
// leading or trailing slashes. A file answers 200 with the
// content type of its extension; a directory answers its index file, or 403
// when it has none (directories are never listed); a missing file, or a path
// with a "." or ".." segment, sets 404 and passes the request on.
Handler StaticTree(StaticTreeOptions options);

// Gives the content type for a file name by its extension (case ignored);
// "application/octet-stream" when unknown.
std::string_view ContentTypeForPath(std::string_view path);

}  // namespace quelta::httpserver
