#pragma once
// The engine facilities the server lends every run, over its store cache, event
// bus and schedule triggers.

#include <memory>
#include <string>

#include "pkg/engine2/facilities.h"
#include "pkg/flow/flow.h"
#include "pkg/server/runtime/events.h"
#include "pkg/server/runtime/scheduler.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/utils/error.h"

namespace quelta::server {

// The facilities over the parts: variables and definitions through the store
// cache, events raised into the bus ("missing source flow ID" for one without its
// flow), once-off schedules made by the schedule triggers, and the key-value
// functions, which refuse the reserved prefixes "__qlt", "__int" and "__flow" with
// "reserved prefix" ("__web" holds the web runner's sessions; StoreRemove refuses
// it too). The record keeps references to the parts, which must outlive it.
engine2::TEngine2Facilities MakeEngineFacilities(StoreCache& store, EventBus& events, ScheduleTriggers& schedules);

// The definition a run mode uses through the cache: "live" the active one, "test"
// the saved one; else "cannot retrieve flow definition for run mode: %s".
Result<std::shared_ptr<const CachedFlow>> CachedFlowOfRunMode(StoreCache& store, const std::string& runMode,
                                                              const std::string& flowId);

}  // namespace quelta::server
