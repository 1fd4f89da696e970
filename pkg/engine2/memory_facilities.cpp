// The in-memory host: the server's facility rules over plain maps.

#include "pkg/engine2/memory_facilities.h"

#include <algorithm>

#include "pkg/engine2/prepared_flow.h"
#include "pkg/utils/store_prefixes.h"
#include "pkg/utils/uuid.h"

namespace quelta::engine2 {
namespace {

// Answers a run's requests for variables, flow definitions, schedules, events and stored values
// from plain maps and lists in one host object. The functions in the facility record call back
// into that object, whose mutex guards the shared state. Stored values live in two layers: a cache
// whose items always expire, and a table of persisted items that may have no expiry. A persisting
// write goes to both; a read tries the cache first and refills it from the table.
std::string cacheKey(const std::string& prefix, const std::string& key) { return prefix + "::" + key; }

}  // namespace

void MemoryHost::AddFlow(const flow::TFlow& definition) {
  utils::MutexLock g(mu_);
  LiveFlows[definition.Id] = definition;
  TestFlows[definition.Id] = definition;
  // Both run modes were just replaced, so both prepared forms go; otherwise the next prepared
  // look-up would return a form built from the old definition.
  prepared_.erase({"live", definition.Id});
  prepared_.erase({"test", definition.Id});
}

TEngine2Facilities MemoryHost::Facilities() {
  TEngine2Facilities f;
  f.GetVars = [this]() -> Result<std::map<std::string, std::string>> {
    utils::MutexLock g(mu_);
    if (VarsError) return Fail("failed to fetch variables: " + *VarsError);
    return Vars;
  };
  f.GetFlowDef = [this](const std::string& runMode, const std::string& flowId) {
    return getFlowDef(runMode, flowId);
  };
  // Whether the prepared look-up and the trace sink exist is decided here, when the record is
  // built; setting OfferPreparedWith or Trace afterwards does not add them to a record already
  // handed out.
  if (OfferPreparedWith) {
    f.GetPreparedFlowDef = [this](const std::string& runMode, const std::string& flowId) {
      return getPreparedFlowDef(runMode, flowId);
    };
  }
  f.CreateScheduleTrigger = [this](nodespec::TScheduleRequest request) { return createSchedule(std::move(request)); };
  f.CreateEvent = [this](events::TEvent event) { return createEvent(std::move(event)); };
  f.EgressDebug = [this](const std::string& text) {
    utils::MutexLock g(mu_);
    DebugLines.push_back(text);
  };
  if (Trace) f.EgressTrace = [this](const data::Envelope& envelope) { trace(envelope); };
  f.StoreSet = [this](const std::string& prefix, const std::string& key, bool persist, Expiry expiry,
                      const std::string& valueJson, const std::string& flowId) {
    return StoreSet(prefix, key, persist, expiry, valueJson, flowId);
  };
  f.StoreGet = [this](const std::string& prefix, const std::string& key, bool persist, bool noCache) {
    return StoreGet(prefix, key, persist, noCache);
  };
  f.StoreRemove = [this](const std::string& prefix, const std::string& key) { return StoreRemove(prefix, key); };
  f.StoreKeys = [this](const std::string& prefix, bool persist, bool noCache, int64_t limit) {
    return StoreKeys(prefix, persist, noCache, limit);
  };
  return f;
}

// The pointer leads into the host's own map, so it is good only while mu_ stays held; both callers
// copy the definition before they release it.
Result<const flow::TFlow*> MemoryHost::findFlow(const std::string& runMode, const std::string& flowId) const {
  const std::map<std::string, flow::TFlow>* flows = nullptr;
  if (runMode == "live") flows = &LiveFlows;
  if (runMode == "test") flows = &TestFlows;
  if (!flows) return Fail("cannot retrieve flow definition for run mode: " + runMode);
  auto it = flows->find(flowId);
  if (it == flows->end()) return Fail("not found");
  return &it->second;
}

Result<flow::TFlow> MemoryHost::getFlowDef(const std::string& runMode, const std::string& flowId) {
  utils::MutexLock g(mu_);
  ++FlowDefCalls;
  auto found = findFlow(runMode, flowId);
  if (!found) return std::unexpected(found.error());
  return **found;
}

Result<TPreparedFlowDef> MemoryHost::getPreparedFlowDef(const std::string& runMode, const std::string& flowId) {
  utils::MutexLock g(mu_);
  ++PreparedFlowDefCalls;
  // A kept failure is returned just like a kept success, so an invalid definition is validated
  // once per run mode. A failed look-up is not kept: a flow added later is found on the next call.
  if (auto kept = prepared_.find({runMode, flowId}); kept != prepared_.end()) return kept->second;
  auto found = findFlow(runMode, flowId);
  if (!found) return std::unexpected(found.error());
  ++Preparations;
  TPreparedFlowDef made{(*found)->Mode, PrepareFlow(**found, *OfferPreparedWith)};
  return prepared_.emplace(std::pair(runMode, flowId), std::move(made)).first->second;
}

Result<std::string> MemoryHost::createSchedule(nodespec::TScheduleRequest request) {
  if (auto valid = request.Validate(); !valid) return std::unexpected(valid.error());
  if (!utils::IsUuid(request.FlowId)) return Fail("invalid flow ID");
  if (!utils::IsUuid(request.SourceFlowId)) return Fail("invalid source flow ID");
  // A flow that schedules itself must give a start time at least 30 seconds away: with none, or
  // one 10 seconds ahead, it is refused, while 45 seconds ahead passes.
  if (request.FlowId == request.SourceFlowId &&
      (!request.RunAfterTs || *request.RunAfterTs < Clock::now() + std::chrono::seconds(30))) {
    return Fail("flows scheduling themselves requires a delay of at least 30 seconds");
  }
  std::string id = utils::NewUuid();
  utils::MutexLock g(mu_);
  Schedules.emplace_back(id, std::move(request));
  return id;
}

Result<events::TEvent> MemoryHost::createEvent(events::TEvent event) {
  if (event.SourceFlowId.empty()) return Fail("missing source flow ID");
  utils::MutexLock g(mu_);
  // A full queue drops the event without an error, as the server's does.
  if (Events.size() < kEventQueueCapacity) Events.push_back(event);
  return event;
}

void MemoryHost::trace(const data::Envelope& envelope) {
  utils::MutexLock g(mu_);
  TraceRecords.push_back(envelope);
  if (envelope.Meta.FlowId != TraceRootFlowId) TraceRecords.back().Meta.IsSubFlow = true;
}

Result<void> MemoryHost::StoreSet(const std::string& prefix, const std::string& key, bool persist, Expiry expiry,
                                  const std::string& valueJson, const std::string& flowId) {
  if (!utils::IsUuid(flowId)) return Fail("invalid flow ID");
  auto value = utils::ReadJson(valueJson);
  if (!value) return Fail("invalid JSON value: " + value.error().message);
  utils::MutexLock g(mu_);
  // The table keeps the expiry as given, possibly none; the cache needs one and falls back to 24
  // hours. The table copies the value first because the next line moves it away. Without persist,
  // an older table item stays.
  if (persist) table_[{prefix, key}] = Item{*value, expiry};
  cache_[cacheKey(prefix, key)] = Item{std::move(*value), expiry ? *expiry : Clock::now() + std::chrono::hours(24)};
  return {};
}

Result<std::optional<Json>> MemoryHost::StoreGet(const std::string& prefix, const std::string& key, bool persist,
                                                 bool noCache) {
  if (!persist && noCache) return std::optional<Json>();
  const auto now = Clock::now();
  utils::MutexLock g(mu_);
  if (!noCache) {
    auto it = cache_.find(cacheKey(prefix, key));
    // The expiry is read without a check because every write to the cache sets one. An expired
    // item counts as missing, and the table is asked next when persist is set.
    if (it != cache_.end() && *it->second.Expiry > now) return std::optional<Json>(it->second.Value);
  }
  if (persist) {
    auto it = table_.find({prefix, key});
    if (it != table_.end() && (!it->second.Expiry || *it->second.Expiry > now)) {
      const Item& item = it->second;
      // Refills the cache even when noCache was asked for, so the next cached read sees the
      // table's value.
      cache_[cacheKey(prefix, key)] = Item{item.Value, item.Expiry ? *item.Expiry : now + std::chrono::hours(24)};
      return std::optional<Json>(item.Value);
    }
  }
  return std::optional<Json>();
}

Result<void> MemoryHost::StoreRemove(const std::string& prefix, const std::string& key) {
  if (utils::IsReservedStorePrefix(prefix)) {
    return Fail("reserved prefix");
  }
  utils::MutexLock g(mu_);
  // Clears both layers: a table item left behind would come back into the cache through the next
  // persisting read.
  cache_.erase(cacheKey(prefix, key));
  table_.erase({prefix, key});
  return {};
}

Result<std::optional<std::vector<std::string>>> MemoryHost::StoreKeys(const std::string& prefix, bool persist,
                                                                      bool noCache, int64_t limit) {
  using Keys = std::optional<std::vector<std::string>>;
  if (!persist && noCache) return Keys();
  limit = std::min(limit, kMaxKeys);
  const auto now = Clock::now();
  const std::string start = prefix + "::";
  std::vector<std::string> keys;
  utils::MutexLock g(mu_);
  if (!noCache) {
    // The map is ordered, so keys with this start lie side by side and the scan stops at the first
    // other one. For prefix "a" the start is "a::", and "a::x" is listed as "x".
    for (auto it = cache_.lower_bound(start);
         it != cache_.end() && it->first.compare(0, start.size(), start) == 0 && std::ssize(keys) < limit; ++it) {
      if (*it->second.Expiry > now) keys.push_back(it->first.substr(start.size()));
    }
  }
  if (persist && std::ssize(keys) < limit) {
    // A table row counts against the room even when the cache already gave its key, so the list
    // can end up shorter than the limit. With limit 5 and two cached keys, three rows are taken;
    // if two of them repeat, three keys return.
    const int64_t room = limit - std::ssize(keys);
    int64_t taken = 0;
    for (auto it = table_.lower_bound({prefix, ""}); it != table_.end() && it->first.first == prefix && taken < room;
         ++it) {
      if (it->second.Expiry && *it->second.Expiry <= now) continue;
      ++taken;
      if (std::find(keys.begin(), keys.end(), it->first.second) == keys.end()) keys.push_back(it->first.second);
    }
  }
  if (keys.empty()) return Keys();
  std::sort(keys.begin(), keys.end());
  return Keys(std::move(keys));
}

void MemoryHost::ClearCache() {
  utils::MutexLock g(mu_);
  cache_.clear();
}

}  // namespace quelta::engine2
