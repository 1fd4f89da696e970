#pragma once
// The route tables of the two HTTP applications (routes.cpp), over the admin
// handlers (admin/routes.h) and the inbound ones (inbound/routes.h).

#include <vector>

#include "pkg/httpserver/router.h"

namespace quelta::server {

// The admin application's route table as the server registers it, in order, for
// listings and checks (the reliability suite calls every admin route with bad tokens).
std::vector<httpserver::RouteInfo> AdminRoutes();

}  // namespace quelta::server
