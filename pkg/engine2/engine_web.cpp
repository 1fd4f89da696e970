// The web runner: serves one page request of a web flow. It routes the
// request to a step, runs that step's handlers, builds the answer and keeps the
// run's data store between requests in the key-value store, under a session
// identifier the page carries from answer to request.

#include <algorithm>
#include <chrono>
#include <mutex>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/vm.h"
#include "pkg/utils/cryption.h"

namespace quelta::engine2 {
namespace {

using Clock = std::chrono::system_clock;

constexpr int kMaxStepInitAttempts = 10;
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

Result<void> E2::runWeb() {
  auto& ui = UiState_;
  if (auto ok = webHookPreprocessInput(); !ok) return ok;
  if (ui.Input.Init) {
    ui.Output.Layout = Flow().Layout;
    ui.Output.SessionIdentifier = ui.Input.SessionIdentifier;
  } else {
    if (auto routed = webRoute(); !routed) return Fail("routing failed: " + routed.error().message);
    const flow::Step* routedStep = ui.CurrentStep;
    ui.Output = WebOutput{};
    ui.Output.Blocks.emplace();
    ui.CurrentStep = routedStep;
    if (ui.Input.Back) {
      if (auto ran = webHookRunModeHandlers(flow::kHandlerModeBack); !ran) {
        return Fail("back handler error: " + ran.error().message);
      }
    } else if (ui.Input.Next && webCheckRequiredBlocks()) {
      if (auto ran = webHookRunModeHandlers(flow::kHandlerModeNext); !ran) {
        return Fail("next handler error: " + ran.error().message);
      }
    }
    if (auto init = webInitializeCurrentStep(0); !init) return Fail("init handler error: " + init.error().message);
    if (ui.CurrentStep->Blocks) ui.Output.Blocks = *ui.CurrentStep->Blocks;
    webHookAfterServe();
  }
  const auto& conf = Flow().Conf;
  ui.Output.Conf = WebOutputConfig{conf.WebTitle, conf.WebDescription, conf.WebFaviconUri, conf.WebTheme};

  auto answer = utils::RecordToJson(ui.Output);
  if (!answer) return Fail("egress failed: " + answer.error().message);
  auto envelope = data::FromJsonInterface(data::kOriginFlow, *answer);
  if (!envelope) return Fail("egress failed: " + envelope.error().message);
  return webHookBeforeEnvelopeEgress(*envelope);
}

Result<void> E2::webHookPreprocessInput() {
  auto& ui = UiState_;
  const data::Envelope& input = *Data.Input;
  if (input.Format != data::kFormatJson || !input.GetData().is_object()) {
    return Fail("invalid input forma: expected JSON object");
  }
  auto decoded = utils::DecodeRecord<WebInput>(input.GetData());
  if (!decoded) return Fail("invalid input: failed to unmarshal");
  if (Facilities.EgressTrace) Facilities.EgressTrace(input);
  ui.Input = std::move(*decoded);

  // Only an identifier of the form this runner issues names a session; any
  // other text could be a guess at another key, so it starts a new session.
  std::string& si = ui.Input.SessionIdentifier;
  if (IsWebSessionIdentifier(si)) {
    if (debugOn()) debug("webHookPreprocessInput", "< session identifier: " + si);
    if (auto loaded = webLoadSessionData(); !loaded) {
      if (debugOn()) debug("webLoadSessionData", loaded.error().message);
      return Fail("could not retrieve session data");
    }
  } else {
    auto made = getNewSessionIdentifier();
    if (!made) return Fail("failed to generate session identifier");
    si = std::move(*made);
    if (debugOn()) debug("webHookPreprocessInput", "+ session identifier: " + si);
  }
  // The store refuses an empty key; such an entry is skipped.
  for (const auto& [key, value] : ui.Input.DataContext) (void)Stores.StoreWeb.Set(key, value);
  return {};
}

Result<std::string> E2::getNewSessionIdentifier() {
  auto bytes = utils::GenerateRandomBytes(16);
  if (!bytes) return Fail("failed to read random bytes");
  return utils::HexEncode(*bytes);
}

std::string E2::webSessionKey() const { return Flow().Id + "/" + UiState_.Input.SessionIdentifier; }

Result<void> E2::webLoadSessionData() {
  if (!Facilities.StoreGet) return Fail("no get facility");
  auto found = Facilities.StoreGet(std::string(kWebSessionPrefix), webSessionKey(), true, false);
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
  for (auto& [key, entry] : value.items()) (void)Stores.StoreData.Set(key, entry);
  UiState_.SessionEntriesLoaded = value.size();
  return {};
}

Result<void> E2::webSaveSessionData() {
  if (!Facilities.StoreSet) return Fail("no set facility");
  auto text = utils::WriteJson(Json(Stores.StoreData.Values()));
  if (!text) return Fail("can't serialize data store");
  return Facilities.StoreSet(std::string(kWebSessionPrefix), webSessionKey(), true, Clock::now() + kSessionLifetime,
                             *text, Flow().Id);
}

Result<void> E2::webRoute() {
  const auto& f = Flow();
  if (!f.Steps || f.Steps->empty()) return Fail("no steps in flow");
  const std::string& wanted = UiState_.Input.StepId;
  const flow::Step* step = wanted.empty() ? &f.Steps->front() : findStep(f, wanted);
  if (!step) return Fail("step not found");
  UiState_.CurrentStep = step;
  if (debugOn()) debug("webRoute", "routed to step '" + step->Name + "'");
  return {};
}

bool E2::webCheckRequiredBlocks() const {
  const flow::Step& step = *UiState_.CurrentStep;
  if (!step.Blocks) return true;
  const auto& sent = UiState_.Input.DataContext;
  for (const auto& block : *step.Blocks) {
    if (!block.Required || block.Type == flow::kBlockMarkdown) continue;
    auto it = sent.find(block.Key);
    if (it == sent.end() || !satisfiesBlock(block.Type, it->second)) return false;
  }
  return true;
}

Result<void> E2::webHookRunModeHandlers(std::string_view mode) {
  const flow::Step& step = *UiState_.CurrentStep;
  if (!step.Handlers) return {};
  if (debugOn()) debug("webHookRunModeHandlers", "running handlers for mode " + std::string(mode));
  // Sorted pointers: the shared definition is never reordered.
  std::vector<const flow::Handler*> chain;
  for (const auto& h : *step.Handlers) {
    if (h.Mode == mode && h.Enabled) chain.push_back(&h);
  }
  std::stable_sort(chain.begin(), chain.end(), [](auto* a, auto* b) { return a->Order < b->Order; });
  for (const flow::Handler* h : chain) {
    if (debugOn()) debug("webHookRunModeHandlers", "  handler " + std::to_string(h->Order) + " (" + h->Type + ")");
    if (!h->Condition.empty()) {
      RunStores live{&Stores.StoreMeta, &Stores.StoreVars, &Stores.StoreData, &Stores.StoreWeb, &Stores.StoreBrand};
      ConditionContext cc{live, &Lock, Ctx.ExecMode, Data.Outputs.empty() ? nullptr : &Data.Outputs.front(),
                          Data.Input.get(), debugFn("evalCondition")};
      auto holds = evalCondition(cc, h->Condition);
      if (!holds) {
        return Fail("condition error in step '" + step.Name + "' / " + std::string(mode) + " handler #" +
                    std::to_string(h->Order) + ": " + holds.error().message);
      }
      if (!*holds) {
        if (debugOn()) debug("webHookRunModeHandlers", "    condition failed");
        continue;
      }
      if (debugOn()) debug("webHookRunModeHandlers", "    condition OK");
    }
    auto goOn = webHookRunHandler(*h);
    if (!goOn) return Fail("handler error: " + goOn.error().message);
    if (!*goOn) return {};
  }
  return {};
}

Result<bool> E2::webHookRunHandler(const flow::Handler& handler) {
  if (handler.Type == flow::kHandlerTypeStep) {
    // Validation guarantees the target; a missing one keeps the step.
    if (const flow::Step* target = findStep(Flow(), handler.StepId)) UiState_.CurrentStep = target;
    return false;
  }
  if (handler.Type == flow::kHandlerTypeRedirect) {
    UiState_.Output.Redirect = handler.Redirect;
    UiState_.Output.Immediate = handler.Immediate;
    return false;
  }
  if (handler.Type == flow::kHandlerTypeNode) {
    const flow::TNode* node = Prepared->NodeById(handler.NodeId);
    if (!node) return Fail("handler node run error: node not found: " + handler.NodeId);
    if (auto ran = webRunNode(*node); !ran) return Fail("handler node run error: " + ran.error().message);
    return true;
  }
  return Fail("handler type not implemented");
}

Result<void> E2::webRunNode(const flow::TNode& node) {
  data::Envelope input;
  {
    std::shared_lock r(Lock);
    input = taskGetNodeInput(node);
  }
  std::vector<data::Envelope> outputs;
  if (auto ran = runNode(node, input, nullptr, outputs); !ran) {
    return Fail("    failed: " + node.String() + ": ! " + ran.error().message);
  }
  std::vector<data::Envelope> traced;
  {
    std::unique_lock w(Lock);
    for (const auto& out : outputs) graphAddOutput(out, &traced);
  }
  for (const auto& copy : traced) Facilities.EgressTrace(copy);
  return {};
}

Result<void> E2::webInitializeCurrentStep(int attempts) {
  auto& ui = UiState_;
  const int attempt = attempts + 1;
  if (attempt > kMaxStepInitAttempts) return Fail("too many step initialization attempts (10 allowed per request)");
  const flow::Step& step = *ui.CurrentStep;
  if (debugOn()) debug("webInitializeCurrentStep", "initializing step '" + step.Name + "' (" + std::to_string(attempt) + "/10)");
  if (std::find(ui.InitializedStepIds.begin(), ui.InitializedStepIds.end(), step.Id) != ui.InitializedStepIds.end()) {
    if (debugOn()) debug("webInitializeCurrentStep", "  ! step '" + step.Name + "' already initialized");
    return Fail("step '" + step.Name +
                "' was already initialized. Ensure your init handlers are not creating a step transition loop");
  }
  const std::string id = step.Id;
  if (auto ran = webHookRunModeHandlers(flow::kHandlerModeInit); !ran) {
    return Fail("init handler error in step '" + step.Name + "': " + ran.error().message);
  }
  ui.InitializedStepIds.push_back(id);
  if (debugOn()) debug("webInitializeCurrentStep", "  initialized step '" + step.Name + "'");
  if (ui.CurrentStep->Id == id) return {};
  if (debugOn()) debug("webInitializeCurrentStep", "    step changed to '" + ui.CurrentStep->Name + "', re-init...");
  return webInitializeCurrentStep(attempt);
}

void E2::webHookAfterServe() {
  auto& ui = UiState_;
  auto& out = ui.Output;
  const flow::Step& step = *ui.CurrentStep;
  out.StepId = step.Id;
  if (step.Handlers) {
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
  if (!out.Redirect.empty()) {
    out.Next = false;
    if (out.Immediate) out.Back = false;
  }
  out.ProgressEnabled = step.Config.ProgressOn;
  if (step.Config.ProgressOn) out.ProgressValue = step.Config.Progress;
  out.DataContext = Stores.StoreWeb.Values();
  out.BrandContext = Stores.StoreBrand.Values();
  RunStores live{&Stores.StoreMeta, &Stores.StoreVars, &Stores.StoreData, &Stores.StoreWeb, &Stores.StoreBrand};
  for (auto& block : *out.Blocks) {
    if (block.Type != flow::kBlockMarkdown || block.Markdown.find("${") == std::string::npos) continue;
    replaceTextExpressions(live, Lock, block.Markdown, debugFn("replaceText"));
  }
  out.SessionIdentifier = ui.Input.SessionIdentifier;
  // An emptied data store clears a record that had entries: otherwise values a
  // flow deleted would come back on the next page.
  if (Stores.StoreData.Count() > 0 || ui.SessionEntriesLoaded > 0) {
    if (auto saved = webSaveSessionData(); !saved && debugOn()) {
      debug("webHookAfterServe", "error saving web session data: " + saved.error().message);
    }
  }
}

Result<void> E2::webHookBeforeEnvelopeEgress(data::Envelope& envelope) {
  const auto now = Clock::now();
  envelope.Meta.FlowId = Flow().Id;
  envelope.Meta.TsCreated = now;
  envelope.Meta.ExecTimeSec = std::max(0.0, std::chrono::duration<double>(now - Stats.RunStart).count());
  envelope.Meta.WebOutput = true;
  if (Facilities.EgressTrace) Facilities.EgressTrace(envelope);
  Data.Outputs.clear();
  Data.Outputs.push_back(std::move(envelope));
  return {};
}

}  // namespace quelta::engine2
