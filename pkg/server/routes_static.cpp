// The embedded browser clients: the web-flow page tree (dist_ui) is compiled in
// by its own target. The editor tree does not exist yet, so it is empty and its
// routes pass every request on (ending in the default 404 answer).

#include "embedded/dist_ui.h"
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
httpserver::FileFinder ClientTreeFinder() { return httpserver::EmbeddedFinder(embedded::dist_ui()); }

}  // namespace quelta::server
