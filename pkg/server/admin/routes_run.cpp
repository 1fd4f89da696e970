// The run history: the paged, filtered list of recorded live runs and one run
// with its data. The reads are RunService's.

#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"

namespace quelta::server {

namespace {

// One page of the run list as answered.
struct RunPage {
  std::int64_t Page = 1;
  std::int64_t Limit = 1;
  std::int64_t Total = 0;
  std::vector<db::SchemaRunHistory> Data;  // each without its data

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("page", &RunPage::Page), utils::Field("limit", &RunPage::Limit),
                      utils::Field("total", &RunPage::Total), utils::Field("data", &RunPage::Data)};
  }
};

std::optional<std::string> QueryText(const httpserver::Request& req, std::string_view name) {
  auto v = req.Query(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// A stored JSON column as it goes into an answer: verbatim, null when empty.
void AppendMember(std::string& out, std::string_view name, const db::RawJson& value) {
  out += ',';
  utils::AppendJsonString(out, name);
  out += ':';
  out += value.empty() ? std::string_view("null") : std::string_view(value.text);
}

}  // namespace

void handleRouteRunList(RouteServices& s, httpserver::Context& c) {
  const httpserver::Request& req = c.request;
  RunListRequest r{.Flow = QueryText(req, "flow"),
                   .Status = QueryText(req, "status"),
                   .Source = QueryText(req, "source"),
                   .From = QueryText(req, "from"),
                   .To = QueryText(req, "to"),
                   .Page = QueryText(req, "page"),
                   .Limit = QueryText(req, "limit")};
  Answer(c.response, s.Runs.List(r), [&](const RunListPage& p) {
    SendRecord(c.response, 200, RunPage{.Page = p.Query.Page, .Limit = p.Query.Limit, .Total = p.Total, .Data = p.Runs});
  });
}

void handleRouteRunGet(RouteServices& s, httpserver::Context& c) {
  Answer(c.response, s.Runs.Get(std::string(c.Param("id"))), [&](const db::RunDetail& d) {
    auto text = utils::EncodeRecord(d.Run);
    if (!text || text->empty() || text->back() != '}') return SendApiError(c.response, 500, "could not encode answer");
    std::string out = std::move(*text);
    out.pop_back();
    AppendMember(out, "input", d.Run.Input);
    AppendMember(out, "output", d.Run.Output);
    AppendMember(out, "trace", d.Run.Trace);
    out += d.Run.DataCut ? ",\"data_cut\":true" : ",\"data_cut\":false";
    AppendMember(out, "definition", d.Definition);
    out += '}';
    c.response.SendJson(200, std::move(out));
  });
}

}  // namespace quelta::server
