#pragma once
// The RunService: the recorded live runs as the editor reads them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/schema_run_history.h"
#include "pkg/server/services/refusal.h"

namespace quelta::server {

// A run list's query as the request gave it: each value absent or its text.
struct RunListRequest {
  std::optional<std::string> Flow, Status, Source, From, To, Page, Limit;
};

// One page of the run list: the query as it was run, the number of runs
// matching its filters, and the page's runs (without their data).
struct RunListPage {
  db::RunListQuery Query;
  std::int64_t Total = 0;
  std::vector<db::SchemaRunHistory> Runs;
};

// Owns the reads of the run history: the paged, filtered list and one run with
// its data. Holds no state of its own; shared by every handler thread.
class RunService {
 public:
  explicit RunService(std::shared_ptr<db::Pool> db);

  // The page the request asks for, newest first. Refusals: 422 naming the first
  // query value that cannot be read ("invalid flow", "invalid status", ...), 503
  // without a database, 500 "Failed to fetch runs" for another failed read.
  Outcome<RunListPage> List(const RunListRequest& request);
  // Run `id` with its data and the definition that ran. 404 "Not found" for no
  // such run (an id that is no UUID included), 503, 500 "Failed to fetch run".
  Outcome<db::RunDetail> Get(const std::string& id);

 private:
  const std::shared_ptr<db::Pool> db_;
};

// Reads a list request into a query, or the 422 refusal of its first bad value.
Outcome<db::RunListQuery> ReadRunListRequest(const RunListRequest& request);

}  // namespace quelta::server
