#pragma once
// Serving a read-only file tree (the embedded browser clients) under a path prefix.

#include <functional>
#include <string>
#include <string_view>

#include "pkg/httpserver/router.h"

namespace quelta::httpserver {

// What a file tree holds at one path.
struct FileEntry {
  enum class Kind { Missing, File, Directory };
  Kind kind = Kind::Missing;
  std::string_view bytes;  // the file's content when kind is File; must outlive every answer
};

// Looks a path up in a file tree ("dist/assets/app.js", no trailing slash).
// Must be safe to call from several threads at once.
using FileFinder = std::function<FileEntry(std::string_view path)>;

struct StaticTreeOptions {
  std::string prefix;  // the route prefix the tree is registered under, "/" or "/l/"
  std::string root;    // the tree's directory put in front of the path, "dist"
  std::string index;   // the file that answers for a directory, "index.html"
  FileFinder find;
};

// Makes the handler of a static tree, to be registered as a prefix entry with Run::Inline.
// Only GET and HEAD are served; other methods pass on. The file is the request
// path (percent-decoded) with the prefix removed, made to begin with "/", the
// root put in front and trailing slashes removed. A file answers 200 with the
// content type of its extension; a directory answers its index file, or 403
// when it has none (directories are never listed); a missing file, or a path
// with a "." or ".." segment, sets 404 and passes the request on.
Handler StaticTree(StaticTreeOptions options);

// Gives the content type for a file name by its extension (case ignored);
// "application/octet-stream" when unknown.
std::string_view ContentTypeForPath(std::string_view path);

}  // namespace quelta::httpserver
