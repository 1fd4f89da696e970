// The route tables of the two HTTP applications. Empty until the endpoints are
// added; a request that no route matches answers 404 "Cannot <METHOD> <path>".

#include "pkg/httpserver/app.h"
#include "pkg/server/server.h"

namespace quelta::server {

void Server::addRoutesAdmin() {}

void Server::addRoutesInbound() {}

}  // namespace quelta::server
