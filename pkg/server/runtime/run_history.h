#pragma once
// The run history recorder: what a finished live run leaves behind, buffered on
// the run's thread and written to table `run_history` by one writer in batches.
//
//   auto trace = StartRunTrace(prepared);       // null when the flow keeps no data
//   auto run = engine2::RunFlow({..., .Facilities = WithRunTrace(facilities, trace)});
//   history.Record(MakeRunRecord(def, facts, run, trace));  // never blocks

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/data/data.h"
#include "pkg/db/pool.h"
#include "pkg/db/schema_run_history.h"
#include "pkg/engine2/facilities.h"
#include "pkg/engine2/run.h"
#include "pkg/server/runtime/cache.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/executor.h"
#include "pkg/utils/mutex.h"

namespace quelta::server {

// What the history keeps of a flow's runs besides their facts: the flow setting
// conf.run_history.
enum class RunDataKept : std::uint8_t { kNone, kOnError, kAlways };
RunDataKept RunDataKeptOf(const flow::TFlow& def);

// One traced envelope and whether its data was kept: "on_error" keeps the
// steps of a run, but data only for the failing node's input.
struct TraceStep {
  data::Envelope Envelope;  // without data when DataKept is false
  bool DataKept = true;
};

// The trace of one run: every envelope the engine traces, held (not written) until
// the run's record is written. Thread-safe: the engine calls it from the threads of
// one run (several with parallel branches).
//
// With "always" every envelope keeps its data. With "on_error" the trace holds no
// reference to data a later node could change in place (such a reference makes
// that node copy the data): it holds a node's input only until the node emits,
// and never the input of a node whose type changes its input in place
// (NodeSpec::ChangesInputInPlace) nor of other flows' nodes. Take then keeps only
// the failing node's.
//
// A run that does not fail throws its trace away, so a step allocates nothing for
// the texts of a usual envelope: they are copied in place (ids of up to 36 bytes,
// UUIDs), the flow's own id not at all, and the envelopes are made again only by
// Take.
class RunTrace {
 public:
  // `steps`: the number of steps expected, room for which is taken at once.
  RunTrace(std::shared_ptr<const engine2::PreparedFlow> flow, RunDataKept kept, std::size_t steps);
  void Add(const data::Envelope& envelope);
  // The steps in the order traced. With "on_error", data only on the last input
  // of `failedNodeId` (none when it is empty or its input was not held).
  std::vector<TraceStep> Take(std::string_view failedNodeId);

 private:
  // A copy of a text: in place when it has at most N bytes, else on the heap.
  template <std::size_t N>
  class InPlaceText {
   public:
    // Set once.
    void Set(std::string_view text) {
      if (text.size() > N) return setLonger(text);
      std::copy(text.begin(), text.end(), chars_.begin());
      size_ = static_cast<std::uint8_t>(text.size());
    }
    std::string_view View() const { return longer_ ? std::string_view(*longer_) : std::string_view(chars_.data(), size_); }

   private:
    [[gnu::noinline]] void setLonger(std::string_view text) { longer_ = std::make_unique<std::string>(text); }
    static_assert(N < 256);
    std::array<char, N> chars_;
    std::uint8_t size_ = 0;
    std::unique_ptr<std::string> longer_;
  };
  using IdText = InPlaceText<36>;
  using NameText = InPlaceText<15>;
  // One traced envelope: a copy of its members, and its data while held.
  struct Step {
    IdText Id, DstNodeId, DestNodeKey, SrcNodeId, SrcNodeKey;
    IdText FlowId;  // for another flow's envelope only
    NameText Origin, Kind, Format, Type;
    std::int64_t ByteSize = 0;
    std::shared_ptr<const data::RawText> Raw;  // Raw and Data only while held
    std::shared_ptr<const Json> Data;
    data::Time TsCreated{};
    double ExecTimeSec = 0;
    std::int64_t StackOrder = 0, StackPosition = 0;
    bool DstInternal = false, OwnFlow = false, IsSubFlow = false, IsDefaultInput = false, WebInput = false,
         WebOutput = false;
    bool ByteSizeOfData = false, DataKept = false;
  };
  bool changesInputInPlace(const std::string& nodeId) const;
  // Lets go of a step's data: it is no longer kept.
  static void dropData(Step& step);
  TraceStep envelopeOf(Step& step) const;

  const std::shared_ptr<const engine2::PreparedFlow> flow_;
  const bool allData_;
  utils::Mutex mu_;
  std::vector<Step> steps_ GUARDED_BY(mu_);
  std::vector<std::size_t> held_ GUARDED_BY(mu_);  // without "always": the steps still holding data
};

// A trace for a run of `flow`, or null when its setting keeps no data.
std::shared_ptr<RunTrace> StartRunTrace(const std::shared_ptr<const engine2::PreparedFlow>& flow);
// `facilities` with the trace sink of `trace` (unchanged when it is null).
engine2::TEngine2Facilities WithRunTrace(const engine2::TEngine2Facilities& facilities,
                                         const std::shared_ptr<RunTrace>& trace);

// The facts of a run that the run itself does not know.
struct RunFacts {
  std::string Source;  // "webhook", "link", "schedule", "event"
  std::optional<std::string> WebhookKey, LinkKey, TriggerId, EventId;
  std::optional<int> HttpStatus;  // what the caller was answered
  utils::TimePoint StartedAt;
};

// A finished run as the history buffers it: its facts, and its data still as the
// run left it (the writer serialises, masks and caps it). A plain value.
struct RunRecord {
  db::SchemaRunHistory Row;  // the facts; Stats, Input, Output and Trace empty
  std::optional<engine2::TEngineStats> Stats;  // written into Row by the writer
  std::shared_ptr<const data::Envelope> Input;
  std::optional<data::Envelope> Output;
  std::vector<TraceStep> Trace;
  bool KeepData = false;
};

// The record of a run of `def` (`run`: as RunFlow gave it, refused input
// included) with `facts`; its data kept when the flow's setting asks for it.
RunRecord MakeRunRecord(const CachedFlow& def, RunFacts facts, const Result<engine2::RunResult>& run,
                        const std::shared_ptr<RunTrace>& trace);

// The largest text of one of a record's input, output and trace; a longer one is
// kept as the JSON string of its first bytes.
inline constexpr std::size_t kRunDataCap = 64 * 1024;

// `text` (JSON) with every occurrence of each of `secrets` in its strings, keys and
// scalars replaced by the mask, then capped at kRunDataCap: the JSON text to store,
// `cut` set when it was capped. Text that does not parse is stored as a JSON string.
std::string MaskAndCap(std::string_view text, const std::vector<std::string>& secrets, bool& cut);

// Buffers run records and writes them in batches on one writer thread, through a
// database session of its own (binary COPY). Record never blocks: a full buffer
// drops its oldest record (counted in the metrics, one warning a minute); so does
// a batch the database refuses or cannot be reached for. Thread-safe.
class RunHistory {
 public:
  struct Options {
    std::size_t Capacity = 20000;  // records buffered at most
    std::size_t Batch = 500;       // records written by one statement at most
    // How long the writer waits for a full batch once records are buffered: one
    // statement for many records costs the database far less per record.
    std::chrono::milliseconds Gather{100};
    std::chrono::milliseconds WarnInterval{60000};
  };
  // `secrets` gives the clear values of the secret variables when a batch with
  // data is written (a failure: the batch's data is dropped, its facts kept).
  using SecretValues = std::function<Result<std::vector<std::string>>()>;
  RunHistory(std::shared_ptr<db::Pool> db, SecretValues secrets, Options options);
  RunHistory(std::shared_ptr<db::Pool> db, SecretValues secrets) : RunHistory(std::move(db), std::move(secrets), Options{}) {}
  ~RunHistory();
  RunHistory(const RunHistory&) = delete;
  RunHistory& operator=(const RunHistory&) = delete;

  // Starts the writer; Stop writes what is buffered and ends it (both idempotent).
  void Start();
  void Stop();
  // Buffers `record` for the writer. After Stop, or with no database, drops it.
  void Record(RunRecord record);
  // Waits until every record buffered before the call was written or dropped;
  // false on time-out. For tests and shutdown.
  bool Flush(std::chrono::milliseconds limit);

 private:
  void writeLoop();
  void writeBatch(std::vector<RunRecord>& batch);
  // Stores `rows` through session_, opening it when there is none or it broke.
  Result<void> insert(const std::vector<db::SchemaRunHistory>& rows);

  const std::shared_ptr<db::Pool> db_;
  const SecretValues secrets_;
  const Options options_;
  utils::Mutex mu_;
  utils::CondVar wake_;  // the writer: records arrived or stop
  utils::CondVar done_;  // Flush: a batch was written
  std::deque<RunRecord> buffer_ GUARDED_BY(mu_);
  std::size_t bufferedBytes_ GUARDED_BY(mu_) = 0;  // DataBytes of the buffered records
  std::uint64_t added_ GUARDED_BY(mu_) = 0;        // records ever given to Record
  std::uint64_t finished_ GUARDED_BY(mu_) = 0;     // of them, written, refused or dropped
  std::uint64_t droppedSinceWarn_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point lastWarn_ GUARDED_BY(mu_){};
  bool stopping_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  // The writer's connection, opened at its first batch and again after it broke.
  // The writer thread's alone.
  std::unique_ptr<db::Session> session_;
  // Runs writeLoop; Stop waits for it to end.
  utils::Executor writer_{"run history", 1};
};

}  // namespace quelta::server
