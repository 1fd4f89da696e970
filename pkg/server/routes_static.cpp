// The embedded browser clients. The trees are compiled in by their own targets
// once they exist; until then each tree is empty, so its routes pass every
// request on (and the editor tree ends in the default 404 answer).

#include "pkg/server/routes.h"

namespace quelta::server {

namespace {
httpserver::FileEntry EmptyTree(std::string_view path) {
  httpserver::FileEntry e;
  if (path.empty()) e.kind = httpserver::FileEntry::Kind::Directory;
  return e;
}
}  // namespace

httpserver::FileFinder EditorTreeFinder() { return EmptyTree; }
httpserver::FileFinder ClientTreeFinder() { return EmptyTree; }

}  // namespace quelta::server
