#pragma once
// The meta values runs start with, made once per run source and run mode and
// then shared read-only by the runs: a run's meta store reads them until its
// first change, so a run that changes nothing copies no meta map.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/store/store.h"
#include "pkg/utils/mutex.h"

namespace quelta::engine2 {

// A meta map and its copy form (what CopyStore gives of it), both read-only.
struct SharedMeta {
  std::shared_ptr<const store::ValueMap> Values;
  std::shared_ptr<const store::ValueMap> Copied;

  // A meta store reading them, CreatedAt and UpdatedAt now (as a new store
  // given its values).
  store::Store NewStore() const {
    store::Store s = store::Store::Sharing("meta", Values, Copied);
    s.CreatedAt = s.UpdatedAt = std::chrono::system_clock::now();
    return s;
  }
};

// Shared meta maps by run source and run mode. Safe to use from several
// threads at once: runs mostly find their maps, and only read.
class StartMetaCache {
 public:
  // The maps of (source, mode): made from the store `make()` gives the first
  // time and kept. Source and mode come from the hosts' fixed vocabularies;
  // past kMaxEntries pairs the maps are made per call and not kept.
  template <class Make>
  SharedMeta Get(std::string_view source, std::string_view mode, Make make) {
    {
      utils::ReaderLock r(mutex_);
      if (const SharedMeta* found = find(source, mode)) return *found;
    }
    store::Store made = make();
    SharedMeta meta{made.GetAll(), made.CopiedValues()};
    utils::WriterLock w(mutex_);
    if (const SharedMeta* found = find(source, mode)) return *found;
    if (entries_.size() < kMaxEntries) entries_.push_back({std::string(source), std::string(mode), meta});
    return meta;
  }

 private:
  static constexpr size_t kMaxEntries = 16;
  struct Entry {
    std::string Source;
    std::string Mode;
    SharedMeta Meta;
  };
  const SharedMeta* find(std::string_view source, std::string_view mode) const REQUIRES_SHARED(mutex_) {
    for (const Entry& e : entries_) {
      if (e.Source == source && e.Mode == mode) return &e.Meta;
    }
    return nullptr;
  }

  mutable utils::SharedMutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace quelta::engine2
