// The web runner: serves one page request of a web flow. It routes the
// request to a step, runs that step's handlers, builds the answer and keeps the
// run's data store between requests in the key-value store, under a session
// identifier the page carries from answer to request.

#include <algorithm>
#include <chrono>

#include "pkg/data/constructors.h"
#include "pkg/engine2/vm.h"
#include "pkg/engine2/web_runner.h"
#include "pkg/utils/cryption.h"

namespace quelta::engine2 {
namespace {

using Clock = std::chrono::system_clock;

// Counts step initializations within one request, the first included: the tenth is still allowed
// and the eleventh fails. The messages in initializeCurrentStep spell the 10 out, so change them
// together.
constexpr int kMaxStepInitAttempts = 10;
// Added to the current time on each save, so a session's record expires an hour after the last
// page that saved it, not an hour after it began.
constexpr auto kSessionLifetime = std::chrono::hours(1);

// Whether `value` satisfies a required block of `type`.
bool satisfiesBlock(std::string_view type, const Json& value) {
  if (type == flow::kBlockInputText || type == flow::kBlockInputPassword || type == flow::kBlockInputTextarea ||
      type == flow::kBlockInputSelect || type == flow::kBlockInputChoice) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
  }
  if (type == flow::kBlockInputCheckbox || type == flow::kBlockInputSwitch) {
    return value.is_boolean() && value.get<bool>();
  }
  if (type == flow::kBlockInputYesNo) {
    return value.is_string() && (value.get_ref<const std::string&>() == "yes" ||
                                 value.get_ref<const std::string&>() == "no");
  }
  return true;
}

// Returns a pointer into the definition's own step list, so it stays valid only as long as that
// list is unchanged. The first match wins, and null means no steps or no such id.
const flow::Step* findStep(const flow::TFlow& f, const std::string& id) {
  if (!f.Steps) return nullptr;
  for (const auto& step : *f.Steps) {
    if (step.Id == id) return &step;
  }
  return nullptr;
}

}  // namespace

bool IsWebSessionIdentifier(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The fallback lets a caller read a well-formed answer even before a run has stored one. After a
// successful run the last output is the page answer, since beforeEnvelopeEgress drops the rest.
data::Envelope WebRunner::FlowOutput() const {
  {
    utils::ReaderLock r(state_.Lock);
    if (!state_.Data.Outputs.empty()) return state_.Data.Outputs.back();
  }
  Json empty = {{"progress_enabled", false}, {"progress_value", 0}, {"blocks", nullptr}, {"c", Json::object()}};
  return data::FromJsonInterfaceMustParse(data::kOriginNode, empty);
}

// The base count goes first because the total takes in BytesFlowOutput as it stands afterwards.
// The sum is cumulative, so a second call would add the same bytes again.
void WebRunner::CountOutputBytes() {
  Runner::CountOutputBytes();
  utils::WriterLock w(state_.Lock);
  state_.Stats.BytesTotal += state_.Stats.BytesFlowOutput;
}

Result<void> WebRunner::Run() {
  auto& ui = ui_;
  if (auto ok = preprocessInput(); !ok) return ok;
  // An init request gets layout and configuration only: no routing, no handlers and no session
  // save. Its session has still been loaded or created by preprocessInput.
  if (ui.Input.Init) {
    ui.Output.Layout = state_.Flow().Layout;
    ui.Output.SessionIdentifier = ui.Input.SessionIdentifier;
  } else {
    if (auto routed = route(); !routed) return Fail("routing failed: " + routed.error().message);
    const flow::Step* routedStep = ui.CurrentStep;
    ui.Output = WebOutput{};
    // Engages the optional so that a step without blocks answers with an empty list instead of
    // null. afterServe dereferences it without a check.
    ui.Output.Blocks.emplace();
    ui.CurrentStep = routedStep;
    if (ui.Input.Back) {
      if (auto ran = runModeHandlers(flow::kHandlerModeBack); !ran) {
        return Fail("back handler error: " + ran.error().message);
      }
    } else if (ui.Input.Next && checkRequiredBlocks()) {
      if (auto ran = runModeHandlers(flow::kHandlerModeNext); !ran) {
        return Fail("next handler error: " + ran.error().message);
      }
    }
    // Runs for whichever step is current after the handlers, even if it did not change. An init
    // handler can therefore still move the request on or set a redirect.
    if (auto init = initializeCurrentStep(0); !init) return Fail("init handler error: " + init.error().message);
    // A copy, because afterServe substitutes markdown in place and the definition must keep its
    // expressions for later requests.
    if (ui.CurrentStep->Blocks) ui.Output.Blocks = *ui.CurrentStep->Blocks;
    afterServe();
  }
  const auto& conf = state_.Flow().Conf;
  ui.Output.Conf = WebOutputConfig{conf.WebTitle, conf.WebDescription, conf.WebFaviconUri, conf.WebTheme};

  auto answer = utils::RecordToJson(ui.Output);
  if (!answer) return Fail("egress failed: " + answer.error().message);
  auto envelope = data::FromJsonInterface(data::kOriginFlow, *answer);
  if (!envelope) return Fail("egress failed: " + envelope.error().message);
  return beforeEnvelopeEgress(*envelope);
}

Result<void> WebRunner::preprocessInput() {
  RunState& s = state_;
  auto& ui = ui_;
  std::shared_ptr<const data::Envelope> flowInput;
  {
    utils::ReaderLock r(s.Lock);
    // Shares ownership of the input, so it can be read below after the lock is released.
    flowInput = s.Data.Input;
  }
  const data::Envelope& input = *flowInput;
  if (input.Format != data::kFormatJson || !input.GetData().is_object()) {
    return Fail("invalid input forma: expected JSON object");
  }
  auto decoded = utils::DecodeRecord<WebInput>(input.GetData());
  if (!decoded) return Fail("invalid input: failed to unmarshal");
  // Traced only after decoding, so input that fails to decode leaves no trace here.
  if (s.Facilities.EgressTrace) s.Facilities.EgressTrace(input);
  ui.Input = std::move(*decoded);

  // Only an identifier of the form this runner issues names a session; any
  // other text could be a guess at another key, so it starts a new session.
  std::string& si = ui.Input.SessionIdentifier;
  if (IsWebSessionIdentifier(si)) {
    if (s.debugOn()) s.debug("webHookPreprocessInput", "< session identifier: " + si);
    if (auto loaded = loadSessionData(); !loaded) {
      if (s.debugOn()) s.debug("webLoadSessionData", loaded.error().message);
      return Fail("could not retrieve session data");
    }
  } else {
    auto made = newSessionIdentifier();
    if (!made) return Fail("failed to generate session identifier");
    si = std::move(*made);
    if (s.debugOn()) s.debug("webHookPreprocessInput", "+ session identifier: " + si);
  }
  // The store refuses an empty key; such an entry is skipped.
  utils::WriterLock w(s.Lock);
  // Page values go to the web store, while session entries went to the data store, so neither
  // overwrites the other. A flow has to copy a page value into the data store for it to be saved
  // with the session.
  for (const auto& [key, value] : ui.Input.DataContext) (void)s.Stores.StoreWeb.Set(key, value);
  return {};
}

Result<std::string> WebRunner::newSessionIdentifier() {
  // 16 bytes become 32 hexadecimal digits, the length IsWebSessionIdentifier demands. If the two
  // disagreed, each request would be given a new session.
  auto bytes = utils::GenerateRandomBytes(16);
  if (!bytes) return Fail("failed to read random bytes");
  return utils::HexEncode(*bytes);
}

// Load and save must build the same key. It is meaningful only once preprocessInput has settled
// the identifier, and the flow id keeps the sessions of different flows apart.
std::string WebRunner::sessionKey() const { return state_.Flow().Id + "/" + ui_.Input.SessionIdentifier; }

// A missing, null, unreadable or non-object record counts as an empty session and succeeds; only a
// missing facility or a store error fails the request. The value may come back as JSON text, the
// form saveSessionData writes, or already parsed.
Result<void> WebRunner::loadSessionData() {
  RunState& s = state_;
  if (!s.Facilities.StoreGet) return Fail("no get facility");
  auto found = s.Facilities.StoreGet(std::string(kWebSessionPrefix), sessionKey(), true, false);
  if (!found) return std::unexpected(found.error());
  if (!*found || (*found)->is_null()) return {};
  Json value = std::move(**found);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    auto parsed = text.empty() ? Result<Json>(Json()) : utils::ReadJson(text);
    if (!parsed) return {};
    value = std::move(*parsed);
  }
  if (!value.is_object()) return {};
  utils::WriterLock w(s.Lock);
  for (auto& [key, entry] : value.items()) (void)s.Stores.StoreData.Set(key, entry);
  ui_.SessionEntriesLoaded = value.size();
  return {};
}

Result<void> WebRunner::saveSessionData() {
  RunState& s = state_;
  if (!s.Facilities.StoreSet) return Fail("no set facility");
  Result<std::string> text;
  {
    // The lock covers the snapshot only, so the store call below does not hold up other users of
    // the run state.
    utils::ReaderLock r(s.Lock);
    text = utils::WriteJson(Json(s.Stores.StoreData.Values()));
  }
  if (!text) return Fail("can't serialize data store");
  return s.Facilities.StoreSet(std::string(kWebSessionPrefix), sessionKey(), true, Clock::now() + kSessionLifetime,
                               *text, s.Flow().Id);
}

Result<void> WebRunner::route() {
  const auto& f = state_.Flow();
  if (!f.Steps || f.Steps->empty()) return Fail("no steps in flow");
  const std::string& wanted = ui_.Input.StepId;
  // Without a step id the first step in the list is taken, whatever its order number says.
  const flow::Step* step = wanted.empty() ? &f.Steps->front() : findStep(f, wanted);
  if (!step) return Fail("step not found");
  ui_.CurrentStep = step;
  if (state_.debugOn()) state_.debug("webRoute", "routed to step '" + step->Name + "'");
  return {};
}

// Stops at the first required block whose key is absent or whose value does not satisfy its type.
// Markdown is exempt even when marked required, since it takes no input.
bool WebRunner::checkRequiredBlocks() const {
  const flow::Step& step = *ui_.CurrentStep;
  if (!step.Blocks) return true;
  const auto& sent = ui_.Input.DataContext;
  for (const auto& block : *step.Blocks) {
    if (!block.Required || block.Type == flow::kBlockMarkdown) continue;
    auto it = sent.find(block.Key);
    if (it == sent.end() || !satisfiesBlock(block.Type, it->second)) return false;
  }
  return true;
}

Result<void> WebRunner::runModeHandlers(std::string_view mode) {
  RunState& s = state_;
  // Bound before the chain starts, so error messages name the step that owns the handlers even if
  // one of them moves CurrentStep.
  const flow::Step& step = *ui_.CurrentStep;
  if (!step.Handlers) return {};
  if (s.debugOn()) s.debug("webHookRunModeHandlers", "running handlers for mode " + std::string(mode));
  // Sorted pointers: the shared definition is never reordered.
  std::vector<const flow::Handler*> chain;
  for (const auto& h : *step.Handlers) {
    if (h.Mode == mode && h.Enabled) chain.push_back(&h);
  }
  // Handlers of equal order keep their order in the definition. Orders 3, 2, 1 run as 1, 2, 3.
  std::stable_sort(chain.begin(), chain.end(), [](auto* a, auto* b) { return a->Order < b->Order; });
  for (const flow::Handler* h : chain) {
    if (s.debugOn()) s.debug("webHookRunModeHandlers", "  handler " + std::to_string(h->Order) + " (" + h->Type + ")");
    if (!h->Condition.empty()) {
      // Evaluated when the handler's turn comes, after the earlier ones have run. An evaluation
      // error fails the request, while a false result skips just this handler.
      auto holds = evalCondition(s.Condition(), h->Condition);
      if (!holds) {
        return Fail("condition error in step '" + step.Name + "' / " + std::string(mode) + " handler #" +
                    std::to_string(h->Order) + ": " + holds.error().message);
      }
      if (!*holds) {
        if (s.debugOn()) s.debug("webHookRunModeHandlers", "    condition failed");
        continue;
      }
      if (s.debugOn()) s.debug("webHookRunModeHandlers", "    condition OK");
    }
    auto goOn = runHandler(*h);
    if (!goOn) return Fail("handler error: " + goOn.error().message);
    // A step change or redirect ends the chain as a success, so handlers with a higher order do
    // not run.
    if (!*goOn) return {};
  }
  return {};
}

// True lets the chain go on, false ends it, and an error fails the request. Only node handlers
// continue.
Result<bool> WebRunner::runHandler(const flow::Handler& handler) {
  if (handler.Type == flow::kHandlerTypeStep) {
    // Validation guarantees the target; a missing one keeps the step.
    if (const flow::Step* target = findStep(state_.Flow(), handler.StepId)) ui_.CurrentStep = target;
    return false;
  }
  if (handler.Type == flow::kHandlerTypeRedirect) {
    // A redirect set later in the request replaces this one, for instance by an init handler
    // running after a next handler.
    ui_.Output.Redirect = handler.Redirect;
    ui_.Output.Immediate = handler.Immediate;
    return false;
  }
  if (handler.Type == flow::kHandlerTypeNode) {
    const flow::TNode* node = state_.Prepared->NodeById(handler.NodeId);
    if (!node) return Fail("handler node run error: node not found: " + handler.NodeId);
    if (auto ran = runNode(*node); !ran) return Fail("handler node run error: " + ran.error().message);
    return true;
  }
  // Reached only by enabled handlers, because runModeHandlers filters first; a disabled one of an
  // unknown type does no harm.
  return Fail("handler type not implemented");
}

Result<void> WebRunner::runNode(const flow::TNode& node) {
  data::Envelope input;
  {
    // The lock ends with this block, so the node runs without it and may itself use the stores the
    // lock guards.
    utils::ReaderLock r(state_.Lock);
    input = state_.NodeInput(node);
  }
  std::vector<data::Envelope> outputs;
  if (auto ran = nodes_.Run(node, std::move(input), kStyle, outputs); !ran) {
    return Fail("    failed: " + node.String() + ": ! " + ran.error().message);
  }
  state_.AddOutputsLocked(outputs);
  return {};
}

Result<void> WebRunner::initializeCurrentStep(int attempts) {
  const RunState& s = state_;
  auto& ui = ui_;
  const int attempt = attempts + 1;
  if (attempt > kMaxStepInitAttempts) return Fail("too many step initialization attempts (10 allowed per request)");
  const flow::Step& step = *ui.CurrentStep;
  if (s.debugOn()) {
    s.debug("webInitializeCurrentStep",
            "initializing step '" + step.Name + "' (" + std::to_string(attempt) + "/10)");
  }
  // Catches a loop before the attempt limit does: with A leading to B and B back to A, the third
  // attempt finds A in the list and fails.
  if (std::find(ui.InitializedStepIds.begin(), ui.InitializedStepIds.end(), step.Id) != ui.InitializedStepIds.end()) {
    if (s.debugOn()) s.debug("webInitializeCurrentStep", "  ! step '" + step.Name + "' already initialized");
    return Fail("step '" + step.Name +
                "' was already initialized. Ensure your init handlers are not creating a step transition loop");
  }
  const std::string id = step.Id;
  if (auto ran = runModeHandlers(flow::kHandlerModeInit); !ran) {
    return Fail("init handler error in step '" + step.Name + "': " + ran.error().message);
  }
  ui.InitializedStepIds.push_back(id);
  if (s.debugOn()) s.debug("webInitializeCurrentStep", "  initialized step '" + step.Name + "'");
  // Handlers that leave the step as it was, or target it again, end the initialization here.
  if (ui.CurrentStep->Id == id) return {};
  if (s.debugOn()) {
    s.debug("webInitializeCurrentStep", "    step changed to '" + ui.CurrentStep->Name + "', re-init...");
  }
  // The new step gets its own init handlers. The recursion is at most ten steps deep, and its
  // result is passed up without another prefix.
  return initializeCurrentStep(attempt);
}

void WebRunner::afterServe() {
  RunState& s = state_;
  auto& ui = ui_;
  auto& out = ui.Output;
  const flow::Step& step = *ui.CurrentStep;
  out.StepId = step.Id;
  if (step.Handlers) {
    // Enabled is not consulted: a handler of the mode is enough to show the button, even if
    // pressing it runs nothing.
    for (const auto& h : *step.Handlers) {
      if (h.Mode == flow::kHandlerModeBack) {
        out.Back = true;
        if (!step.Config.BackLabel.empty()) out.BackLabel = step.Config.BackLabel;
      } else if (h.Mode == flow::kHandlerModeNext) {
        out.Next = true;
        if (!step.Config.NextLabel.empty()) out.NextLabel = step.Config.NextLabel;
      }
    }
  }
  // A redirect takes away Next, and an immediate one Back as well. Labels already set remain in
  // the answer.
  if (!out.Redirect.empty()) {
    out.Next = false;
    if (out.Immediate) out.Back = false;
  }
  out.ProgressEnabled = step.Config.ProgressOn;
  if (step.Config.ProgressOn) out.ProgressValue = step.Config.Progress;
  {
    utils::ReaderLock r(s.Lock);
    out.DataContext = s.Stores.StoreWeb.Values();
    out.BrandContext = s.Stores.StoreBrand.Values();
  }
  // The lock is passed to the substitution instead of being held around it, which is why the
  // reader lock above ends first.
  const RunStores live = s.Live();
  for (auto& block : *out.Blocks) {
    if (block.Type != flow::kBlockMarkdown || block.Markdown.find("${") == std::string::npos) continue;
    replaceTextExpressions(live, s.Lock, block.Markdown, s.debugFn("replaceText"));
  }
  out.SessionIdentifier = ui.Input.SessionIdentifier;
  // An emptied data store clears a record that had entries: otherwise values a
  // flow deleted would come back on the next page.
  bool hasData = false;
  {
    utils::ReaderLock r(s.Lock);
    hasData = s.Stores.StoreData.Count() > 0;
  }
  if (hasData || ui.SessionEntriesLoaded > 0) {
    // A failed save is only logged: the page is still answered, but its changes are lost to the
    // next request.
    if (auto saved = saveSessionData(); !saved && s.debugOn()) {
      s.debug("webHookAfterServe", "error saving web session data: " + saved.error().message);
    }
  }
}

Result<void> WebRunner::beforeEnvelopeEgress(data::Envelope& envelope) {
  RunState& s = state_;
  const auto now = Clock::now();
  envelope.Meta.FlowId = s.Flow().Id;
  envelope.Meta.TsCreated = now;
  {
    utils::ReaderLock r(s.Lock);
    // The system clock can be set back during a run, so a negative duration is cut to zero.
    envelope.Meta.ExecTimeSec = std::max(0.0, std::chrono::duration<double>(now - s.Stats.RunStart).count());
  }
  envelope.Meta.WebOutput = true;
  if (s.Facilities.EgressTrace) s.Facilities.EgressTrace(envelope);
  utils::WriterLock w(s.Lock);
  // Drops the outputs of the nodes run by handlers, so the page answer is the run's only output.
  // The trace comes before this because the envelope is moved away here.
  s.Data.Outputs.clear();
  s.Data.Outputs.push_back(std::move(envelope));
  return {};
}

}  // namespace quelta::engine2
