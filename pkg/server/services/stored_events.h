#pragma once
// The StoredEventService: the stored events as the editor sees them.

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/schema_event.h"
#include "pkg/server/services/refusal.h"

namespace quelta::server {

// One page of the event list: the query as it was run, the number of events
// matching its filters, and the page's events (without their data).
struct EventListPage {
  db::EventListQuery Query;
  std::int64_t Total = 0;
  std::vector<db::SchemaEvent> Events;
};

// Owns the editor's reads of stored events (kinds and types with their counts, a
// paged list, one event) and their deletion. Holds no state of its own; shared by
// every handler thread.
class StoredEventService {
 public:
  explicit StoredEventService(std::shared_ptr<db::Pool> db);

  Outcome<std::vector<db::EventTypeCount>> Types();
  Outcome<EventListPage> List(const db::EventListQuery& query);
  Outcome<db::SchemaEvent> Get(const db::Uuid& id);
  // 404 (no body) when no row was deleted.
  Outcome<void> Delete(const db::Uuid& id);

 private:
  const std::shared_ptr<db::Pool> db_;
};

}  // namespace quelta::server
