// Node execution: the one road every node run takes (instance, stamped input,
// store copies, facilities, expressions, RunWithContext, outputs, copy-back),
// and the facility functions lent to nodes. The run's lock is taken once on
// the way in (counts and store copies), once per emitted envelope, and once on
// the way out (count and copy-back).

#include <chrono>
#include <optional>

#include "pkg/engine2/meta_keys.h"
#include "pkg/engine2/node_runner.h"
#include "pkg/engine2/vars.h"
#include "pkg/registry/registry.h"

namespace quelta::engine2 {
namespace {

// Writes "  done: <node>" when a node execution ends, on every way out.
struct AfterRunNode {
  DebugFn debug;
  const flow::TNode& node;
  ~AfterRunNode() {
    if (debug) debug("  done: " + node.String());
  }
};

// Whether `copy`, a node's meta copy (live values as CopyStore gives them, with
// node_id and node_name set), holds what copying `live` would give: the two agree
// key by key, those two keys left out. Numbers compare by value, so an integer
// matches the double that the copy through JSON made of it; a value that the copy
// changes otherwise (a byte list) or leaves out never matches.
bool IsCopyOfLive(const store::ValueMap& live, const store::ValueMap& copy) {
  auto skipOwn = [](store::ValueMap::const_iterator it, store::ValueMap::const_iterator end) {
    while (it != end && (it->first == kMetaNodeId || it->first == kMetaNodeName)) ++it;
    return it;
  };
  auto l = skipOwn(live.begin(), live.end());
  auto c = skipOwn(copy.begin(), copy.end());
  while (l != live.end() && c != copy.end()) {
    if (l->first != c->first || l->second != c->second) return false;
    l = skipOwn(std::next(l), live.end());
    c = skipOwn(std::next(c), copy.end());
  }
  return l == live.end() && c == copy.end();
}

}  // namespace

std::shared_ptr<nodespec::INode> NodeRunner::instanceOf(const flow::TNode& node, const NodeRunStyle& style,
                                                        Error& err) {
  const PreparedFlow& prepared = *state_.Prepared;
  const PreparedNode& found = prepared.Of(node);
  const bool cached = style.UseNodeCache && found.Cached;
  if (cached) {
    if (auto it = state_.NodeCache.find(node.Id); it != state_.NodeCache.end()) {
      if (state_.debugOn()) state_.debug("runNode", "  from cache: " + node.String());
      return it->second;
    }
  }
  // Without a factory (its registration ended) the registry gives the error.
  auto made = found.Factory ? Result<std::shared_ptr<nodespec::INode>>((*found.Factory)())
                            : prepared.Types->GetNodeInstance(node.NodeType);
  if (!made) {
    err = made.error();
    return nullptr;
  }
  if (cached) {
    if (state_.debugOn()) state_.debug("runNode", "  cached: " + node.String());
    state_.NodeCache[node.Id] = *made;
  }
  return std::move(*made);
}

Result<void> NodeRunner::Run(const flow::TNode& node, data::Envelope&& input, const NodeRunStyle& style,
                             std::vector<data::Envelope>& outputs) {
  auto failed = [this, &node](const std::string& why) {
    {
      utils::WriterLock w(state_.Lock);
      if (state_.FailedNodeId.empty()) {
        state_.FailedNodeId = node.Id;
        state_.FailedNodeError = why;
      }
    }
    return Fail("    failed: " + node.String() + ": ! " + why);
  };
  if (state_.debugOn()) {
    std::string line = "  run: " + node.String();
    if (style.StampStackPosition) line += " pos(" + std::to_string(node.StackLevelPos) + ")";
    state_.debug("hookBeforeRunNode", line);
  }
  AfterRunNode after{state_.debugFn("hookAfterRunNode"), node};

  Error noInstance;
  auto instance = instanceOf(node, style, noInstance);
  if (!instance) return failed(noInstance.message);
  const auto start = std::chrono::steady_clock::now();

  input.Meta.FlowId = state_.Flow().Id;
  if (!style.KeepRoutedDestination || input.Meta.DstNodeId.empty()) input.Meta.DstNodeId = node.Id;
  if (!style.KeepRoutedDestination || input.Meta.DestNodeKey.empty()) input.Meta.DestNodeKey = "in";
  if (style.TraceInput && state_.Facilities.EgressTrace) state_.Facilities.EgressTrace(input);

  const Emission emission{node, style, start, outputs};
  std::shared_ptr<Execution> exec;
  // A node's exception must not unwind through the runners (or out of a
  // parallel level's thread): it is this node's failure.
  Result<void> ran;
  try {
    // The context is made in place as the node's argument: never moved, and
    // destroyed once.
    ran = instance->RunWithContext(context(node, std::move(input), style, emission, exec));
  } catch (const std::exception& ex) {
    ran = Fail(std::string("unexpected exception: ") + ex.what());
  } catch (...) {
    ran = Fail("unexpected exception");
  }

  // Shared copies: the next node's copies of them cost nothing.
  std::optional<store::Store> data, webStore, brand;
  if (ran && !exec->ReadBack) data = exec->Data.SharedCopy();
  if (ran && style.WebPage) {
    webStore = exec->Web.SharedCopy();
    brand = exec->Brand.SharedCopy();
  }
  {
    utils::WriterLock w(state_.Lock);
    state_.Stats.CountNodesRan += 1;
    if (data) state_.Stores.StoreData = std::move(*data);
    if (webStore) state_.Stores.StoreWeb = std::move(*webStore);
    if (brand) state_.Stores.StoreBrand = std::move(*brand);
  }
  if (!ran) return failed(ran.error().message);
  return {};
}

nodespec::TNodeRunContext NodeRunner::context(const flow::TNode& node, data::Envelope&& input,
                                              const NodeRunStyle& style, const Emission& emission,
                                              std::shared_ptr<Execution>& exec) {
  // The node holds the input's data from here on: with no other reference left
  // (a queued graph envelope nobody traced), the node may change it in place.
  // Moved in as the context is made, not assigned over a default envelope.
  nodespec::TNodeRunContext rc{.InputKey = input.Meta.DestNodeKey, .InputEnv = std::move(input)};
  {
    utils::WriterLock w(state_.Lock);
    state_.Stats.BytesNodeInputs += rc.InputEnv.ByteSize;
    if (style.CountEveryInput || rc.InputEnv.Meta.IsDefaultInput) state_.Stats.CountNodeInputs += 1;
    exec = copyStores(node, rc.EngineCtx);
  }
  lendFacilities(rc.EngineCtx, &exec->ReadBack);
  // The definition's own configuration, shared with the run's hold on it.
  rc.Config = nodespec::TNodeConfig::Sharing(std::shared_ptr<const Json>(state_.Prepared, &node.Config));
  // Two pointers: the function holds them in place, without an allocation. The
  // emitted envelope is taken by reference and moved once, into the outputs (an
  // envelope is costly to move: a dozen texts).
  rc.OutputFn = [this, &emission](const std::string& key, data::Envelope&& out) { emit(emission, key, std::move(out)); };
  if (state_.debugOn()) state_.debug("runNode", "     " + rc.InputKey + " <- " + rc.InputEnv.String());

  if (const ConfigTemplate* config = state_.Prepared->Of(node).Config) {
    substituteNodeConfig(state_.Live(), state_.Lock, rc, state_.debugFn("preprocessNodeConfig"), *config);
  }
  return rc;
}

void NodeRunner::emit(const Emission& to, const std::string& key, data::Envelope&& out) {
  const flow::TNode& node = to.Node;
  const NodeRunStyle& style = to.Style;
  out.Origin = data::kOriginNode;
  out.Meta.ExecTimeSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - to.Start).count();
  out.Meta.FlowId = state_.Flow().Id;
  if (style.StampStackPosition) {
    out.Meta.StackPosition = node.StackLevelPos;
    if (style.Level) out.Meta.StackOrder = style.Level->Order;
  }
  if (style.WebPage) out.Meta.DstInternal = true;
  {
    utils::WriterLock w(state_.Lock);
    state_.Stats.CountNodeOutputs += 1;
    state_.Stats.BytesNodeOutputs += out.ByteSize;
    if (key == "error") {
      state_.Stats.CountNodeErrors += 1;
      (void)state_.Stores.StoreMeta.Set(kMetaNodeErrors, state_.Stats.CountNodeErrors);
    }
  }
  out.Meta.SrcNodeId = node.Id;
  out.Meta.SrcNodeKey = key;
  if (state_.debugOn()) state_.debug("runNodeOutputFn", "    " + key + " -> " + out.String());
  to.Outputs.push_back(std::move(out));
}

store::Store NodeRunner::metaCopy(const flow::TNode& node) const {
  const store::Store& live = state_.Stores.StoreMeta;
  const PreparedNode& found = state_.Prepared->Of(node);
  if (!found.Spec || !found.Spec->ReadsMeta) {
    store::Store empty = store::NewStore(live.Name);
    empty.FlowId = live.FlowId;
    return empty;
  }
  MetaCopyCache* cache = found.MetaCopies;
  std::shared_ptr<const store::ValueMap> values;
  if (cache) {
    utils::ReaderLock g(cache->Mutex);
    if (cache->Copy && cache->NodeName == node.Name && IsCopyOfLive(live.Values(), *cache->Copy)) values = cache->Copy;
  }
  if (!values) {
    store::Store copy = live.CopyStore();
    (void)copy.Set(kMetaNodeId, node.Id);
    (void)copy.Set(kMetaNodeName, node.Name);
    values = copy.GetAll();
    if (cache) {
      utils::WriterLock g(cache->Mutex);
      cache->Copy = values;
      cache->NodeName = node.Name;
    }
  }
  store::Store copy = store::Store::Sharing(live.Name, std::move(values));
  copy.FlowId = live.FlowId;
  copy.CreatedAt = live.CreatedAt;
  copy.UpdatedAt = std::chrono::system_clock::now();
  return copy;
}

NodeRunner::Execution::Execution(store::Store meta, const TEngineStores& live)
    : Meta(std::move(meta)),
      Vars(live.StoreVars.CopyStore()),
      Data(live.StoreData.CopyStore()),
      Web(live.StoreWeb.CopyStore()),
      Brand(live.StoreBrand.CopyStore()) {}

std::shared_ptr<NodeRunner::Execution> NodeRunner::copyStores(const flow::TNode& node,
                                                              nodespec::TEngineContext& ctx) const {
  auto exec = std::make_shared<Execution>(metaCopy(node), state_.Stores);
  ctx.StoreMeta = std::shared_ptr<store::Store>(exec, &exec->Meta);
  ctx.StoreVars = std::shared_ptr<store::Store>(exec, &exec->Vars);
  ctx.StoreData = std::shared_ptr<store::Store>(exec, &exec->Data);
  ctx.StoreWeb = std::shared_ptr<store::Store>(exec, &exec->Web);
  ctx.StoreBrand = std::shared_ptr<store::Store>(exec, &exec->Brand);
  return exec;
}

void NodeRunner::lendFacilities(nodespec::TEngineContext& ctx, bool* readBack) {
  RunState& s = state_;
  ctx.EngineLock = &s.Lock;
  ctx.RunSubFlow = [this, readBack](const std::string& flowId, const data::Envelope& in, bool inject, bool read,
                                    bool deepTrace) {
    bool readDone = false;
    auto result = subflow_(flowId, in, inject, read, deepTrace, readDone);
    if (readDone) *readBack = true;
    return result;
  };
  ctx.CreateScheduleTrigger = [&s](nodespec::TScheduleRequest request) -> Result<std::string> {
    if (!s.Facilities.CreateScheduleTrigger) return Fail("Engine does not have a scheduling facility available");
    request.SourceFlowId = s.Flow().Id;
    return s.Facilities.CreateScheduleTrigger(std::move(request));
  };
  ctx.CreateEvent = [&s](events::TEvent event) -> Result<events::TEvent> {
    if (!s.Facilities.CreateEvent) return Fail("Engine does not have an event facility available");
    event.SetSourceFlowId(s.Flow().Id);
    event.SetOriginFlowId(s.Ctx.OriginFlowId.empty() ? s.Flow().Id : s.Ctx.OriginFlowId);
    event.SetOriginTriggerId(s.Ctx.OriginTriggerId);
    return s.Facilities.CreateEvent(std::move(event));
  };
  ctx.SetStatus = [&s](const std::string& status, const std::string& message, const std::string& httpStatus) {
    utils::WriterLock w(s.Lock);
    (void)s.Stores.StoreMeta.Set(kMetaStatus, status);
    (void)s.Stores.StoreMeta.Set(kMetaStatusMessage, message);
    if (!httpStatus.empty()) (void)s.Stores.StoreMeta.Set(kMetaStatusHttp, httpStatus);
  };
  ctx.StoreSet = [&s](const std::string& prefix, const std::string& key, bool persist, Expiry expiry,
                      const std::string& valueJson) -> Result<void> {
    if (!s.Facilities.StoreSet) return Fail("StoreSet facility not available");
    return s.Facilities.StoreSet(prefix, key, persist, expiry, valueJson, s.Flow().Id);
  };
  ctx.StoreGet = [&s](const std::string& prefix, const std::string& key, bool persist,
                      bool noCache) -> Result<std::optional<Json>> {
    if (!s.Facilities.StoreGet) return Fail("StoreGet facility not available");
    return s.Facilities.StoreGet(prefix, key, persist, noCache);
  };
  ctx.StoreRemove = [&s](const std::string& prefix, const std::string& key) -> Result<void> {
    if (!s.Facilities.StoreRemove) return Fail("StoreRemove facility not available");
    return s.Facilities.StoreRemove(prefix, key);
  };
  ctx.StoreKeys = [&s](const std::string& prefix, bool persist, bool noCache,
                       int64_t limit) -> Result<std::optional<std::vector<std::string>>> {
    if (!s.Facilities.StoreKeys) return Fail("StoreKeys facility not available");
    return s.Facilities.StoreKeys(prefix, persist, noCache, limit);
  };
  ctx.SetFlowOutput = [&s](const data::Envelope& envelope) -> Result<void> {
    utils::WriterLock w(s.Lock);
    s.Data.UserOutput = std::make_shared<data::Envelope>(envelope);
    return {};
  };
}

}  // namespace quelta::engine2
