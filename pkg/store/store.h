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
// Reading a store from several threads at once is safe, also while they copy it.
//
// A store may also read values it shares, read-only, with other stores (made by
// Sharing, SharedCopy, or CopyStore of such a store): the first change through
// Set or GetAll then gives it a map of its own. Node executions make five store
// copies each and most nodes only read them, so a copy costs nothing until it
// is written. (Copies made with `=` of such a store each get their own map at
// their first change, so they do not see each other's changes.)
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

  int64_t Count() const { return static_cast<int64_t>(Values().size()); }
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

  // The values, read-only.
  const ValueMap& Values() const { return values_ ? *values_ : *shared_; }

  // The live value map itself (never null): changing it changes the store. A
  // store reading shared values gets a map of its own first.
  const std::shared_ptr<ValueMap>& GetAll();

  // A new store with the same FlowId, Name and times and a deep copy of the
  // values made through JSON text: integers come back as doubles, byte lists as
  // base64 texts. Values with no JSON form (a non-finite number) are left out
  // of the copy, which stays usable. A store reading shared values gives a
  // copy sharing them too.
  Store CopyStore() const;

  // CopyStore whose result reads its values shared: later copies of it (and
  // of those) cost nothing until one is written.
  Store SharedCopy() const;

  // The values as CopyStore copies them, as a map that may be shared.
  std::shared_ptr<const ValueMap> CopiedValues() const;

  // Whether the store reads values it shares with other stores.
  bool IsSharing() const { return shared_ != nullptr; }

  // A store named `name` reading `values` shared (never null), which must be
  // what CopyStore gives (CopiedValues); CreatedAt and UpdatedAt are zero.
  static Store Sharing(std::string name, std::shared_ptr<const ValueMap> values);
  // The same for any `values`, with `copied` what CopyStore gives of them (the
  // CopiedValues of a store holding them): copies of the store read `copied`.
  static Store Sharing(std::string name, std::shared_ptr<const ValueMap> values,
                       std::shared_ptr<const ValueMap> copied);

 private:
  struct NoMap {};
  explicit Store(NoMap) {}
  // A store with this one's name, flow id and times, and no values yet.
  Store emptyCopy() const;

  // The store's own map, made from the shared values on first use.
  ValueMap& own();

  // Exactly one of the two is set: the store's own map, or the shared values.
  std::shared_ptr<ValueMap> values_;
  std::shared_ptr<const ValueMap> shared_;
  // With shared values that are not their own copy form, what CopyStore gives
  // of them; null otherwise (no second reference to count for most copies).
  std::shared_ptr<const ValueMap> copied_;
};

// A new store with the given name, an empty value map and CreatedAt now.
Store NewStore(std::string name);

}  // namespace quelta::store
