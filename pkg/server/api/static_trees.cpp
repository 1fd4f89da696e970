// The embedded browser clients: the editor tree (dist) and the web-flow page
// tree (dist_ui), each compiled in by its own target.

#include "embedded/dist.h"
#include "embedded/dist_ui.h"
#include "pkg/server/api/api.h"

namespace quelta::server {

httpserver::FileFinder EditorTreeFinder() { return httpserver::EmbeddedFinder(embedded::dist()); }
httpserver::FileFinder ClientTreeFinder() { return httpserver::EmbeddedFinder(embedded::dist_ui()); }

}  // namespace quelta::server
