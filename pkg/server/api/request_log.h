#pragma once
// What the two HTTP applications note about each answered request: the request
// log line (setting request_log) and the request series of the metrics.
//
//   INF [http] request duration_ms=1.84 flow_id=6f1c... listener=inbound method=POST path=/w/orders run=ok status=200
//
// The line holds the method, the path without the query, the status, the time
// from the request read to its answer and, where a flow ran, its id and how the
// run ended; never a token, a header value, a query value or a body.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/httpserver/context.h"

namespace quelta::server {

// The route group of a path, the metrics' label: "webhook" (/w/), "link" (/l/),
// "api" (/api/admin/), "auth" (/api/public/), "health" (/healthz, /readyz,
// /metrics) or "static" (the editor's files and everything else).
std::string_view RouteGroup(std::string_view path);

// Notes on the request that it ran flow `flowId`, which ended `runStatus`
// ("ok", "error", "rejected", as CountFlowRun gives it); its log line names both.
void NoteFlowRun(httpserver::Context& c, const std::string& flowId, std::string_view runStatus);

// The application's answer hook for the listener named `listener` ("admin",
// "inbound"): counts every answer and, when `logLines` is set, logs it at info
// level. Never throws.
std::function<void(const httpserver::Context&, std::chrono::nanoseconds)> RequestObserver(std::string listener,
                                                                                          bool logLines);

}  // namespace quelta::server
