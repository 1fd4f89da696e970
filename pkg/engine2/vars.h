#pragma once
// Variable expressions: ${scope:key} and ${scope:key||default} written inside
// a node's configuration or a web page's markdown, replaced by a value of the
// run's stores or of the node's input just before the node runs.
//
//   ${vars:api_url}   ${data:count||0}   ${in:name||anonymous}   ${inmeta:id}
//
// The scopes are meta, vars, brand, data, web, in and inmeta; a key is ASCII
// letters, digits, "_" and "-". Text that does not match is left as written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nodespec/node_spec.h"
#include "pkg/nodespec/run_context.h"
#include "pkg/store/store.h"
#include "pkg/utils/mutex.h"

namespace quelta::engine2 {

// The five live stores of a run, as expressions and conditions read them.
struct RunStores {
  store::Store* Meta;
  store::Store* Vars;
  store::Store* Data;
  store::Store* Web;
  store::Store* Brand;
};

// Receives one debug line; may be empty.
using DebugFn = std::function<void(std::string_view)>;

// One matched expression split into its parts.
struct TExpression {
  // The text could be split (every match of the pattern can).
  bool Valid = false;
  std::string Raw;
  std::string Scope;
  std::string Key;
  // Empty when the expression has no "||" part.
  std::string Default;
};

// The expressions in `text` in order of position; empty when none matches.
std::vector<std::string> GetExpressions(std::string_view text);

// Splits a matched expression. Texts of five bytes or fewer, and texts without
// a colon, are not Valid. It relies on `matched` being a match of the pattern.
TExpression ParseExpression(std::string_view matched);

// Substitutes the expressions of the run context's configuration, written as
// JSON text (member names included, at any depth), reading the live stores
// under `lock` for reading. Found values are inserted as JSON string content,
// missing ones give their default verbatim. Each expression is replaced at its
// own position in one pass: inserted values are never searched again. Fields
// of `spec` whose editor type is "javascript" are left exactly as written
// (scripts read the same values through their globals). When nothing matches,
// or the result does not read back as a JSON object, the configuration stays
// as it was. Never fails.
void preprocessNodeConfig(const RunStores& stores, utils::SharedMutex& lock, nodespec::TNodeRunContext& ctx,
                          const DebugFn& debug, const nodespec::NodeSpec* spec = nullptr);

// A node configuration made ready for substitution, once per definition: its
// text (script fields left out), the expressions in it with their positions,
// and the script fields to put back. A configuration's text and expressions
// never change between runs; only the values substituted do.
struct ConfigTemplate {
  struct Slot {
    std::size_t Offset;
    std::size_t Length;
    TExpression Expr;
  };
  std::string Text;
  std::vector<Slot> Slots;
  Json Verbatim;
};

// The template of a configuration (script fields of `spec` left out), or
// nullopt when it holds no expression and so never changes.
std::optional<ConfigTemplate> PrepareNodeConfig(const Json& config, const nodespec::NodeSpec* spec);

// preprocessNodeConfig with the configuration's template made beforehand.
void substituteNodeConfig(const RunStores& stores, utils::SharedMutex& lock, nodespec::TNodeRunContext& ctx,
                          const DebugFn& debug, const ConfigTemplate& prepared);

// Substitutes the expressions of a markdown text in place: values unescaped,
// defaults as written; the scopes in and inmeta always give their default.
// Never fails.
void replaceTextExpressions(const RunStores& stores, utils::SharedMutex& lock, std::string& text,
                            const DebugFn& debug = {});

}  // namespace quelta::engine2
