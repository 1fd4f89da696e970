#include "pkg/server/runtime/run_history.h"

#include <algorithm>

#include "pkg/server/runtime/events.h"
#include "pkg/server/runtime/server_metrics.h"
#include "pkg/utils/log.h"

namespace quelta::server {

namespace {

// What a secret variable's value is replaced with, as the variable endpoints show it.
constexpr std::string_view kSecretMask = "*******";
// The data bytes the buffer holds at most besides the record count: records with
// large bodies drop the oldest sooner instead of filling memory.
constexpr std::size_t kBufferedDataBytes = 64u * 1024 * 1024;

// Replaces every occurrence of each secret in `text`; whether any was found.
bool MaskText(std::string& text, const std::vector<std::string>& secrets) {
  bool found = false;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kSecretMask.size())) {
      text.replace(at, secret.size(), kSecretMask);
      found = true;
    }
  }
  return found;
}

// Masks the secrets in every string, key and scalar of `root`. Walks with a stack
// of its own: the depth of posted data never reaches the call stack.
void MaskValue(Json& root, const std::vector<std::string>& secrets) {
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      MaskText(v->get_ref<std::string&>(), secrets);
    } else if (v->is_array()) {
      for (auto& item : *v) todo.push_back(&item);
    } else if (v->is_object()) {
      Json::object_t& members = v->get_ref<Json::object_t&>();
      std::vector<std::pair<std::string, std::string>> renamed;
      for (auto& [key, item] : members) {
        std::string masked = key;
        if (MaskText(masked, secrets)) renamed.emplace_back(key, std::move(masked));
      }
      for (auto& [from, to] : renamed) {
        Json moved = std::move(members[from]);
        members.erase(from);
        members[to] = std::move(moved);
      }
      for (auto& [key, item] : members) todo.push_back(&item);
    } else if (!v->is_null()) {
      // A number or boolean whose text (as the system writes it) holds a secret.
      auto text = utils::WriteJson(*v);
      if (text && MaskText(*text, secrets)) *v = std::move(*text);
    }
  }
}

// The first `cap` bytes of `text`, not splitting a UTF-8 sequence.
std::string_view Head(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string JsonString(std::string_view text) {
  std::string out;
  utils::AppendJsonString(out, text);
  return out;
}

std::optional<std::string> Present(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The bytes of data a record holds, as its envelopes counted them.
std::size_t DataBytes(const RunRecord& r) {
  std::size_t n = 0;
  if (r.Input) n += static_cast<std::size_t>(std::max<int64_t>(r.Input->ByteSize, 0));
  if (r.Output) n += static_cast<std::size_t>(std::max<int64_t>(r.Output->ByteSize, 0));
  for (const auto& step : r.Trace)
    if (step.DataKept) n += static_cast<std::size_t>(std::max<int64_t>(step.Envelope.ByteSize, 0));
  return n + 1024;  // the facts and the envelopes' own members
}

std::string EnvelopeText(const data::Envelope& env) {
  auto text = data::ToJson(env);
  return text ? std::move(*text) : std::string("null");
}

}  // namespace

RunDataKept RunDataKeptOf(const flow::TFlow& def) {
  if (def.Conf.RunHistory == "none") return RunDataKept::kNone;
  if (def.Conf.RunHistory == "always") return RunDataKept::kAlways;
  return RunDataKept::kOnError;
}

// ---- RunTrace ----

RunTrace::RunTrace(std::shared_ptr<const engine2::PreparedFlow> flow, RunDataKept kept, std::size_t steps)
    : flow_(std::move(flow)), allData_(kept == RunDataKept::kAlways) {
  utils::MutexLock g(mu_);
  steps_.reserve(steps);
}

bool RunTrace::changesInputInPlace(const std::string& nodeId) const {
  const flow::TNode* node = flow_->NodeById(nodeId);
  const nodespec::NodeSpec* spec = node ? flow_->Of(*node).Spec : nullptr;
  return spec && spec->ChangesInputInPlace;
}

void RunTrace::Add(const data::Envelope& envelope) {
  // Fails to compile when Metadata gains a member, which must then be traced too.
  static_assert(sizeof(data::Metadata) == 5 * sizeof(std::string) + 56, "trace Metadata's new member");
  const data::Metadata& meta = envelope.Meta;
  const bool ownFlow = meta.FlowId == flow_->Def.Id;
  // Without "always": only the input of a node of this flow that may fail with it
  // and leaves it as it is.
  const bool keep = allData_ || (ownFlow && !meta.DstNodeId.empty() && !changesInputInPlace(meta.DstNodeId));
  std::vector<std::shared_ptr<const Json>> released;  // freed after the lock
  utils::MutexLock g(mu_);
  if (!allData_ && ownFlow && !meta.SrcNodeId.empty()) {
    // The node this comes from ran on: its input is no longer the failing one's.
    std::erase_if(held_, [&](std::size_t i) REQUIRES(mu_) {
      Step& held = steps_[i];
      if (held.DstNodeId.View() != meta.SrcNodeId) return false;
      released.push_back(std::move(held.Data));
      dropData(held);
      return true;
    });
  }
  // Made in place, a step costs no move.
  Step& step = steps_.emplace_back();
  if (keep && !allData_) held_.push_back(steps_.size() - 1);
  step.Id.Set(envelope.Id);
  step.Origin.Set(envelope.Origin);
  step.Kind.Set(envelope.Kind);
  step.Format.Set(envelope.Format);
  step.Type.Set(envelope.Type);
  step.ByteSize = envelope.ByteSize;
  step.ByteSizeOfData = envelope.ByteSizeOfData;
  if (keep) {
    step.Raw = envelope.Raw;
    step.Data = envelope.Data;
  }
  step.DataKept = keep;
  step.OwnFlow = ownFlow;
  if (!ownFlow) step.FlowId.Set(meta.FlowId);
  step.DstNodeId.Set(meta.DstNodeId);
  step.DestNodeKey.Set(meta.DestNodeKey);
  step.SrcNodeId.Set(meta.SrcNodeId);
  step.SrcNodeKey.Set(meta.SrcNodeKey);
  step.TsCreated = meta.TsCreated;
  step.ExecTimeSec = meta.ExecTimeSec;
  step.StackOrder = meta.StackOrder;
  step.StackPosition = meta.StackPosition;
  step.DstInternal = meta.DstInternal;
  step.IsDefaultInput = meta.IsDefaultInput;
  step.WebInput = meta.WebInput;
  step.WebOutput = meta.WebOutput;
  step.IsSubFlow = meta.IsSubFlow || !ownFlow;  // envelopes of other flows are marked as subflow ones
}

void RunTrace::dropData(Step& step) {
  step.Data.reset();
  step.Raw.reset();
  step.DataKept = false;
}

TraceStep RunTrace::envelopeOf(Step& step) const {
  TraceStep out{.DataKept = step.DataKept};
  data::Envelope& e = out.Envelope;
  e.Id = step.Id.View();
  e.Origin = step.Origin.View();
  e.Kind = step.Kind.View();
  e.Format = step.Format.View();
  e.Type = step.Type.View();
  e.ByteSize = step.ByteSize;
  e.ByteSizeOfData = step.ByteSizeOfData;
  e.Raw = std::move(step.Raw);
  e.Data = std::move(step.Data);
  data::Metadata& m = e.Meta;
  m.FlowId = step.OwnFlow ? std::string_view(flow_->Def.Id) : step.FlowId.View();
  m.IsSubFlow = step.IsSubFlow;
  m.DstNodeId = step.DstNodeId.View();
  m.DestNodeKey = step.DestNodeKey.View();
  m.SrcNodeId = step.SrcNodeId.View();
  m.SrcNodeKey = step.SrcNodeKey.View();
  m.TsCreated = step.TsCreated;
  m.ExecTimeSec = step.ExecTimeSec;
  m.StackOrder = step.StackOrder;
  m.StackPosition = step.StackPosition;
  m.DstInternal = step.DstInternal;
  m.IsDefaultInput = step.IsDefaultInput;
  m.WebInput = step.WebInput;
  m.WebOutput = step.WebOutput;
  return out;
}

std::vector<TraceStep> RunTrace::Take(std::string_view failedNodeId) {
  std::vector<Step> steps;
  {
    utils::MutexLock g(mu_);
    steps = std::move(steps_);
    held_.clear();
  }
  if (!allData_) {
    bool failedInputSeen = false;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (!it->DataKept) continue;
      const bool failedInput = !failedInputSeen && !failedNodeId.empty() && it->DstNodeId.View() == failedNodeId;
      failedInputSeen = failedInputSeen || failedInput;
      if (!failedInput) dropData(*it);
    }
  }
  std::vector<TraceStep> out;
  out.reserve(steps.size());
  for (Step& step : steps) out.push_back(envelopeOf(step));
  return out;
}

std::shared_ptr<RunTrace> StartRunTrace(const std::shared_ptr<const engine2::PreparedFlow>& flow) {
  const flow::TFlow& def = flow->Def;
  const RunDataKept kept = RunDataKeptOf(def);
  if (kept == RunDataKept::kNone) return nullptr;
  // About one traced envelope per node, and the flow's input and output.
  const auto steps = static_cast<std::size_t>(def.CountNodes()) + 2;
  return std::make_shared<RunTrace>(flow, kept, steps);
}

engine2::TEngine2Facilities WithRunTrace(const engine2::TEngine2Facilities& facilities,
                                         const std::shared_ptr<RunTrace>& trace) {
  engine2::TEngine2Facilities out = facilities;
  if (trace) out.EgressTrace = [trace](const data::Envelope& env) { trace->Add(env); };
  return out;
}

// ---- Records ----

RunRecord MakeRunRecord(const CachedFlow& def, RunFacts facts, const Result<engine2::RunResult>& run,
                        const std::shared_ptr<RunTrace>& trace) {
  RunRecord r;
  db::SchemaRunHistory& row = r.Row;
  const flow::TFlow& f = def.Def();
  row.FlowId = def.Id();
  row.Revision = def.Revision();
  row.Source = std::move(facts.Source);
  row.WebhookKey = std::move(facts.WebhookKey);
  row.LinkKey = std::move(facts.LinkKey);
  row.TriggerId = std::move(facts.TriggerId);
  row.EventId = std::move(facts.EventId);
  row.HttpStatus = facts.HttpStatus;
  row.StartedAt = facts.StartedAt;
  bool failed = true;
  if (!run) {
    row.Error = run.error().message;  // the flow refused its input: nothing ran
  } else {
    // A run fails by an error, or by the flow's own word (a status node's "not-ok").
    failed = !run->Ran || run->Status == "error" || run->Status == "not-ok";
    row.DurationMs = RunDurationMs(run->Elapsed);
    row.StatusMessage = Present(run->StatusMessage);
    // A failed node's own text: the runners' wrapping would repeat the node's name.
    if (!run->Ran) row.Error = run->FailedNodeError.empty() ? run->Ran.error().message : run->FailedNodeError;
    if (failed) row.FailedNodeId = Present(run->FailedNodeId);
    r.Stats = run->Stats;
  }
  row.Status = failed ? "error" : "ok";

  const RunDataKept kept = RunDataKeptOf(f);
  r.KeepData = kept == RunDataKept::kAlways || (kept == RunDataKept::kOnError && failed);
  if (r.KeepData && run) {
    r.Input = run->Input;
    r.Output = run->Output;
  }
  if (r.KeepData && trace) r.Trace = trace->Take(row.FailedNodeId.value_or(""));
  return r;
}

std::string MaskAndCap(std::string_view text, const std::vector<std::string>& secrets, bool& cut) {
  std::string out(text);
  bool anySecret = false;
  for (const auto& s : secrets) anySecret = anySecret || (!s.empty() && out.find(s) != std::string::npos);
  if (anySecret) {
    auto value = utils::ReadJson(out);
    if (value) {
      MaskValue(*value, secrets);
      auto written = utils::WriteJson(*value);
      out = written ? std::move(*written) : JsonString(std::string(kSecretMask));
    } else {
      MaskText(out, secrets);
      out = JsonString(out);
    }
  }
  if (out.size() <= kRunDataCap) return out;
  cut = true;
  return JsonString(Head(out, kRunDataCap));
}

// ---- RunHistory ----

RunHistory::RunHistory(std::shared_ptr<db::Pool> db, SecretValues secrets, Options options)
    : db_(std::move(db)), secrets_(std::move(secrets)), options_(options) {}

RunHistory::~RunHistory() { Stop(); }

void RunHistory::Start() {
  utils::MutexLock g(mu_);
  if (started_ || stopping_ || !db_) return;
  started_ = true;
  // The one thread of the run history: every write happens here, off the runs' threads.
  if (!writer_.Submit([this] { writeLoop(); })) log::Error("[run history] writer could not start");
}

void RunHistory::Stop() {
  {
    utils::MutexLock g(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.NotifyAll();
  writer_.Wait();
  utils::MutexLock g(mu_);
  // Records that came too late (or with no writer ever started) are lost.
  finished_ += buffer_.size();
  if (!buffer_.empty()) Metrics().RunRecordsDropped.Add(buffer_.size());
  buffer_.clear();
  done_.NotifyAll();
}

void RunHistory::Record(RunRecord record) {
  bool warn = false, wake = false;
  std::uint64_t dropped = 0;
  {
    utils::MutexLock g(mu_);
    ++added_;
    if (stopping_ || !started_) {
      ++finished_;
      Metrics().RunRecordsDropped.Add();
      return;
    }
    bufferedBytes_ += DataBytes(record);
    buffer_.push_back(std::move(record));
    // The writer waits for the first record, then for a full batch.
    wake = buffer_.size() == 1 || buffer_.size() == options_.Batch;
    while (buffer_.size() > options_.Capacity || (bufferedBytes_ > kBufferedDataBytes && buffer_.size() > 1)) {
      bufferedBytes_ -= DataBytes(buffer_.front());
      buffer_.pop_front();
      ++finished_;
      ++droppedSinceWarn_;
      Metrics().RunRecordsDropped.Add();
    }
    const auto now = std::chrono::steady_clock::now();
    if (droppedSinceWarn_ > 0 && now - lastWarn_ >= options_.WarnInterval) {
      warn = true;
      dropped = droppedSinceWarn_;
      droppedSinceWarn_ = 0;
      lastWarn_ = now;
    }
  }
  if (wake) wake_.NotifyOne();
  if (warn) log::Warn("[run history] buffer full, oldest unwritten records dropped", {{"dropped", dropped}});
}

bool RunHistory::Flush(std::chrono::milliseconds limit) {
  utils::MutexLock g(mu_);
  const std::uint64_t target = added_;
  return done_.WaitFor(g, limit, [&]() REQUIRES(mu_) { return finished_ >= target; });
}

void RunHistory::writeLoop() {
  std::vector<RunRecord> batch;
  for (;;) {
    {
      utils::MutexLock g(mu_);
      wake_.Wait(g, [&]() REQUIRES(mu_) { return stopping_ || !buffer_.empty(); });
      if (buffer_.empty()) {  // stopping, and everything written
        session_.reset();
        return;
      }
      wake_.WaitFor(g, options_.Gather,
                    [&]() REQUIRES(mu_) { return stopping_ || buffer_.size() >= options_.Batch; });
      while (!buffer_.empty() && batch.size() < options_.Batch) {
        bufferedBytes_ -= DataBytes(buffer_.front());
        batch.push_back(std::move(buffer_.front()));
        buffer_.pop_front();
      }
    }
    const std::size_t n = batch.size();
    writeBatch(batch);
    batch.clear();
    utils::MutexLock g(mu_);
    finished_ += n;
    done_.NotifyAll();
  }
}

void RunHistory::writeBatch(std::vector<RunRecord>& batch) {
  bool anyData = false;
  for (const auto& r : batch) anyData = anyData || r.KeepData;
  std::vector<std::string> secrets;
  if (anyData && secrets_) {
    auto read = secrets_();
    if (read) {
      secrets = std::move(*read);
    } else {
      // Unmasked data must not be stored: the batch keeps its facts only.
      log::Warn("[run history] secret values unreadable, run data not kept", {log::Err(read.error())});
      for (auto& r : batch) r.KeepData = false;
    }
  }
  std::vector<db::SchemaRunHistory> rows;
  rows.reserve(batch.size());
  // Time-ordered ids from the writer's clock: the primary key grows at its end.
  const auto now = std::chrono::system_clock::now();
  for (auto& r : batch) {
    db::SchemaRunHistory row = std::move(r.Row);
    row.Id = db::Uuid::NewV7(now);
    if (r.Stats) row.Stats = db::RawJson{engine2::ToJson(*r.Stats)};
    if (r.KeepData) {
      bool cut = false;
      row.Input.text = MaskAndCap(r.Input ? EnvelopeText(*r.Input) : "null", secrets, cut);
      row.Output.text = MaskAndCap(r.Output ? EnvelopeText(*r.Output) : "null", secrets, cut);
      std::string trace = "[";
      for (const auto& step : r.Trace) {
        if (trace.size() > 1) trace += ',';
        std::string text = EnvelopeText(step.Envelope);
        // An envelope's form is one object: the mark goes before its closing brace.
        if (!step.DataKept && text.ends_with('}')) text.insert(text.size() - 1, ",\"data_kept\":false");
        trace += text;
        if (trace.size() > 2 * kRunDataCap) break;  // capped below anyway
      }
      if (trace.back() == ',') trace.pop_back();
      trace += ']';
      row.Trace.text = MaskAndCap(trace, secrets, cut);
      row.DataCut = cut;
    }
    rows.push_back(std::move(row));
  }
  if (auto ok = insert(rows); !ok) {
    log::Warn("[run history] write failed, records dropped", {log::Err(ok.error()), {"records", rows.size()}});
    Metrics().RunRecordsDropped.Add(rows.size());
    return;
  }
  Metrics().RunsRecorded.Add(rows.size());
}

Result<void> RunHistory::insert(const std::vector<db::SchemaRunHistory>& rows) {
  for (;;) {
    const bool fresh = !session_ || session_->Broken();
    if (fresh) {
      session_.reset();
      auto opened = db_->OpenSession(db::kRunHistoryApplicationName);
      if (!opened) return std::unexpected(opened.error());
      session_ = std::move(*opened);
    }
    auto ok = db::InsertRuns(*session_, rows);
    // A connection that was lost while idle (the database restarted, the backend
    // ended) is found out by this batch: it goes once more on a new one. Should the
    // lost one have stored it, the ids it carries refuse the second.
    if (ok || fresh || !db::IsUnavailable(ok.error())) return ok;
    session_.reset();
  }
}

}  // namespace quelta::server
