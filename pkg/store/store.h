#pragma once
// A named map from text keys to JSON values. Every engine run owns five (meta,
// vars, data, uidata, brand); each node execution works on deep copies.
//
//   store::Store s = store::NewStore("data");
//   (void)s.Set("count", 2);
//   auto [text, found] = s.GetString("count");   // "2", true

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::store {

using Time = std::chrono::system_clock::time_point;

// The values of a store: JSON values under text keys, in ascending key order.
using ValueMap = Json::object_t;

// A named value map. A Store holds no lock: the engine's lock guards the live
// stores, and a node's copies belong to that node alone. Copying a Store with
// `=` shares the value map (as SetAll does); CopyStore makes an independent copy.
class Store {
 public:
  std::string FlowId;
  std::string Name;
  Time CreatedAt{};
  // When Set or SetAll last wrote; the zero time until then.
  Time UpdatedAt{};

  Store();

  // Stores `value` under `key`, replacing an earlier value, and stamps
  // UpdatedAt. The empty key fails with "cannot set a store value with an
  // empty key" and changes nothing.
  Result<void> Set(const std::string& key, Json value);

  // Makes `values` the store's value map without copying it, so later changes
  // through either are seen by both; stamps UpdatedAt. A null pointer gives an
  // empty map.
  void SetAll(std::shared_ptr<ValueMap> values);

  // Gives the store a new empty value map; UpdatedAt stays.
  void Clear();

  int64_t Count() const { return static_cast<int64_t>(values_->size()); }
  bool Has(std::string_view key) const;

  // The stored value, or nullopt when the key is absent.
  std::optional<Json> Get(std::string_view key) const;
  // The stored value (a stored null included), or `fallback` for an absent key.
  Json GetDefault(std::string_view key, Json fallback) const;
  // A pointer to the stored value without copying it, or null when absent.
  const Json* Find(std::string_view key) const;

  // The value printed as text, and whether the key was found: a text as is, an
  // integer as digits, a boolean as true/false, a double with six decimals
  // ("%f"), a byte list as its bytes, anything else as its JSON text. An
  // absent key, or a value with no JSON form, gives ("", false).
  std::pair<std::string, bool> GetString(std::string_view key) const;

  // The stored text, `fallback` for an absent key; other values printed as
  // GetString prints them.
  std::string GetStringDefault(std::string_view key, std::string fallback) const;

  // The live value map itself (never null): changing it changes the store.
  const std::shared_ptr<ValueMap>& GetAll() const { return values_; }

  // A new store with the same FlowId, Name and times and a deep copy of the
  // values made through JSON text: integers come back as doubles, byte lists as
  // base64 texts. Values with no JSON form (a non-finite number) are left out
  // of the copy, which stays usable.
  Store CopyStore() const;

 private:
  std::shared_ptr<ValueMap> values_;
};

// A new store with the given name, an empty value map and CreatedAt now.
Store NewStore(std::string name);

}  // namespace quelta::store
