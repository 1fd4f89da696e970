// The check groups of web-mode definitions: steps, their handlers and the page
// layout. Each group stops at its first issue, so a failing web definition gets
// exactly one issue from here.

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <unordered_map>

#include "pkg/flowvalidator/context.h"

namespace quelta::flowvalidator {
namespace {

// Checks the web part of a definition in three groups that share one context. webIndexSteps
// records the steps by id, webValidateHandlers resolves each handler's target against those steps
// and the indexed nodes, and webValidateLayout checks the tree of rows and elements. Steps must
// therefore be indexed before handlers are checked. The helpers for one handler or one row return
// an issue text, empty for a pass, which the groups turn into an issue. The URL helpers at the
// start decide whether a redirect has the form of a request target.
std::string num(int64_t n) { return std::to_string(n); }

// The cast matters: the ctype functions are undefined for negative values other than EOF, and
// where char is signed, bytes above 127 would be negative.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every "%" of `text` starts a percent escape of two hexadecimal digits.
bool wellFormedEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must lie inside the text: for "%4" the size is 2, and 0 + 2 >= 2 refuses it,
    // while "%41" passes.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

// userinfo@host:port, host a registered name or a bracketed IPv6 address.
bool wellFormedAuthority(std::string_view authority) {
  // The last @ splits off the user part. An earlier one stays in that part and is refused there,
  // as it is in neither character set.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    for (char c : user) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') return false;
    }
    if (!wellFormedEscapes(user)) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  // Brackets are handled apart because the colons in an IPv6 address would otherwise be taken for
  // the one before the port.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    if (host.empty()) return false;
    for (char c : host) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != '%') return false;
    }
    if (!wellFormedEscapes(host)) return false;
  }
  // True for an empty range, so a missing port passes, and so does a colon with nothing after it.
  return std::all_of(port.begin(), port.end(), isDigit);
}

// A request target: "*", an absolute path or an absolute URI, optionally with a
// query; no control characters.
bool validRequestTarget(std::string_view target) {
  if (target.empty()) return false;
  // Read as unsigned so that bytes from 128 up are not negative and taken for control characters.
  for (unsigned char c : target) {
    if (c < 32 || c == 127) return false;
  }
  if (target == "*") return true;
  std::string_view beforeQuery = target.substr(0, target.find('?'));
  if (beforeQuery.front() == '/') return wellFormedEscapes(beforeQuery);
  if (!isAlpha(beforeQuery.front())) return false;
  size_t i = 1;
  while (i < beforeQuery.size() &&
         (isAlpha(beforeQuery[i]) || isDigit(beforeQuery[i]) || std::string_view("+-.").find(beforeQuery[i]) !=
                                                                      std::string_view::npos)) {
    ++i;
  }
  if (i >= beforeQuery.size() || beforeQuery[i] != ':') return false;
  std::string_view rest = beforeQuery.substr(i + 1);
  if (rest.empty() || rest.front() != '/') return true;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // npos is the largest size_t, so min gives the nearer of the two marks, or npos when neither
    // is present; the authority then runs to the end and rest becomes empty.
    size_t end = std::min(rest.find('/'), rest.find('#'));
    if (!wellFormedAuthority(rest.substr(0, end))) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return wellFormedEscapes(rest.substr(0, rest.find('#')));
}

bool oneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// The issue of one handler, or empty when it passes.
std::string handlerIssue(const validationContext& ctx, const flow::Step& step, const flow::Handler& h, size_t pos) {
  const std::string at = "step '" + step.Name + "' handler ";
  // Includes the mode, so it is used only in texts that come after the mode check.
  const std::string ref = at + h.Mode + "/#" + num(pos);
  if (h.Id.empty()) return at + "#" + num(pos) + " requires an ID";
  if (h.Order < 1) return at + "#" + num(pos) + " requires a non-zero order";
  if (!oneOf(h.Mode, {flow::kHandlerModeInit, flow::kHandlerModeBack, flow::kHandlerModeNext})) {
    return at + "#" + num(pos) + " has an invalid mode";
  }
  if (!oneOf(h.Type, {flow::kHandlerTypeStep, flow::kHandlerTypeFlow, flow::kHandlerTypeRedirect,
                      flow::kHandlerTypeNode})) {
    return ref + " has an invalid type";
  }
  if (h.Type == flow::kHandlerTypeStep) {
    if (h.StepId.empty()) return ref + " must reference a step";
    // webIndexSteps has recorded the complete list by now, so a handler may point to a later step
    // or to its own.
    if (!ctx.stepsById.contains(h.StepId)) return ref + " references a non-existent step";
  }
  if (h.Type == flow::kHandlerTypeNode) {
    if (h.NodeId.empty()) return ref + " must reference a node";
    if (!ctx.hasNode(h.NodeId)) return ref + " references a non-existent node";
  }
  if (h.Type == flow::kHandlerTypeRedirect) {
    if (h.Redirect.empty()) return ref + " must have a redirect URL";
    if (!validRequestTarget(h.Redirect)) return ref + " has an invalid redirect URL";
  }
  return {};
}

// Pass 1: each row on its own. Returns the issue or empty.
std::string rowIssue(validationContext& ctx, const flow::WebRow& row, int64_t pos, std::set<int64_t>& topOrders) {
  // Besides judging the row this records it: its order in topOrders if it is a top row, and its
  // address in rowsById, which reveals duplicate ids and later gives pass 5 the parent's order.
  const std::string at = "Row #" + num(pos);
  if (!oneOf(row.Direction, {flow::kRowDirectionRow, flow::kRowDirectionCol})) return at + " has an invalid direction";
  if (!oneOf(row.Align, {flow::kRowAlignStart, flow::kRowAlignEnd, flow::kRowAlignCenter, flow::kRowAlignBetween,
                         flow::kRowAlignEven})) {
    return at + " has an invalid alignment";
  }
  if (row.Width < 1 || row.Width > 100) return at + " has an invalid width";
  if (row.Id.empty()) return at + " requires an ID";
  if (ctx.rowsById.contains(row.Id)) return at + " has a duplicate ID";
  if (row.Order < 1) return at + " must have a positive order";
  if (row.ParentId.empty()) {
    if (!topOrders.insert(row.Order).second) return "Top row #" + num(pos) + " has a duplicate order";
    if (row.Width != 100) return "Top row #" + num(pos) + " must have a width of 100";
  }
  ctx.rowsById.insert_or_assign(row.Id, &row);
  return {};
}

}  // namespace

// The issues of steps and handlers name their step.
void webIndexSteps(validationContext& ctx, Issues& issues) {
  std::set<std::string> names;
  int64_t pos = 0;
  // Steps is dereferenced without a test, as Validate refuses a web flow without steps before it
  // gets here.
  for (const auto& step : *ctx.flow.Steps) {
    auto fail = [&](std::string text) { issues.push_back(IssueAt(std::move(text), TargetKind::kStep, step.Id)); };
    const std::string at = "step #" + num(pos);
    if (step.Id.empty()) return fail(at + " requires an ID");
    if (step.Name.empty()) return fail(at + " requires a name");
    if (ctx.stepsById.contains(step.Id)) return fail(at + " has a duplicate ID");
    if (!names.insert(step.Name).second) return fail("step '" + step.Name + "' has a duplicate name");
    // Progress counts only while ProgressOn is set; 0 and 100 are both valid.
    if (step.Config.ProgressOn && (step.Config.Progress < 0 || step.Config.Progress > 100)) {
      return fail("step '" + step.Name + "' has invalid progress value");
    }
    ctx.stepsById.insert_or_assign(step.Id, &step);
    ++pos;
  }
}

void webValidateHandlers(validationContext& ctx, Issues& issues) {
  for (const auto& step : *ctx.flow.Steps) {
    if (!step.Handlers) continue;
    for (size_t i = 0; i < step.Handlers->size(); ++i) {
      if (auto issue = handlerIssue(ctx, step, (*step.Handlers)[i], i); !issue.empty()) {
        // push_back returns void, so it can be returned from a void function; this ends both loops
        // at the first failing handler.
        return issues.push_back(IssueAt(std::move(issue), TargetKind::kStep, step.Id));
      }
    }
  }
}

void webValidateLayout(validationContext& ctx, Issues& issues) {
  if (!ctx.flow.Layout) return;
  static const std::vector<flow::WebRow> kNoRows;
  static const std::vector<flow::WebElement> kNoElements;
  const auto& rows = ctx.flow.Layout->Rows ? *ctx.flow.Layout->Rows : kNoRows;
  const auto& elements = ctx.flow.Layout->Elements ? *ctx.flow.Layout->Elements : kNoElements;
  // If just one list is empty the passes go on: elements without rows fail in pass 3, and a top
  // row without children fails in pass 4.
  if (rows.empty() && elements.empty()) return;
  // Layout issues name a row or an element, which are no items of their own.
  auto fail = [&issues](std::string text) { issues.push_back(FlowIssue(std::move(text))); };

  // Pass 1: each row; the top and child rows that pass.
  std::set<int64_t> topOrders;
  std::set<std::string> topIds, childIds;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto issue = rowIssue(ctx, rows[i], static_cast<int64_t>(i + 1), topOrders); !issue.empty()) {
      return fail(issue);
    }
    (rows[i].ParentId.empty() ? topIds : childIds).insert(rows[i].Id);
  }
  // Pass 2: two levels only; a child row hangs on a top row.
  for (size_t i = 0; i < rows.size(); ++i) {
    // topIds is complete only after pass 1, so a child may stand before its parent in the list. A
    // parent that is itself a child row is not in topIds and is refused.
    if (!rows[i].ParentId.empty() && !topIds.contains(rows[i].ParentId)) {
      return fail("Row #" + num(static_cast<int64_t>(i + 1)) + " has an invalid parent ID");
    }
  }
  // Pass 3: elements hang on child rows; at most one steps element.
  int stepsElements = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string at = "Element #" + num(static_cast<int64_t>(i + 1));
    if (elements[i].RowId.empty()) return fail(at + " requires a row ID");
    if (!childIds.contains(elements[i].RowId)) return fail(at + " is not attached to a valid child row ID");
    if (elements[i].Kind == "steps") ++stepsElements;
  }
  if (stepsElements > 1) return fail("A layout may not contain more than one steps element");

  // Rows by parent and elements by row, each in definition order, so that the
  // passes below visit each row and element once.
  std::unordered_map<std::string, std::vector<const flow::WebRow*>> childrenOf;
  for (const auto& r : rows) {
    if (!r.ParentId.empty()) childrenOf[r.ParentId].push_back(&r);
  }
  std::unordered_map<std::string, std::vector<const flow::WebElement*>> elementsOf;
  for (const auto& e : elements) elementsOf[e.RowId].push_back(&e);
  static const std::vector<const flow::WebRow*> kNoChildren;
  static const std::vector<const flow::WebElement*> kNoRowElements;

  // Pass 4: the child rows of each top row.
  for (const auto& top : rows) {
    if (!top.ParentId.empty()) continue;
    const std::string topOrder = num(top.Order);
    std::set<int64_t> orders;
    int count = 0;
    int64_t width = 0;
    auto children = childrenOf.find(top.Id);
    // A row without children has no entry in the map. The shared empty list then makes the loop
    // run zero times, and the count test below reports the row.
    for (const flow::WebRow* row : children == childrenOf.end() ? kNoChildren : children->second) {
      const flow::WebRow& child = *row;
      if (!orders.insert(child.Order).second) {
        return fail("Child row #" + num(child.Order) + " of top row #" + topOrder +
                                " has a duplicate order");
      }
      if (++count > 4) return fail("Top row #" + topOrder + " has more than 4 child rows");
      width += child.Width;
      // The sum is tested after each child: widths 50 and 50 reach 100 and pass, and a third of 1
      // makes 101. A smaller total is accepted.
      if (width > 100) {
        return fail("Top row #" + topOrder + " has child rows with a combined width exceeding 100");
      }
    }
    if (count == 0) return fail("Top row #" + topOrder + " must contain at least 1 child row");
  }

  // Pass 5: the elements of each child row.
  for (const auto& child : rows) {
    if (child.ParentId.empty()) continue;
    // at() cannot throw here: pass 1 recorded the rows and pass 2 proved that the parent is one of
    // them. For a child of order 2 below a top row of order 1 the text is "Row #1 / #2".
    const std::string at = "Row #" + num(ctx.rowsById.at(child.ParentId)->Order) + " / #" + num(child.Order);
    std::set<int64_t> orders;
    int count = 0;
    int64_t width = 0;
    auto onRow = elementsOf.find(child.Id);
    for (const flow::WebElement* e : onRow == elementsOf.end() ? kNoRowElements : onRow->second) {
      const flow::WebElement& element = *e;
      if (!orders.insert(element.Order).second) return fail(at + " has an element with a duplicate order");
      if (element.Width < 1 || element.Width > 100) {
        return fail(at + " has an element with an invalid width");
      }
      width += element.Width;
      if (width > 100) {
        // substr(5) cuts the five characters "Row #", so that "Row #1 / #2" becomes "row #1 / #2"
        // within this sentence.
        return fail("The total width of elements in row #" + at.substr(5) + " must not exceed 100");
      }
      // The ninth element fails here, but a total width over 100 is reported first.
      if (++count > 8) return fail(at + " has more than 8 elements");
    }
    if (count == 0) return fail(at + " must contain at least one element");
  }
}

}  // namespace quelta::flowvalidator
