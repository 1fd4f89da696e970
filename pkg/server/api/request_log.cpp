/*
 * Turns each answered request into metric samples and, if wanted, one log line. A handler that ran
 * a flow calls NoteFlowRun, which leaves the flow id and the run's outcome in the request context.
 * The function made by RequestObserver later receives that same context, picks a route group and a
 * status label, updates the shared metrics, and then reads the two notes back for the log line.
 * The notes must therefore be set before the observer is called.
 */
#include "pkg/server/api/request_log.h"

#include <cmath>

#include "pkg/server/runtime/server_metrics.h"
#include "pkg/utils/log.h"

namespace quelta::server {
namespace {

// NoteFlowRun stores both locals as std::string and the observer reads them back as that type, so
// names and type must change in both places together.
constexpr std::string_view kFlowIdLocal = "log_flow_id";
constexpr std::string_view kRunStatusLocal = "log_run_status";
// Longer paths are cut in the log line: a client must not fill the log.
constexpr size_t kLoggedPathBytes = 256;

// The status as label text without allocating: "200".
std::string_view StatusText(int status, char (&buf)[4]) {
  // A status outside three digits is counted as 500, which keeps the label at three characters and
  // inside the buffer. For 404 the digits come from 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4.
  // The returned view points into the caller's buffer, which must outlive it.
  if (status < 100 || status > 999) status = 500;
  buf[0] = static_cast<char>('0' + status / 100);
  buf[1] = static_cast<char>('0' + status / 10 % 10);
  buf[2] = static_cast<char>('0' + status % 10);
  return std::string_view(buf, 3);
}

}  // namespace

std::string_view RouteGroup(std::string_view path) {
  // The closing slash is part of the match, so "/w" alone is "static". Grouping by prefix keeps
  // the number of label values fixed however many paths clients ask for.
  if (path.starts_with("/w/")) return "webhook";
  if (path.starts_with("/l/")) return "link";
  if (path.starts_with("/api/admin/")) return "api";
  if (path.starts_with("/api/public/")) return "auth";
  if (path == "/healthz" || path == "/readyz" || path == "/metrics") return "health";
  return "static";
}

void NoteFlowRun(httpserver::Context& c, const std::string& flowId, std::string_view runStatus) {
  c.SetLocal(kFlowIdLocal, flowId);
  c.SetLocal(kRunStatusLocal, std::string(runStatus));
}

std::function<void(const httpserver::Context&, std::chrono::nanoseconds)> RequestObserver(std::string listener,
                                                                                          bool logLines) {
  return [listener = std::move(listener), logLines](const httpserver::Context& c, std::chrono::nanoseconds took) {
    try {
      const std::string_view path = c.request.path;
      const std::string_view group = RouteGroup(path);
      const double seconds = std::chrono::duration<double>(took).count();
      char status_buf[4];
      const std::string_view status = StatusText(c.response.status, status_buf);
      ServerMetrics& m = Metrics();
      // Counting comes before the log check, so the metrics are complete even with request logging
      // off.
      m.Requests.With({listener, group, status}).Add();
      m.RequestTime.With({listener, group}).Observe(seconds);
      if (!logLines || !log::Enabled(log::Level::kInfo)) return;
      // Seconds times 1e5 are hundredths of a millisecond: 0.0018437 s gives 184.37, rounded to
      // 184, logged as 1.84.
      const double ms = std::round(seconds * 1e5) / 100;  // two decimals
      const std::string_view logged_path = path.substr(0, kLoggedPathBytes);
      const std::string* flow = c.LocalAs<std::string>(kFlowIdLocal);
      const std::string* run = c.LocalAs<std::string>(kRunStatusLocal);
      if (flow && run) {
        log::Info("[http] request", {{"listener", listener}, {"method", c.request.method}, {"path", logged_path},
                                     {"status", c.response.status}, {"duration_ms", ms}, {"flow_id", *flow},
                                     {"run", *run}});
      } else {
        log::Info("[http] request", {{"listener", listener}, {"method", c.request.method}, {"path", logged_path},
                                     {"status", c.response.status}, {"duration_ms", ms}});
      }
    } catch (...) {
      // Counting and logging never take an answer down.
    }
  };
}

}  // namespace quelta::server
