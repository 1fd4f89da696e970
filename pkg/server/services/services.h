#pragma once
// The services of the admin API's resources, built together.

#include <memory>
#include <string>

#include "pkg/db/pool.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/server/services/flows.h"
#include "pkg/server/services/links.h"
#include "pkg/server/services/login_throttle.h"
#include "pkg/server/services/store_items.h"
#include "pkg/server/services/stored_events.h"
#include "pkg/server/services/triggers.h"
#include "pkg/server/services/users.h"
#include "pkg/server/services/variables.h"

namespace quelta::server {

// One service per resource, over the database, the store cache (the records it
// caches), the node types, the trigger sync requests and the schedule times. Holds no state beyond theirs but the
// log-in throttle's counts; shared by every handler thread.
struct Services {
  // `secretKey` seals the values of secret variables (empty: stored in clear).
  Services(const std::shared_ptr<db::Pool>& db, StoreCache& store, const registry::Registry& types,
           const std::string& secretKey, TriggerSyncRequests sync, ScheduleTimes times)
      : Flows(db, store, types),
        Links(db, store),
        Webhooks(db, store),
        Triggers(db, std::move(sync), std::move(times)),
        Users(db),
        Variables(db, store, secretKey),
        StoreItems(db, store),
        StoredEvents(db) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  FlowService Flows;
  LinkService Links;
  WebhookService Webhooks;
  TriggerService Triggers;
  UserService Users;
  VariableService Variables;
  StoreItemService StoreItems;
  StoredEventService StoredEvents;
  // Failed log-ins by user name and client address (guards itself).
  LoginThrottle LogIns;
};

}  // namespace quelta::server
