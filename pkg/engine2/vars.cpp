// Variable expressions in node configurations and markdown texts.

#include "pkg/engine2/vars.h"

#include <re2/re2.h>

#include <optional>

#include "pkg/data/data.h"
#include "pkg/utils/json.h"

namespace quelta::engine2 {
namespace {

// The whole grammar, compiled once.
const RE2& ExpressionPattern() {
  static const RE2 pattern(R"(\$\{(meta|vars|brand|data|web|in|inmeta):([a-zA-Z0-9_\-]+)(?:\|\|([^}]*))?})");
  return pattern;
}

struct Match {
  std::size_t offset;
  std::string_view text;
};

// Leftmost-first, non-overlapping matches over the whole text.
std::vector<Match> FindMatches(std::string_view text) {
  std::vector<Match> matches;
  re2::StringPiece whole;
  std::size_t pos = 0;
  while (pos <= text.size() &&
         ExpressionPattern().Match(text, pos, text.size(), RE2::UNANCHORED, &whole, 1)) {
    std::size_t offset = static_cast<std::size_t>(whole.data() - text.data());
    matches.push_back({offset, std::string_view(whole.data(), whole.size())});
    pos = offset + whole.size();
  }
  return matches;
}

// The store a scope reads; false for in and inmeta.
bool StoreOf(const RunStores& stores, std::string_view scope, store::Store*& store) {
  if (scope == "meta") store = stores.Meta;
  else if (scope == "vars") store = stores.Vars;
  else if (scope == "data") store = stores.Data;
  else if (scope == "web") store = stores.Web;
  else if (scope == "brand") store = stores.Brand;
  else return false;
  return true;
}

// The input's values for the in and inmeta scopes.
struct InputValues {
  const Json* data = nullptr;  // an object, or null when the in scope finds nothing
  std::optional<Json> meta;    // the metadata view, made on first use
  const data::Envelope* env = nullptr;
};

// The printed value of an expression, or nullopt when it is not found.
std::optional<std::string> Lookup(const RunStores& stores, const TExpression& e, InputValues* input) {
  if (store::Store* s = nullptr; StoreOf(stores, e.Scope, s)) {
    if (!s) return std::nullopt;
    auto [text, found] = s->GetString(e.Key);
    if (!found) return std::nullopt;
    return text;
  }
  if (!input) return std::nullopt;
  if (e.Scope == "in") {
    if (!input->data) return std::nullopt;
    auto it = input->data->find(e.Key);
    if (it == input->data->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  // inmeta: texts and integers; the creation time is a time value, never found.
  if (e.Key == "ts_created") return std::nullopt;
  if (!input->meta) input->meta = input->env->GetStoreValue();
  auto it = input->meta->find(e.Key);
  if (it == input->meta->end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return std::nullopt;
}

// `value` as the content of a JSON string (without the quotation marks).
std::string JsonStringContent(std::string_view value) {
  std::string quoted;
  utils::AppendJsonString(quoted, value);
  return quoted.substr(1, quoted.size() - 2);
}

// The expressions of `text`, parsed, at their positions.
std::vector<ConfigTemplate::Slot> FindSlots(std::string_view text) {
  std::vector<ConfigTemplate::Slot> slots;
  for (const Match& m : FindMatches(text)) slots.push_back({m.offset, m.text.size(), ParseExpression(m.text)});
  return slots;
}

// Replaces every expression of `text` at its own position. `escape` chooses
// JSON string content for found values; defaults are always inserted as written.
std::string Substitute(std::string_view text, const std::vector<ConfigTemplate::Slot>& slots,
                       const RunStores& stores, utils::SharedMutex& lock, InputValues* input, bool escape,
                       const DebugFn& debug) {
  std::vector<std::optional<std::string>> values(slots.size());
  {
    utils::ReaderLock read(lock);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].Expr.Valid) values[i] = Lookup(stores, slots[i].Expr, input);
    }
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    out.append(text.substr(pos, slot.Offset - pos));
    pos = slot.Offset + slot.Length;
    if (!slot.Expr.Valid) {
      out.append(text.substr(slot.Offset, slot.Length));
      continue;
    }
    if (debug) debug("replace    : " + slot.Expr.Raw);
    if (values[i]) {
      if (debug) debug("  value    : (" + std::to_string(values[i]->size()) + " chars)");
      out.append(escape ? JsonStringContent(*values[i]) : *values[i]);
    } else {
      if (debug) debug("  default  : " + slot.Expr.Default);
      out.append(slot.Expr.Default);
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::vector<std::string> GetExpressions(std::string_view text) {
  std::vector<std::string> found;
  for (const Match& m : FindMatches(text)) found.emplace_back(m.text);
  return found;
}

TExpression ParseExpression(std::string_view matched) {
  TExpression e;
  e.Raw = std::string(matched);
  if (matched.size() <= 5) return e;
  std::string_view inner = matched.substr(2, matched.size() - 3);
  auto colon = inner.find(':');
  if (colon == std::string_view::npos) return e;
  e.Scope = std::string(inner.substr(0, colon));
  std::string_view rest = inner.substr(colon + 1);
  auto bars = rest.find("||");
  if (bars == std::string_view::npos) {
    e.Key = std::string(rest);
  } else {
    e.Key = std::string(rest.substr(0, bars));
    e.Default = std::string(rest.substr(bars + 2));
  }
  e.Valid = true;
  return e;
}

namespace {

// The configuration as the text that substitution works on: script fields are
// taken out (into `verbatim`, when given) before the text is written, since
// run data spliced into code would let that data change what the code does.
Result<std::string> substitutableText(const Json& config, const nodespec::NodeSpec* spec, Json* verbatim) {
  if (!spec || !config.is_object()) return utils::WriteJson(config);
  Json substitutable = config;
  for (const auto& [key, field] : spec->Fields) {
    if (field.UiType != "javascript") continue;
    if (auto it = substitutable.find(key); it != substitutable.end()) {
      if (verbatim) (*verbatim)[key] = std::move(*it);
      substitutable.erase(it);
    }
  }
  return utils::WriteJson(substitutable);
}

}  // namespace

std::optional<ConfigTemplate> PrepareNodeConfig(const Json& config, const nodespec::NodeSpec* spec) {
  if (config.is_null()) return std::nullopt;
  ConfigTemplate t;
  t.Verbatim = Json::object();
  auto text = substitutableText(config, spec, &t.Verbatim);
  if (!text) return std::nullopt;
  t.Text = std::move(*text);
  t.Slots = FindSlots(t.Text);
  if (t.Slots.empty()) return std::nullopt;
  return t;
}

void substituteNodeConfig(const RunStores& stores, utils::SharedMutex& lock, nodespec::TNodeRunContext& ctx,
                          const DebugFn& debug, const ConfigTemplate& prepared) {
  InputValues input;
  input.env = &ctx.InputEnv;
  const Json& data = ctx.InputEnv.GetData();
  if (ctx.InputEnv.Type == data::kTypeObject && data.is_object()) input.data = &data;

  std::string substituted = Substitute(prepared.Text, prepared.Slots, stores, lock, &input, /*escape=*/true, debug);
  auto back = utils::ReadJson(substituted);
  if (!back || !back->is_object()) return;
  // Script fields are put back as they were.
  for (const auto& [key, value] : prepared.Verbatim.items()) (*back)[key] = value;
  ctx.Config = nodespec::TNodeConfig(std::move(*back));
}

void preprocessNodeConfig(const RunStores& stores, utils::SharedMutex& lock, nodespec::TNodeRunContext& ctx,
                          const DebugFn& debug, const nodespec::NodeSpec* spec) {
  auto prepared = PrepareNodeConfig(ctx.Config.Values(), spec);
  if (prepared) substituteNodeConfig(stores, lock, ctx, debug, *prepared);
}

void replaceTextExpressions(const RunStores& stores, utils::SharedMutex& lock, std::string& text,
                            const DebugFn& debug) {
  if (text.empty()) return;
  auto slots = FindSlots(text);
  if (slots.empty()) return;
  text = Substitute(text, slots, stores, lock, nullptr, /*escape=*/false, debug);
}

}  // namespace quelta::engine2
