// The issues of broken web definitions: steps, handlers, redirect targets and
// the page layout, each group reporting only its first issue.

#include <gtest/gtest.h>

#include <functional>

#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"
#include "pkg/flowvalidator/validator.h"

namespace quelta::flowvalidator {
namespace {

using namespace engine2::testing;
using Issues = std::vector<std::string>;

// Builds small web flows, breaks them one rule at a time and compares the issue texts the
// validator gives with the exact text expected. A sound flow with two steps, a node, a handler and
// a layout is the starting point; the fixture hands a fresh one to a change function and collects
// the issues that come back. Comparisons cover the whole list, so a second, unexpected issue fails
// a case just as a missing one does. The last test breaks several groups at once and repairs them
// in turn to pin the order in which they are checked.
flow::Step step(std::string id, std::string name) {
  flow::Step s;
  s.Id = std::move(id);
  s.Name = std::move(name);
  s.Order = 1;
  s.Handlers.emplace();
  return s;
}

// The Id comes from the order, so two handlers made with the same order also share their Id. Step,
// node and redirect references stay unset: a type that needs one is incomplete until the test
// fills it in.
flow::Handler handler(std::string mode, std::string type, int64_t order = 1) {
  flow::Handler h;
  h.Id = "h" + std::to_string(order);
  h.Mode = std::move(mode);
  h.Type = std::move(type);
  h.Order = order;
  h.Enabled = true;
  return h;
}

// An empty parent makes a top row; otherwise it is the Id of the top row that holds this one.
// Direction and alignment start out valid so a case can break just one of them.
flow::WebRow row(std::string id, std::string parent, int64_t order, int64_t width) {
  return flow::WebRow{std::move(id), std::move(parent), order, "row", "start", width};
}

// Elements of the same order get the same Id, even in different rows; rowId must name a child row
// for the layout to pass.
flow::WebElement element(std::string rowId, int64_t order, int64_t width, std::string kind = "markdown") {
  return flow::WebElement{"e" + std::to_string(order), std::move(rowId), order, width, std::move(kind), nullptr};
}

// Two steps, one node, a next handler from A to B and a sound layout.
flow::TFlow webFlow() {
  flow::TFlow f;
  f.Id = kFlowA;
  f.Name = "web";
  f.Mode = "web";
  f.Nodes = std::vector<flow::TNode>{Node("n1")};
  flow::Step a = step("A", "First"), b = step("B", "Second");
  // This handler points ahead to a step later in the list, so a sound flow also shows that
  // references are resolved against the whole list of steps.
  auto next = handler("next", "step");
  next.StepId = "B";
  a.Handlers->push_back(next);
  // The list copies both steps, so the handler has to be in place before this line; adding it to a
  // afterwards would leave the flow without it.
  f.Steps = std::vector<flow::Step>{a, b};
  f.Layout = flow::WebLayout{std::vector<flow::WebRow>{row("t1", "", 1, 100), row("c1", "t1", 1, 100)},
                             std::vector<flow::WebElement>{element("c1", 1, 100, "steps")}};
  return f;
}

class WebChecksTest : public ::testing::Test {
 protected:
  // Made anew for each test with the fixture. The static helpers below read registry::Global() and
  // do not use this member directly.
  TestNodeTypes types;

  static Issues issues(const flow::TFlow& f) {
    Issues texts;
    for (const auto& issue : Validate(f, registry::Global()).Issues) texts.push_back(issue.Text);
    return texts;
  }
  // Each call starts from a new sound flow, so one case's damage can't reach the next and an issue
  // found is due to the change alone.
  static Issues with(const std::function<void(flow::TFlow&)>& change) {
    auto f = webFlow();
    change(f);
    return issues(f);
  }
};

TEST_F(WebChecksTest, SoundWebFlowsPass) {
  EXPECT_EQ(issues(webFlow()), Issues{});
  EXPECT_EQ(with([](auto& f) { f.Layout = std::nullopt; }), Issues{});
  EXPECT_EQ(with([](auto& f) { f.Layout = flow::WebLayout{}; }), Issues{});
  // 100 is the highest progress value accepted; 101 is refused in StepIssues.
  EXPECT_EQ(with([](auto& f) { (*f.Steps)[0].Config = {true, 100}; }), Issues{});
  // With the flag off the value isn't checked: 500 passes here although it lies far outside the
  // range.
  EXPECT_EQ(with([](auto& f) { (*f.Steps)[0].Config = {false, 500}; }), Issues{});
  // A flow handler needs nothing more; ids and orders may repeat.
  EXPECT_EQ(with([](auto& f) {
              (*f.Steps)[1].Handlers->push_back(handler("init", "flow"));
              (*f.Steps)[1].Handlers->push_back(handler("init", "flow"));
            }),
            Issues{});
}

TEST_F(WebChecksTest, StepIssues) {
  struct Case {
    std::function<void(std::vector<flow::Step>&)> change;
    std::string issue;
  };
  // Steps are counted from 0 in the texts. A duplicate is reported at the later step, and some
  // issues give the name instead of the position. Renaming B's Id to "A" also leaves the first
  // step's handler pointing to a missing "B", yet just the step issue is expected.
  std::vector<Case> cases = {
      {[](auto& s) { s[0].Id = ""; }, "step #0 requires an ID"},
      {[](auto& s) { s[1].Name = ""; }, "step #1 requires a name"},
      {[](auto& s) { s[1].Id = "A"; }, "step #1 has a duplicate ID"},
      {[](auto& s) { s[1].Name = "First"; }, "step 'First' has a duplicate name"},
      {[](auto& s) { s[1].Config = {true, -1}; }, "step 'Second' has invalid progress value"},
      {[](auto& s) { s[1].Config = {true, 101}; }, "step 'Second' has invalid progress value"},
      // The first issue ends the group: the later steps are not looked at.
      {[](auto& s) {
         s[0].Name = "";
         s[1].Id = "";
       },
       "step #0 requires a name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with([&](auto& f) { c.change(*f.Steps); }), Issues{c.issue}) << c.issue;
  }
}

// Step and handler issues name their step; layout issues name nothing.
TEST_F(WebChecksTest, IssuesNameTheirStep) {
  auto targetOf = [](const std::function<void(flow::TFlow&)>& change) {
    auto f = webFlow();
    change(f);
    auto r = Validate(f, registry::Global());
    // The fallback differs from each target expected below, the default one included, so a change
    // that raises no issue fails the comparison instead of matching IssueTarget{}.
    return r.Issues.empty() ? IssueTarget{TargetKind::kNode, "<none>"} : r.Issues.front().Target;
  };
  const IssueTarget second{TargetKind::kStep, "B"};
  EXPECT_EQ(targetOf([](auto& f) { (*f.Steps)[1].Name = ""; }), second);
  EXPECT_EQ(targetOf([](auto& f) { (*f.Steps)[1].Config = {true, 101}; }), second);
  // Without an Id there is nothing to name the step by, so the target stays at its default.
  EXPECT_EQ(targetOf([](auto& f) { (*f.Steps)[0].Id = ""; }), IssueTarget{});
  EXPECT_EQ(targetOf([](auto& f) { (*f.Steps)[0].Handlers->at(0).StepId = "zz"; }),
            (IssueTarget{TargetKind::kStep, "A"}));
  EXPECT_EQ(targetOf([](auto& f) { f.Layout->Rows->at(0).Width = 50; }), IssueTarget{});
}

TEST_F(WebChecksTest, HandlerIssues) {
  struct Case {
    std::function<void(flow::Handler&)> change;
    std::string issue;
  };
  // The number is the handler's position in its step, from 0, not its order. The mode joins it as
  // "next/#1" only once the mode itself has been accepted.
  std::vector<Case> cases = {
      {[](auto& h) { h.Id = ""; }, "step 'Second' handler #1 requires an ID"},
      {[](auto& h) { h.Order = 0; }, "step 'Second' handler #1 requires a non-zero order"},
      {[](auto& h) { h.Mode = "later"; }, "step 'Second' handler #1 has an invalid mode"},
      {[](auto& h) { h.Type = "jump"; }, "step 'Second' handler next/#1 has an invalid type"},
      {[](auto& h) { h.Type = "step"; }, "step 'Second' handler next/#1 must reference a step"},
      {[](auto& h) {
         h.Type = "step";
         h.StepId = "Z";
       },
       "step 'Second' handler next/#1 references a non-existent step"},
      {[](auto& h) { h.Type = "node"; }, "step 'Second' handler next/#1 must reference a node"},
      {[](auto& h) {
         h.Type = "node";
         h.NodeId = "ghost";
       },
       "step 'Second' handler next/#1 references a non-existent node"},
      {[](auto& h) { h.Type = "redirect"; }, "step 'Second' handler next/#1 must have a redirect URL"},
      {[](auto& h) {
         h.Type = "redirect";
         h.Redirect = "page.html";
       },
       "step 'Second' handler next/#1 has an invalid redirect URL"},
  };
  for (const auto& c : cases) {
    auto got = with([&](auto& f) {
      // The second handler of step B (position 1), after a sound one.
      auto& hs = *(*f.Steps)[1].Handlers;
      hs.push_back(handler("init", "flow"));
      flow::Handler h = handler("next", "flow", 2);
      c.change(h);
      hs.push_back(h);
    });
    EXPECT_EQ(got, Issues{c.issue}) << c.issue;
  }
  // A node handler in a web flow without nodes.
  EXPECT_EQ(with([](auto& f) {
              // An absent node list counts as one without nodes: "n1" would be found in the
              // untouched flow. The new handler is #1 although it is the first with mode init,
              // because positions run across modes.
              f.Nodes = std::nullopt;
              auto h = handler("init", "node");
              h.NodeId = "n1";
              (*f.Steps)[0].Handlers->push_back(h);
            }),
            Issues{"step 'First' handler init/#1 references a non-existent node"});
}

TEST_F(WebChecksTest, RedirectTargets) {
  // Absolute paths, "*" and URLs with a scheme pass, also those without a host such as mailto. A
  // relative page, a broken escape, a control character, a space in the host, a non-numeric port,
  // an unclosed bracket or a scheme starting with a digit does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/thanks", true},
      {"/a/b?x=1&y=%20", true},
      {"*", true},
      {"https://example.com/done", true},
      {"https://user:pw@example.com:8443/p?q", true},
      {"http://[::1]:80/", true},
      {"mailto:someone@example.com", true},
      {"urn:isbn:0451450523", true},
      {"page.html", false},
      {":8080/x", false},
      {"/bad%zzescape", false},
      {"/tab\there", false},
      {"https://exa mple.com/", false},
      {"https://example.com:80a/", false},
      {"https://[::1/", false},
      {"1http://x/", false},
  };
  for (const auto& [target, ok] : cases) {
    auto got = with([&](auto& f) {
      // Step B has no handlers of its own, so this one is #0 in the text despite its order of 2.
      auto h = handler("next", "redirect", 2);
      h.Redirect = target;
      (*f.Steps)[1].Handlers->push_back(h);
    });
    EXPECT_EQ(got.empty(), ok) << target;
    if (!ok) EXPECT_EQ(got, Issues{"step 'Second' handler next/#0 has an invalid redirect URL"}) << target;
  }
}

TEST_F(WebChecksTest, LayoutIssues) {
  using Rows = std::vector<flow::WebRow>;
  using Elements = std::vector<flow::WebElement>;
  struct Case {
    Rows rows;
    Elements elements;
    // Numbers change meaning between the checks. Checks on single rows and elements count
    // positions from 1, while checks on the assembled tree use orders: "Child row #3 of top row
    // #7" means orders 3 and 7, and "Row #1 / #4" is top row order 1, child row order 4.
    std::string issue;
  };
  // The row is taken by value, so top and child stay sound for the other cases.
  auto bad = [](flow::WebRow r, auto change) {
    change(r);
    return r;
  };
  const auto top = row("t1", "", 1, 100);
  const auto child = row("c1", "t1", 1, 100);
  const Elements one = {element("c1", 1, 100)};
  // Several cases break a later rule too and so fix the order of checks. The repeated top order,
  // for example, is reported although t2 also lacks a child row. Where just one rule is meant, the
  // sums stay in range: five child rows of 20 make exactly 100, so their number is the issue,
  // while 50 + 30 + 30 = 110 breaks the width rule with three.
  std::vector<Case> cases = {
      {{bad(top, [](auto& r) { r.Direction = "diagonal"; })}, one, "Row #1 has an invalid direction"},
      {{top, bad(child, [](auto& r) { r.Align = "left"; })}, one, "Row #2 has an invalid alignment"},
      {{top, bad(child, [](auto& r) { r.Width = 0; })}, one, "Row #2 has an invalid width"},
      {{top, bad(child, [](auto& r) { r.Id = ""; })}, one, "Row #2 requires an ID"},
      {{top, bad(child, [](auto& r) { r.Id = "t1"; })}, one, "Row #2 has a duplicate ID"},
      {{top, bad(child, [](auto& r) { r.Order = 0; })}, one, "Row #2 must have a positive order"},
      {{top, child, row("t2", "", 1, 100)}, one, "Top row #3 has a duplicate order"},
      {{bad(top, [](auto& r) { r.Width = 50; }), child}, one, "Top row #1 must have a width of 100"},
      {{top, child, row("g1", "c1", 2, 10)}, one, "Row #3 has an invalid parent ID"},
      {{top, child}, {element("", 1, 10)}, "Element #1 requires a row ID"},
      {{top, child}, {element("c1", 1, 10), element("t1", 2, 10)},
       "Element #2 is not attached to a valid child row ID"},
      {{top, child}, {element("c1", 1, 10, "steps"), element("c1", 2, 10, "steps")},
       "A layout may not contain more than one steps element"},
      {{row("t1", "", 7, 100), row("c1", "t1", 3, 50), row("c2", "t1", 3, 50)},
       {element("c1", 1, 10), element("c2", 1, 10)}, "Child row #3 of top row #7 has a duplicate order"},
      {{top, row("c1", "t1", 1, 20), row("c2", "t1", 2, 20), row("c3", "t1", 3, 20), row("c4", "t1", 4, 20),
        row("c5", "t1", 5, 20)},
       one, "Top row #1 has more than 4 child rows"},
      {{top, row("c1", "t1", 1, 50), row("c2", "t1", 2, 30), row("c3", "t1", 3, 30)}, one,
       "Top row #1 has child rows with a combined width exceeding 100"},
      {{top, child, row("t2", "", 2, 100)}, one, "Top row #2 must contain at least 1 child row"},
      {{top, row("c1", "t1", 4, 100)}, {element("c1", 1, 50), element("c1", 1, 50)},
       "Row #1 / #4 has an element with a duplicate order"},
      {{top, child}, {element("c1", 1, 101)}, "Row #1 / #1 has an element with an invalid width"},
      {{top, child}, {element("c1", 1, 50), element("c1", 2, 50), element("c1", 3, 1)},
       "The total width of elements in row #1 / #1 must not exceed 100"},
      {{top, row("c1", "t1", 1, 50), row("c2", "t1", 2, 50)}, one, "Row #1 / #2 must contain at least one element"},
  };
  Elements nine;
  // Nine widths of 10 make 90, which fits the row, so the count is the sole fault.
  for (int i = 1; i <= 9; ++i) nine.push_back(element("c1", i, 10));
  cases.push_back({{top, child}, nine, "Row #1 / #1 has more than 8 elements"});
  Elements nineWide = nine;
  // Eight widths of 10 plus this 30 make 110, so both the count and the width rule are broken.
  nineWide.back().Width = 30;  // overflows the row: the width is reported first
  cases.push_back({{top, child}, nineWide, "The total width of elements in row #1 / #1 must not exceed 100"});

  for (const auto& c : cases) {
    auto got = with([&](auto& f) { f.Layout = flow::WebLayout{c.rows, c.elements}; });
    EXPECT_EQ(got, Issues{c.issue}) << c.issue;
  }
  // Widths that add up to exactly 100 pass.
  EXPECT_EQ(with([&](auto& f) {
              // Child rows share the top row's 100 (60 + 40), and elements share 100 within their
              // own child row (50 + 50 in c1, 100 in c2), whatever that row's width is.
              f.Layout = flow::WebLayout{Rows{top, row("c1", "t1", 1, 60), row("c2", "t1", 2, 40)},
                                         Elements{element("c1", 1, 50), element("c1", 2, 50), element("c2", 1, 100)}};
            }),
            Issues{});
}

TEST_F(WebChecksTest, GroupsRunInOrderAndStopAtTheFirstIssue) {
  // One flow is kept throughout, with a step, a handler and a layout fault present together.
  auto f = webFlow();
  (*f.Steps)[1].Name = "";
  (*f.Steps)[0].Handlers->front().Id = "";
  (*f.Layout->Rows)[0].Width = 5;
  EXPECT_EQ(issues(f), Issues{"step #1 requires a name"});
  (*f.Steps)[1].Name = "Second";
  EXPECT_EQ(issues(f), Issues{"step 'First' handler #0 requires an ID"});
  (*f.Steps)[0].Handlers->front().Id = "h";
  // The layout fault was there from the start but shows only now that the steps and handlers are
  // sound.
  EXPECT_EQ(issues(f), Issues{"Top row #1 must have a width of 100"});
}

}  // namespace
}  // namespace quelta::flowvalidator
