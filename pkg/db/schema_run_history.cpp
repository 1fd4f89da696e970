/*
 * Records finished runs, lists and shows them, and prunes old ones, with PostgreSQL statements on
 * run_history. Counting and listing share one filter builder, so a total and its pages select by
 * the same conditions. Trimming a flow takes three calls in order: FlowsWithRunsBeyond names the
 * flow, FindRunCut finds its boundary, and DeleteRunsUpTo removes rows up to it in batches.
 */
#include "pkg/db/schema_run_history.h"

#include "pkg/db/schema_flow.h"

namespace quelta::db {

namespace {

// The WHERE clause of a run list and its parameters. The clause is built from
// fixed texts only; every value is a bound parameter.
struct RunFilter {
  std::string Where;
  Params Values;
};

// A condition is added just for the fields that are set. With Status "error" and From set and the
// rest empty, the clause becomes "WHERE status = $1 AND started_at >= $2"; with nothing set it is
// empty and the query covers the whole table.
RunFilter RunListFilter(const RunListQuery& q) {
  RunFilter f;
  auto add = [&f](std::string_view condition, std::string value) {
    // The value goes in first, so the new size is its placeholder number, as these count from $1.
    f.Values.emplace_back(std::move(value));
    f.Where += f.Where.empty() ? "WHERE " : " AND ";
    f.Where += std::string(condition) + " $" + std::to_string(f.Values.size());
  };
  if (!q.FlowId.empty()) add("flow_id =", q.FlowId);
  if (!q.Status.empty()) add("status =", q.Status);
  if (!q.Source.empty()) add("source =", q.Source);
  if (q.From) add("started_at >=", FormatColumnTime(*q.From));
  if (q.To) add("started_at <=", FormatColumnTime(*q.To));
  return f;
}

// The columns of a run list: everything but the data.
std::vector<std::string> RunSummaryColumns() {
  return {"id", "flow_id", "revision", "source", "webhook_key", "link_key", "trigger_id", "event_id",
          "started_at", "duration_ms", "status", "status_message", "http_status", "failed_node_id",
          "error", "stats"};
}

// Fills each run's flow name from the flow rows (runs of deleted flows keep none).
Result<void> AttachFlowNames(Handle& h, std::vector<SchemaRunHistory>& runs) {
  std::vector<Uuid> ids;
  for (const auto& r : runs) ids.push_back(r.FlowId);
  auto flows = LoadFlows(h, ids, {"id", "name"});
  if (!flows) return std::unexpected(flows.error());
  for (auto& r : runs) {
    auto it = flows->find(r.FlowId);
    if (it != flows->end()) r.FlowName = it->second.Name;
  }
  return {};
}

}  // namespace

Result<std::int64_t> CountRuns(Handle& h, const RunListQuery& q) {
  RunFilter f = RunListFilter(q);
  return QueryInt(h, "SELECT count(*) FROM run_history " + f.Where, f.Values);
}

Result<std::vector<SchemaRunHistory>> ListRuns(Handle& h, const RunListQuery& q) {
  RunFilter f = RunListFilter(q);
  // Limit and offset follow the filter values and take the next numbers. With one filter, Page 3
  // and Limit 50, $2 is 50 and $3 is 100.
  f.Values.emplace_back(std::to_string(q.Limit));
  const std::string limit = "$" + std::to_string(f.Values.size());
  f.Values.emplace_back(std::to_string((q.Page - 1) * q.Limit));
  const std::string offset = "$" + std::to_string(f.Values.size());
  // Ordering by id as well settles equal start times; without it a run could appear on two pages
  // or on none.
  auto runs = Find<SchemaRunHistory>(h, f.Where + " ORDER BY started_at DESC, id DESC LIMIT " + limit + " OFFSET " + offset,
                                     f.Values, RunSummaryColumns());
  if (!runs) return runs;
  if (auto named = AttachFlowNames(h, *runs); !named) return std::unexpected(named.error());
  return runs;
}

Result<RunDetail> FindRun(Handle& h, std::string_view id) {
  auto run = FirstByUuid<SchemaRunHistory>(h, "id", id);
  if (!run) return std::unexpected(run.error());
  RunDetail detail{.Run = std::move(*run)};
  // AttachFlowNames works on a vector, so a copy of the run goes through it and just the name is
  // taken back.
  std::vector<SchemaRunHistory> one{detail.Run};
  if (auto named = AttachFlowNames(h, one); !named) return std::unexpected(named.error());
  detail.Run.FlowName = one.front().FlowName;
  auto archived = First<SchemaFlowArchive>(h, "WHERE flow_id = $1 AND revision = $2",
                                           {detail.Run.FlowId.ToString(), std::to_string(detail.Run.Revision)},
                                           {"definition"});
  if (archived) {
    detail.Definition = std::move(archived->Definition);
    return detail;
  }
  // A missing archive row leads on to the flow row; another error ends the call.
  if (!IsNotFound(archived.error())) return std::unexpected(archived.error());
  // Trigger runs run the saved definition, which is archived only once activated:
  // while that revision is still the saved one, the flow row has it.
  auto saved = First<SchemaFlow>(h, "WHERE id = $1 AND revision = $2",
                                 {detail.Run.FlowId.ToString(), std::to_string(detail.Run.Revision)}, {"definition"});
  if (saved) detail.Definition = std::move(saved->Definition);
  else if (!IsNotFound(saved.error())) return std::unexpected(saved.error());
  return detail;
}

Result<void> InsertRuns(Session& session, const std::vector<SchemaRunHistory>& runs) {
  if (runs.empty()) return {};
  return session.Transaction([&](Handle& tx) -> Result<void> {
    // LOCAL confines the setting to this transaction; later ones on the same session commit as
    // before.
    if (auto off = tx.Exec("SET LOCAL synchronous_commit = off"); !off) return std::unexpected(off.error());
    return CopyAll(session, runs);
  });
}

Result<std::int64_t> DeleteRunsBefore(Handle& h, utils::TimePoint before, std::int64_t batch) {
  // PostgreSQL's DELETE takes no LIMIT, so the inner SELECT picks the batch by id. A run started
  // exactly at `before` stays.
  return h.Exec(
      "DELETE FROM run_history WHERE id IN (SELECT id FROM run_history WHERE started_at < $1 LIMIT $2)",
      {FormatColumnTime(before), std::to_string(batch)});
}

Result<std::vector<std::string>> FlowsWithRunsBeyond(Handle& h, std::int64_t keep) {
  auto rows = h.Query("SELECT flow_id FROM run_history GROUP BY flow_id HAVING count(*) > $1", {std::to_string(keep)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> flows;
  for (const auto& row : rows->values) flows.push_back(row[0].value_or(""));
  return flows;
}

// OFFSET skips the runs to keep: with keep 100 the result is the 101st newest. The order must
// match the (started_at, id) comparison in DeleteRunsUpTo, or the wrong rows would go. The start
// time stays text, so it loses no precision on its way back.
Result<std::optional<RunCut>> FindRunCut(Handle& h, const std::string& flowId, std::int64_t keep) {
  // Found through the flow's index, read backwards from the newest.
  auto rows = h.Query(
      "SELECT started_at::text, id::text FROM run_history WHERE flow_id = $1 "
      "ORDER BY started_at DESC, id DESC OFFSET $2 LIMIT 1",
      {flowId, std::to_string(keep)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->values.empty()) return std::optional<RunCut>();
  const auto& row = rows->values.front();
  return std::optional<RunCut>(RunCut{row[0].value_or(""), row[1].value_or("")});
}

Result<std::int64_t> DeleteRunsUpTo(Handle& h, const std::string& flowId, const RunCut& cut, std::int64_t batch) {
  // The pair compares by start time first, then by id: of runs sharing the cut's start time, those
  // with a higher id stay. The cut itself is deleted.
  return h.Exec(
      "DELETE FROM run_history WHERE id IN (SELECT id FROM run_history WHERE flow_id = $1 "
      "AND (started_at, id) <= ($2::timestamptz, $3::uuid) LIMIT $4)",
      {flowId, cut.StartedAt, cut.Id, std::to_string(batch)});
}

Result<std::int64_t> DeleteRunsOfDeletedFlows(Handle& h, std::int64_t batch) {
  return h.Exec(
      "DELETE FROM run_history WHERE id IN (SELECT r.id FROM run_history r WHERE NOT EXISTS "
      "(SELECT 1 FROM flow f WHERE f.id = r.flow_id) LIMIT $1)",
      {std::to_string(batch)});
}

}  // namespace quelta::db
