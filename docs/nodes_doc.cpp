// Writes docs/nodes.md from the node descriptions of the registry, so the reference
// of node types is the one the editor's catalogue serves.
//
//   nodes_doc                 prints the page
//   nodes_doc --check FILE    exits 1, naming the first differing line, when FILE is not
//                             what it would print (a test runs this on docs/nodes.md)

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/registry/registry.h"
#include "pkg/utils/json.h"

namespace quelta {
namespace {

// A table cell: pipes escaped, line ends made blanks.
std::string Cell(std::string text) {
  // Works character by character, so a Windows line end becomes two blanks and "a|b" becomes
  // "a\|b". An unescaped pipe or a line end inside a cell would break the row.
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Gives a default value as JSON in backticks, so a string keeps its quotes and the text "5" can be
// told from the number 5. Null, or a value that cannot be written as JSON, leaves the cell empty.
// The text still goes through Cell, because a pipe splits a table row even inside backticks.
std::string Code(const Json& value) {
  if (value.is_null()) return "";
  auto text = utils::WriteJson(value);
  return text ? "`" + Cell(*text) + "`" : "";
}

// Joins the modes in a fixed order whatever the spec sets: task and web give "task, web", and no
// mode at all gives "none".
std::string Modes(const nodespec::NodeSpec& spec) {
  std::vector<std::string> modes;
  if (spec.ModeTask) modes.emplace_back("task");
  if (spec.ModeGraph) modes.emplace_back("graph");
  if (spec.ModeWeb) modes.emplace_back("web");
  std::string out;
  for (const auto& m : modes) out += (out.empty() ? "" : ", ") + m;
  return out.empty() ? "none" : out;
}

// The kind of value a field takes, as the editor offers it.
std::string FieldKind(const nodespec::TField& field) {
  std::string kind = field.ValueType;
  if (field.Structure == nodespec::kStructureArray) kind = "list of " + kind;
  if (field.Structure == nodespec::kStructureMap) kind = "map of " + kind;
  // Comes last so that the UI type follows the whole phrase: an array of "string" with UI type "x"
  // reads "list of string (x)". An empty or default UI type adds nothing.
  if (!field.UiType.empty() && field.UiType != nodespec::kUiDefault) kind += " (" + field.UiType + ")";
  return kind;
}

// Returns pointers into the map, which must outlive the result. The stable sort leaves fields of
// equal Order in the map's own order, so the page does not change between runs over the same map:
// a, b, c with orders 2, 1, 1 come out as b, c, a.
std::vector<const nodespec::TField*> InOrder(const nodespec::TFieldMap& fields) {
  std::vector<const nodespec::TField*> out;
  for (const auto& [key, field] : fields) out.push_back(&field);
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->Order < b->Order; });
  return out;
}

// Writes one row per field and then, before the next sibling, the rows of its nested fields under
// a dotted path: field "auth" holding "user" gives `auth`, then `auth.user`. The cells must match
// in number and order the header that WriteType prints before the first call.
void WriteFields(std::ostream& out, const nodespec::TFieldMap& fields, const std::string& parent) {
  for (const nodespec::TField* f : InOrder(fields)) {
    std::string description = f->Description;
    if (!f->Options.empty()) {
      description += description.empty() ? "One of: " : " One of: ";
      for (size_t i = 0; i < f->Options.size(); ++i)
        description += (i ? ", " : "") + std::string("`") + f->Options[i].Value + "`";
      description += ".";
    }
    out << "| `" << parent << f->Key << "` | " << Cell(f->Name) << " | " << Cell(FieldKind(*f)) << " | "
        << (f->IsRequired ? "yes" : "") << " | " << Code(f->DefaultValue) << " | "
        << (f->SupportsExpression ? "yes" : "") << " | " << Cell(description) << " |\n";
    if (f->Fields && !f->Fields->empty()) WriteFields(out, *f->Fields, parent + f->Key + ".");
  }
}

void WriteType(std::ostream& out, const nodespec::NodeSpec& spec) {
  out << "\n## `" << spec.Type << "`: " << spec.Name << "\n\n";
  // The emptiness test must come first, since back() on an empty string is undefined.
  const bool ends_sentence = !spec.Description.empty() && std::string(".!?").find(spec.Description.back()) != std::string::npos;
  out << spec.Description << (ends_sentence ? "" : ".") << "\n\n";
  out << "Identifier `" << spec.Identifier << "`; runs in " << Modes(spec) << " flows"
      << (spec.Cache ? "; one instance per node for the whole run of a graph flow" : "") << ".\n\n";
  std::vector<const nodespec::TAttachmentPoint*> in, outs;
  for (const auto& [key, point] : spec.Attachments) {
    // Internal ports stay off the page; a node that has no others gets no port table.
    if (point.IsInternal) continue;
    (point.Type == "in" ? in : outs).push_back(&point);
  }
  if (!in.empty() || !outs.empty()) {
    out << "| port | direction | name | description |\n|---|---|---|---|\n";
    // Inputs come before outputs, each group in the order of the spec's map.
    for (const auto* list : {&in, &outs}) {
      for (const auto* p : *list) {
        out << "| `" << p->Key << "` | " << p->Type << (p->Multiple ? " (several)" : "") << " | " << Cell(p->Name)
            << " | " << Cell(p->Description) << " |\n";
      }
    }
    // The blank line ends the port table; without it the text that follows would be read as
    // another row.
    out << "\n";
  }
  if (spec.Fields.empty()) {
    out << "No configuration.\n";
    return;
  }
  out << "| field | name | value | required | default | expressions | description |\n"
      << "|---|---|---|---|---|---|---|\n";
  WriteFields(out, spec.Fields, "");
}

// How user scripts run: their limits, promise jobs, the nesting bound.
void WriteScripts(std::ostream& out) {
  // The time and memory limits are plain words in this text and must be edited by hand when they
  // change; the nesting bound further down is taken from utils::kMaxJsonDepth and follows the
  // code.
  out << "\n## Scripts\n\n"
      << "Scripts (the `javascript` and `javascript-condition` nodes, task and web handler conditions,\n"
      << "and the post-request code of `http`) run as a classic script in a fresh global, with a time limit of\n"
      << "one second and a memory limit of 256 MB that counts what that script allocates.\n"
      << "Promise jobs run after the body, inside the same limits, until none is left; only then are\n"
      << "`$out`, `$data` and the other stores read, so values set in a `.then` or after an `await`\n"
      << "count. Jobs still queued at the time limit end the script like any time-out, and a rejected\n"
      << "promise that nothing has handled by then fails it like an uncaught exception, with the\n"
      << "reason's text. There is no top-level `await`: wrap the code in an async function that is\n"
      << "called at once.\n\n"
      << "```js\n"
      << "(async () => {\n"
      << "  const total = await Promise.resolve($in.count + 1);\n"
      << "  $out = {total};\n"
      << "})();\n"
      << "```\n\n"
      << "A condition holds only when its last expression is the boolean `true`; a promise is not true,\n"
      << "whatever it settles to (its jobs still run).\n\n"
      << "Values that scripts receive (`$in`, the stores) and return may be nested up to " << utils::kMaxJsonDepth << "\n"
      << "levels, arrays and objects alike: the nesting an envelope's JSON may have. A deeper value, a\n"
      << "cycle, a function, a symbol, a BigInt, NaN or an infinity has no JSON form and fails the node.\n"
      << "`WeakRef`, `FinalizationRegistry`, `SharedArrayBuffer`, `Atomics` and `structuredClone` are\n"
      << "absent (a `ReferenceError`); `Intl` works.\n";
}

// Builds the whole page in memory, so printing and checking work on the same text. Each name from
// Types() must have a spec, as the lookup result is dereferenced untested.
std::string Page() {
  std::ostringstream out;
  out << "# Node types\n\n"
      << "Every node type the server offers, in the registry's order, as the editor's catalogue\n"
      << "(`GET /api/admin/nodespec/all`) describes it. A node's `config` holds its fields by key;\n"
      << "fields marked for expressions may hold `${...}` expressions (see [flows.md](flows.md)).\n"
      << "This page is generated from the node descriptions by `docs/nodes_doc.cpp`\n"
      << "(`build/docs/nodes_doc > docs/nodes.md`); a test keeps it current.\n";
  WriteScripts(out);
  const registry::Registry& registry = registry::Global();
  for (const std::string& type : registry.Types()) WriteType(out, *registry.FindNodeSpec(type));
  return out.str();
}

// The verdict rests on the comparison of the full texts; the walk over lines after it only finds
// the place to report. A file that cannot be opened reads as empty and so differs from the page.
int Check(const std::string& path, const std::string& want) {
  std::ifstream file(path);
  std::stringstream got;
  got << file.rdbuf();
  if (got.str() == want) return 0;
  std::istringstream a(got.str()), b(want);
  std::string la, lb;
  for (int line = 1;; ++line) {
    // Both streams advance in every round, even when one has ended, which keeps the line numbers
    // in step.
    bool more_a = static_cast<bool>(std::getline(a, la)), more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    // The flags catch a text that ends where the other has a blank line: both strings can then be
    // empty and compare equal.
    if (la != lb || more_a != more_b) {
      std::cerr << path << ":" << line << " differs from the node descriptions; regenerate it with "
                << "`build/docs/nodes_doc > docs/nodes.md`\n  file: " << la << "\n  want: " << lb << "\n";
      break;
    }
  }
  return 1;
}

}  // namespace
}  // namespace quelta

int main(int argc, char** argv) {
  const std::string page = quelta::Page();
  if (argc == 3 && std::string(argv[1]) == "--check") return quelta::Check(argv[2], page);
  std::cout << page;
  return 0;
}
