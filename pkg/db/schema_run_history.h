#pragma once
// Table `run_history`: one row per finished live run (webhook call, link step,
// schedule or event trigger run), with its facts and, as the flow's setting
// chose, its input, output and trace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/db/handle.h"
#include "pkg/db/json_form.h"
#include "pkg/db/record.h"
#include "pkg/db/session.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/times.h"

namespace quelta::db {

// One recorded run. A plain value; absent facts are absent optionals (SQL null).
struct SchemaRunHistory {
  Uuid Id;
  Uuid FlowId;
  std::optional<std::string> FlowName;  // the flow's name when read; no column
  std::int64_t Revision = 0;
  std::string Source;  // "webhook", "link", "schedule", "event"
  std::optional<std::string> WebhookKey;
  std::optional<std::string> LinkKey;
  std::optional<std::string> TriggerId;
  std::optional<std::string> EventId;
  utils::TimePoint StartedAt;
  double DurationMs = 0;
  std::string Status;  // "ok" or "error"
  std::optional<std::string> StatusMessage;
  std::optional<int> HttpStatus;
  std::optional<std::string> FailedNodeId;
  std::optional<std::string> Error;
  RawJson Stats;
  RawJson Input;   // JSON; a capped value is the JSON string of its first bytes
  RawJson Output;
  RawJson Trace;
  bool DataCut = false;  // any of the three was capped

  static constexpr std::string_view TableName() { return "run_history"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("id", &SchemaRunHistory::Id, kHasDefault),
                      Col("flow_id", &SchemaRunHistory::FlowId),
                      Col("revision", &SchemaRunHistory::Revision),
                      Col("source", &SchemaRunHistory::Source),
                      Col("webhook_key", &SchemaRunHistory::WebhookKey, kDefaultNull),
                      Col("link_key", &SchemaRunHistory::LinkKey, kDefaultNull),
                      Col("trigger_id", &SchemaRunHistory::TriggerId, kDefaultNull),
                      Col("event_id", &SchemaRunHistory::EventId, kDefaultNull),
                      Col("started_at", &SchemaRunHistory::StartedAt),
                      Col("duration_ms", &SchemaRunHistory::DurationMs),
                      Col("status", &SchemaRunHistory::Status),
                      Col("status_message", &SchemaRunHistory::StatusMessage, kDefaultNull),
                      Col("http_status", &SchemaRunHistory::HttpStatus, kDefaultNull),
                      Col("failed_node_id", &SchemaRunHistory::FailedNodeId, kDefaultNull),
                      Col("error", &SchemaRunHistory::Error, kDefaultNull),
                      Col("stats", &SchemaRunHistory::Stats, kDefaultNull),
                      Col("input", &SchemaRunHistory::Input, kDefaultNull),
                      Col("output", &SchemaRunHistory::Output, kDefaultNull),
                      Col("trace", &SchemaRunHistory::Trace, kDefaultNull),
                      Col("data_cut", &SchemaRunHistory::DataCut, kHasDefault)};
  }
  // The summary an answer lists; RunDetailJson adds the data.
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &SchemaRunHistory::Id),
                      utils::Field("flow_id", &SchemaRunHistory::FlowId),
                      utils::Field("flow_name", &SchemaRunHistory::FlowName),
                      utils::Field("revision", &SchemaRunHistory::Revision),
                      utils::Field("source", &SchemaRunHistory::Source),
                      utils::Field("webhook_key", &SchemaRunHistory::WebhookKey),
                      utils::Field("link_key", &SchemaRunHistory::LinkKey),
                      utils::Field("trigger_id", &SchemaRunHistory::TriggerId),
                      utils::Field("event_id", &SchemaRunHistory::EventId),
                      utils::Field("started_at", &SchemaRunHistory::StartedAt),
                      utils::Field("duration_ms", &SchemaRunHistory::DurationMs),
                      utils::Field("status", &SchemaRunHistory::Status),
                      utils::Field("status_message", &SchemaRunHistory::StatusMessage),
                      utils::Field("http_status", &SchemaRunHistory::HttpStatus),
                      utils::Field("failed_node_id", &SchemaRunHistory::FailedNodeId),
                      utils::Field("error", &SchemaRunHistory::Error),
                      utils::Field("stats", &SchemaRunHistory::Stats)};
  }
};

// What a run list selects; empty texts and absent times select everything.
struct RunListQuery {
  std::string FlowId;  // a canonical UUID, or empty
  std::string Status;  // "ok", "error" or empty
  std::string Source;  // "webhook", "link", "schedule", "event" or empty
  std::optional<utils::TimePoint> From, To;  // on the start time, both inclusive
  std::int64_t Page = 1;   // from 1
  std::int64_t Limit = 50;  // 1 to 200
};

// The number of runs matching the query's filters.
Result<std::int64_t> CountRuns(Handle& h, const RunListQuery& q);
// One page of them, newest first, without their data, each with its flow's name.
Result<std::vector<SchemaRunHistory>> ListRuns(Handle& h, const RunListQuery& q);

// One run with its data, and the definition of the revision that ran (from the
// archive, else the saved definition while it is that revision; empty when gone).
// "record not found" when no run has the id.
struct RunDetail {
  SchemaRunHistory Run;
  RawJson Definition;
};
Result<RunDetail> FindRun(Handle& h, std::string_view id);

// The name the run history's writer shows in pg_stat_activity: its session of
// its own, for COPY in the binary form, which the pool's driver does not speak.
inline constexpr std::string_view kRunHistoryApplicationName = "quelta run history";

// Stores `runs` with one binary COPY through `session` in one transaction (all
// or none); each run carries its id. The transaction does not wait for its commit
// to reach the disk (synchronous_commit off): a crash of the database may lose
// the last moments of history, never make it inconsistent. Fails as
// Session::CopyBinary does.
Result<void> InsertRuns(Session& session, const std::vector<SchemaRunHistory>& runs);

// Retention, each statement deleting at most `batch` rows and giving how many it
// deleted: runs started before `before`; runs beyond the newest `keep` of their
// flow; runs of flows that no longer exist.
Result<std::int64_t> DeleteRunsBefore(Handle& h, utils::TimePoint before, std::int64_t batch);
// The flows with more than `keep` runs.
Result<std::vector<std::string>> FlowsWithRunsBeyond(Handle& h, std::int64_t keep);
// The newest run of `flowId` past its newest `keep` (its start time and id, as
// the database writes them), or nothing when the flow has no more runs than that.
struct RunCut {
  std::string StartedAt;
  std::string Id;
};
Result<std::optional<RunCut>> FindRunCut(Handle& h, const std::string& flowId, std::int64_t keep);
// Runs of `flowId` that started at or before `cut` (in (start, id) order), at
// most `batch` of them. The cut is found once: runs recorded meanwhile are
// newer and stay, and no batch counts its way past the kept runs again.
Result<std::int64_t> DeleteRunsUpTo(Handle& h, const std::string& flowId, const RunCut& cut, std::int64_t batch);
Result<std::int64_t> DeleteRunsOfDeletedFlows(Handle& h, std::int64_t batch);

}  // namespace quelta::db
