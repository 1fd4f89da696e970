#include "pkg/store/store.h"

#include "pkg/data/util.h"
#include "pkg/utils/utf8.h"
#include "pkg/utils/utils.h"

#include <cstdio>

namespace quelta::store {
namespace {

Time Now() { return std::chrono::system_clock::now(); }

// The "%f" form of a double: fixed point, six decimals, never an exponent.
std::string FixedSix(double d) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%f", d);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');  // up to ~317 digits for 1e308
  std::snprintf(big.data(), big.size(), "%f", d);
  big.resize(static_cast<size_t>(n));
  return big;
}

// GetString's printing of a stored value; nullopt when it has no JSON form.
std::optional<std::string> Print(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case Json::value_t::number_float:
      return FixedSix(v.get<double>());
    case Json::value_t::binary: {
      const auto& bytes = v.get_binary();
      return std::string(bytes.begin(), bytes.end());
    }
    default: {
      auto text = utils::WriteJson(v);
      if (!text) return std::nullopt;
      return std::move(*text);
    }
  }
}

// CopyStore for a map with a key that is not valid UTF-8: entry by entry in key
// order, odd entries through text as a whole, later keys replacing earlier ones.
void copyEntryByEntry(const ValueMap& values, ValueMap& out) {
  for (const auto& [key, value] : values) {
    if (utils::IsValidUtf8(key)) {
      if (auto one = data::CopyThroughJson(value)) out.insert_or_assign(key, std::move(*one));
      continue;
    }
    ValueMap entry;
    entry.emplace(key, value);
    if (auto one = utils::DeepCopy(entry)) {
      for (auto& [k, v] : *one) out.insert_or_assign(k, std::move(v));
    }
  }
}

}  // namespace

Store::Store() : values_(std::make_shared<ValueMap>()) {}

Store NewStore(std::string name) {
  // Every new store reads one shared empty map until its first change: the
  // engine makes five per run and copies them for every node.
  static const auto kEmpty = std::make_shared<const ValueMap>();
  Store s = Store::Sharing(std::move(name), kEmpty);
  s.CreatedAt = Now();
  return s;
}

Store Store::Sharing(std::string name, std::shared_ptr<const ValueMap> values) {
  return Sharing(std::move(name), std::move(values), nullptr);
}

Store Store::Sharing(std::string name, std::shared_ptr<const ValueMap> values,
                     std::shared_ptr<const ValueMap> copied) {
  Store s{NoMap{}};
  s.Name = std::move(name);
  s.shared_ = std::move(values);
  s.copied_ = std::move(copied);
  return s;
}

ValueMap& Store::own() {
  if (!values_) {
    values_ = std::make_shared<ValueMap>(*shared_);
    shared_.reset();
    copied_.reset();
  }
  return *values_;
}

const std::shared_ptr<ValueMap>& Store::GetAll() {
  own();
  return values_;
}

Result<void> Store::Set(const std::string& key, Json value) {
  if (key.empty()) return Fail("cannot set a store value with an empty key");
  own()[key] = std::move(value);
  UpdatedAt = Now();
  return {};
}

void Store::SetAll(std::shared_ptr<ValueMap> values) {
  values_ = values ? std::move(values) : std::make_shared<ValueMap>();
  shared_.reset();
  copied_.reset();
  UpdatedAt = Now();
}

void Store::Clear() {
  values_ = std::make_shared<ValueMap>();
  shared_.reset();
  copied_.reset();
}

bool Store::Has(std::string_view key) const { return Values().find(key) != Values().end(); }

const Json* Store::Find(std::string_view key) const {
  const ValueMap& values = Values();
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

std::optional<Json> Store::Get(std::string_view key) const {
  if (const Json* v = Find(key)) return *v;
  return std::nullopt;
}

Json Store::GetDefault(std::string_view key, Json fallback) const {
  if (const Json* v = Find(key)) return *v;
  return fallback;
}

std::pair<std::string, bool> Store::GetString(std::string_view key) const {
  const Json* v = Find(key);
  if (!v) return {std::string(), false};
  auto text = Print(*v);
  if (!text) return {std::string(), false};
  return {std::move(*text), true};
}

std::string Store::GetStringDefault(std::string_view key, std::string fallback) const {
  const Json* v = Find(key);
  if (!v) return fallback;
  return Print(*v).value_or(std::string());
}

std::shared_ptr<const ValueMap> Store::CopiedValues() const {
  if (shared_) return copied_ ? copied_ : shared_;
  // Each value as the copy through JSON text gives it, made without text for
  // ordinary values: a structural copy of the map, normalized in place. A
  // value with no JSON form (a non-finite number a script stored) is left out;
  // an entry whose key is not valid UTF-8 goes through text as a whole, so its
  // key comes back as the writer writes it.
  auto copied = std::make_shared<ValueMap>(*values_);
  ValueMap& out = *copied;
  for (auto it = out.begin(); it != out.end();) {
    if (!utils::IsValidUtf8(it->first)) {
      out.clear();
      copyEntryByEntry(*values_, out);
      break;
    }
    if (data::NormalizeThroughJson(it->second)) {
      ++it;
    } else if (auto one = utils::DeepCopy(values_->find(it->first)->second)) {
      it->second = std::move(*one);
      ++it;
    } else {
      it = out.erase(it);
    }
  }
  return copied;
}

Store Store::emptyCopy() const {
  Store copy{NoMap{}};
  copy.FlowId = FlowId;
  copy.Name = Name;
  copy.CreatedAt = CreatedAt;
  copy.UpdatedAt = UpdatedAt;
  return copy;
}

Store Store::CopyStore() const {
  Store copy = emptyCopy();
  if (shared_) {
    copy.shared_ = copied_ ? copied_ : shared_;
  } else {
    // A map of the copy's own: the one made for it is not shared with anyone.
    copy.values_ = std::const_pointer_cast<ValueMap>(CopiedValues());
  }
  return copy;
}

Store Store::SharedCopy() const {
  Store copy = emptyCopy();
  copy.shared_ = CopiedValues();
  return copy;
}

}  // namespace quelta::store
