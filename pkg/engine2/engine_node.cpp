// Node execution: the one road every node run takes (instance, stamped input,
// store copies, facilities, expressions, RunWithContext, outputs, copy-back),
// and the facility functions lent to nodes.

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "pkg/engine2/engine.h"
#include "pkg/engine2/meta_keys.h"
#include "pkg/engine2/vars.h"

namespace quelta::engine2 {
namespace {

// What one execution's facility functions share with runNode.
struct ExecutionState {
  // Set when the node's RunSubFlow read the child's data store back: that
  // store, not the node's own copy, is then the run's data store.
  bool subflowReadBack = false;
};

// Writes "  done: <node>" when runNode ends, on every way out.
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

std::shared_ptr<nodespec::INode> E2::nodeInstance(const flow::TNode& node, Result<void>& err) {
  const bool cached = Ctx.ExecMode == flow::kModeGraph && Prepared->CachedNodes.contains(node.Id);
  if (cached) {
    if (auto it = NodeCache.find(node.Id); it != NodeCache.end()) {
      if (debugOn()) debug("runNode", "  from cache: " + node.String());
      return it->second;
    }
  }
  auto made = Prepared->Types->GetNodeInstance(node.NodeType);
  if (!made) {
    err = std::unexpected(made.error());
    return nullptr;
  }
  if (cached) {
    if (debugOn()) debug("runNode", "  cached: " + node.String());
    NodeCache[node.Id] = *made;
  }
  return std::move(*made);
}

Result<void> E2::runNode(const flow::TNode& node, data::Envelope& input, const flow::TaskStackLevel* level,
                         std::vector<data::Envelope>& outputs) {
  const bool task = Ctx.ExecMode == flow::kModeTask;
  const bool graph = Ctx.ExecMode == flow::kModeGraph;
  const bool web = Ctx.ExecMode == flow::kModeWeb;
  auto failed = [&node](const std::string& why) { return Fail("    failed: " + node.String() + ": ! " + why); };

  if (debugOn()) {
    debug("hookBeforeRunNode", task ? "  run: " + node.String() + " pos(" + std::to_string(node.StackLevelPos) + ")"
                                    : "  run: " + node.String());
  }
  AfterRunNode after{debugFn("hookAfterRunNode"), node};
  {
    std::unique_lock w(Lock);
    Stats.BytesNodeInputs += input.ByteSize;
  }

  Result<void> noInstance;
  auto instance = nodeInstance(node, noInstance);
  if (!instance) return failed(noInstance.error().message);
  const auto start = std::chrono::steady_clock::now();

  input.Meta.FlowId = Flow().Id;
  if (!graph || input.Meta.DstNodeId.empty()) input.Meta.DstNodeId = node.Id;
  if (!graph || input.Meta.DestNodeKey.empty()) input.Meta.DestNodeKey = "in";
  if (Facilities.EgressTrace && (task || web)) Facilities.EgressTrace(input);

  auto state = std::make_shared<ExecutionState>();
  nodespec::TNodeRunContext rc;
  rc.EngineCtx = GetEngineContext(node);
  rc.EngineCtx.RunSubFlow = [this, state](const std::string& flowId, const data::Envelope& in, bool inject,
                                          bool readBack, bool deepTrace) {
    bool readDone = false;
    auto result = runSubFlow(flowId, in, inject, readBack, deepTrace, readDone);
    if (readDone) state->subflowReadBack = true;
    return result;
  };
  rc.Config = nodespec::TNodeConfig(node.Config);
  rc.InputKey = input.Meta.DestNodeKey;
  rc.InputEnv = input;
  // The node holds the input's data from here on: with no other reference left
  // (a queued graph envelope nobody traced), the node may change it in place.
  input.Data.reset();
  input.Raw.reset();
  rc.OutputFn = [this, &node, level, start, task, web, &outputs](const std::string& key,
                                                                  const data::Envelope& emitted) {
    data::Envelope out = emitted;
    out.Origin = data::kOriginNode;
    out.Meta.ExecTimeSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.Meta.FlowId = Flow().Id;
    if (task) {
      out.Meta.StackPosition = node.StackLevelPos;
      if (level) out.Meta.StackOrder = level->Order;
    }
    if (web) out.Meta.DstInternal = true;
    {
      std::unique_lock w(Lock);
      Stats.CountNodeOutputs += 1;
      Stats.BytesNodeOutputs += out.ByteSize;
      if (key == "error") {
        Stats.CountNodeErrors += 1;
        (void)Stores.StoreMeta.Set(kMetaNodeErrors, Stats.CountNodeErrors);
      }
    }
    out.Meta.SrcNodeId = node.Id;
    out.Meta.SrcNodeKey = key;
    if (debugOn()) debug("runNodeOutputFn", "    " + key + " -> " + out.String());
    outputs.push_back(std::move(out));
  };
  {
    std::unique_lock w(Lock);
    if (graph || input.Meta.IsDefaultInput) Stats.CountNodeInputs += 1;
  }
  if (debugOn()) debug("runNode", "     " + rc.InputKey + " <- " + input.String());

  if (const ConfigTemplate* config = Prepared->ConfigTemplateOf(node)) {
    RunStores live{&Stores.StoreMeta, &Stores.StoreVars, &Stores.StoreData, &Stores.StoreWeb, &Stores.StoreBrand};
    substituteNodeConfig(live, Lock, rc, debugFn("preprocessNodeConfig"), *config);
  }

  // The node's own copies, kept for the copy-back after the context moved.
  auto dataCopy = rc.EngineCtx.StoreData;
  auto webCopy = rc.EngineCtx.StoreWeb;
  auto brandCopy = rc.EngineCtx.StoreBrand;

  // A node's exception must not unwind through the runners (or out of a
  // parallel level's thread): it is this node's failure.
  Result<void> ran;
  try {
    ran = instance->RunWithContext(std::move(rc));
  } catch (const std::exception& ex) {
    ran = Fail(std::string("unexpected exception: ") + ex.what());
  } catch (...) {
    ran = Fail("unexpected exception");
  }
  {
    std::unique_lock w(Lock);
    Stats.CountNodesRan += 1;
  }
  if (!ran) return failed(ran.error().message);

  // Shared copies: the next node's copies of them cost nothing.
  std::optional<store::Store> data, webStore, brand;
  if (!state->subflowReadBack) data = dataCopy->SharedCopy();
  if (web) {
    webStore = webCopy->SharedCopy();
    brand = brandCopy->SharedCopy();
  }
  std::unique_lock w(Lock);
  if (data) Stores.StoreData = std::move(*data);
  if (webStore) Stores.StoreWeb = std::move(*webStore);
  if (brand) Stores.StoreBrand = std::move(*brand);
  return {};
}

store::Store E2::nodeMetaCopy(const flow::TNode& node) const {
  const store::Store& live = Stores.StoreMeta;
  const nodespec::NodeSpec* spec = Prepared->SpecOf(node.NodeType);
  if (!spec || !spec->ReadsMeta) {
    store::Store empty = store::NewStore(live.Name);
    empty.FlowId = live.FlowId;
    return empty;
  }
  MetaCopyCache* cache = Prepared->MetaCopiesOf(node.Id);
  std::shared_ptr<const store::ValueMap> values;
  if (cache) {
    std::shared_lock g(cache->Mutex);
    if (cache->Copy && cache->NodeName == node.Name && IsCopyOfLive(live.Values(), *cache->Copy)) values = cache->Copy;
  }
  if (!values) {
    store::Store copy = live.CopyStore();
    (void)copy.Set(kMetaNodeId, node.Id);
    (void)copy.Set(kMetaNodeName, node.Name);
    values = copy.GetAll();
    if (cache) {
      std::unique_lock g(cache->Mutex);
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

nodespec::TEngineContext E2::GetEngineContext(const flow::TNode& node) {
  nodespec::TEngineContext ctx;
  ctx.EngineLock = &Lock;
  {
    std::shared_lock r(Lock);
    ctx.StoreMeta = std::make_shared<store::Store>(nodeMetaCopy(node));
    ctx.StoreVars = std::make_shared<store::Store>(Stores.StoreVars.CopyStore());
    ctx.StoreData = std::make_shared<store::Store>(Stores.StoreData.CopyStore());
    ctx.StoreWeb = std::make_shared<store::Store>(Stores.StoreWeb.CopyStore());
    ctx.StoreBrand = std::make_shared<store::Store>(Stores.StoreBrand.CopyStore());
  }

  ctx.RunSubFlow = [this](const std::string& flowId, const data::Envelope& in, bool inject, bool readBack,
                          bool deepTrace) { return RunSubFlow(flowId, in, inject, readBack, deepTrace); };
  ctx.CreateScheduleTrigger = [this](nodespec::TScheduleRequest request) {
    return CreateScheduleRequest(std::move(request));
  };
  ctx.CreateEvent = [this](events::TEvent event) { return CreateEventRequest(std::move(event)); };
  ctx.SetStatus = [this](const std::string& status, const std::string& message, const std::string& httpStatus) {
    std::unique_lock w(Lock);
    (void)Stores.StoreMeta.Set(kMetaStatus, status);
    (void)Stores.StoreMeta.Set(kMetaStatusMessage, message);
    if (!httpStatus.empty()) (void)Stores.StoreMeta.Set(kMetaStatusHttp, httpStatus);
  };
  ctx.StoreSet = [this](const std::string& prefix, const std::string& key, bool persist, Expiry expiry,
                        const std::string& valueJson) -> Result<void> {
    if (!Facilities.StoreSet) return Fail("StoreSet facility not available");
    return Facilities.StoreSet(prefix, key, persist, expiry, valueJson, Flow().Id);
  };
  ctx.StoreGet = [this](const std::string& prefix, const std::string& key, bool persist,
                        bool noCache) -> Result<std::optional<Json>> {
    if (!Facilities.StoreGet) return Fail("StoreGet facility not available");
    return Facilities.StoreGet(prefix, key, persist, noCache);
  };
  ctx.StoreRemove = [this](const std::string& prefix, const std::string& key) -> Result<void> {
    if (!Facilities.StoreRemove) return Fail("StoreRemove facility not available");
    return Facilities.StoreRemove(prefix, key);
  };
  ctx.StoreKeys = [this](const std::string& prefix, bool persist, bool noCache,
                         int64_t limit) -> Result<std::optional<std::vector<std::string>>> {
    if (!Facilities.StoreKeys) return Fail("StoreKeys facility not available");
    return Facilities.StoreKeys(prefix, persist, noCache, limit);
  };
  ctx.SetFlowOutput = [this](const data::Envelope& envelope) -> Result<void> {
    std::unique_lock w(Lock);
    Data.UserOutput = std::make_shared<data::Envelope>(envelope);
    return {};
  };
  return ctx;
}

Result<std::string> E2::CreateScheduleRequest(nodespec::TScheduleRequest request) {
  if (!Facilities.CreateScheduleTrigger) return Fail("Engine does not have a scheduling facility available");
  request.SourceFlowId = Flow().Id;
  return Facilities.CreateScheduleTrigger(std::move(request));
}

Result<events::TEvent> E2::CreateEventRequest(events::TEvent event) {
  if (!Facilities.CreateEvent) return Fail("Engine does not have an event facility available");
  event.SetSourceFlowId(Flow().Id);
  event.SetOriginFlowId(Ctx.OriginFlowId.empty() ? Flow().Id : Ctx.OriginFlowId);
  event.SetOriginTriggerId(Ctx.OriginTriggerId);
  return Facilities.CreateEvent(std::move(event));
}

}  // namespace quelta::engine2
