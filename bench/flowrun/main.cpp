// flowrun: runs one flow definition with in-memory facilities and prints the
// result as one JSON object.
//
//   flowrun --flow F.json [--input I.json] [--vars V.json] [--flows DIR]
//           [--mode live|test] [--repeat N] [--trace] [--debug]
//   flowrun --flow W.json --web-input R1.json [--web-input R2.json ...]
//
// Prints {"error", "status", "status_message", "status_http", "output",
// "stats"} (plus "trace" with --trace) in the system's JSON form. With --repeat
// the flow runs N times (the definition is validated once) and the per-run
// cost (min/median) goes to standard error. Subflows are read from
// DIR/<id>.json; the test node types (test_action, ...) are registered too.
//
// With --web-input (web flows) each file is one page request, run in turn
// against the same in-memory host; a request without "si" takes the session
// identifier of the answer before it. One line per request is printed:
// {"error", "answer"} with the answer's JSON (null after an error).

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/memory_facilities.h"
#include "pkg/engine2/meta_keys.h"
#include "pkg/engine2/test_nodes.h"
#include "pkg/jsvm/jsvm.h"

namespace fs = std::filesystem;
using namespace quelta;

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<flow::TFlow> readFlow(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  flow::TFlow f;
  if (auto ok = flow::FromJson(*text, f); !ok) return Fail(path, ok.error());
  return f;
}

// Server variables from a JSON object; values that are not texts are kept as
// their JSON text.
Result<std::map<std::string, std::string>> readVars(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  auto json = utils::ReadJson(*text);
  if (!json) return Fail(path, json.error());
  if (!json->is_object()) return Fail(path + ": variables must be a JSON object");
  std::map<std::string, std::string> vars;
  for (const auto& [key, value] : json->items()) {
    vars[key] = value.is_string() ? value.get<std::string>() : utils::WriteJson(value).value_or("");
  }
  return vars;
}

void appendEnvelope(std::string& out, const data::Envelope& e) {
  if (!data::AppendJson(out, e)) out += "null";
}

struct RunResult {
  Result<void> Error;
  std::unique_ptr<engine2::E2> Engine;
};

// Runs the page requests one after another, carrying the session identifier.
int runWebRequests(const std::vector<std::string>& paths, const Result<std::shared_ptr<const engine2::PreparedFlow>>& prepared,
                   engine2::MemoryHost& host, const std::string& source, const std::string& mode, bool debug) {
  std::string si;
  bool allOk = true;
  for (const auto& path : paths) {
    Result<Json> answer = [&]() -> Result<Json> {
      if (!prepared) return std::unexpected(prepared.error());
      auto text = readFile(path);
      if (!text) return std::unexpected(text.error());
      auto request = utils::ReadJson(*text);
      if (!request) return Fail(path, request.error());
      if (request->is_object() && !request->contains("si") && !si.empty()) (*request)["si"] = si;
      auto e = engine2::Create(source, mode);
      e->SetFacilities(host.Facilities());
      e->SetDebug(debug);
      e->SetFlow(*prepared);
      auto input = data::FromJsonInterface(data::kOriginFlow, *request);
      if (!input) return std::unexpected(input.error());
      if (auto ok = e->SetInput(*input); !ok) return std::unexpected(ok.error());
      if (auto ran = e->Run(); !ran) return std::unexpected(ran.error());
      return e->GetFlowOutput().GetData();
    }();
    std::string out = "{\"error\":";
    if (answer) {
      out += "null,\"answer\":";
      si = answer->value("si", si);
      if (!utils::AppendJson(out, *answer)) out += "null";
    } else {
      allOk = false;
      utils::AppendJsonString(out, answer.error().message);
      out += ",\"answer\":null";
    }
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  std::fflush(stdout);
  std::_Exit(allOk ? 0 : 1);
}

// The whole run; returns the exit status.
int Run(int argc, char** argv) {
  jsvm::InitProcess();

  CLI::App app{"Runs a flow definition with in-memory facilities"};
  std::string flowPath, inputPath, varsPath, flowsDir, mode = "test";
  int repeat = 1;
  bool trace = false, debug = false;
  app.add_option("--flow", flowPath, "flow definition (JSON)")->required();
  app.add_option("--input", inputPath, "flow input (JSON)");
  app.add_option("--vars", varsPath, "server variables (JSON object)");
  app.add_option("--flows", flowsDir, "directory of subflow definitions <id>.json");
  app.add_option("--mode", mode, "run mode")->check(CLI::IsMember({"live", "test"}));
  app.add_option("--repeat", repeat, "number of runs")->check(CLI::PositiveNumber);
  std::vector<std::string> webInputs;
  app.add_option("--web-input", webInputs, "page request of a web flow (JSON; repeatable)");
  app.add_flag("--trace", trace, "include the trace records");
  app.add_flag("--debug", debug, "write the engine's debug lines");
  CLI11_PARSE(app, argc, argv);

  engine2::testing::TestNodeTypes testTypes;
  engine2::MemoryHost host;

  auto fail = [](const Error& e) {
    std::fprintf(stderr, "flowrun: %s\n", e.message.c_str());
    return 2;
  };
  auto def = readFlow(flowPath);
  if (!def) return fail(def.error());
  if (!varsPath.empty()) {
    auto vars = readVars(varsPath);
    if (!vars) return fail(vars.error());
    host.Vars = std::move(*vars);
  }
  if (!flowsDir.empty()) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(flowsDir, ec)) {
      if (entry.path().extension() != ".json") continue;
      auto sub = readFlow(entry.path().string());
      if (!sub) return fail(sub.error());
      host.LiveFlows[entry.path().stem().string()] = *sub;
      host.TestFlows[entry.path().stem().string()] = *sub;
    }
    if (ec) return fail(Error{flowsDir + ": " + ec.message()});
  }
  std::optional<data::Envelope> input;
  if (!inputPath.empty()) {
    auto text = readFile(inputPath);
    if (!text) return fail(text.error());
    auto env = data::FromJsonBytes(data::kOriginFlow, std::move(*text));
    if (!env) return fail(env.error());
    input = std::move(*env);
  }
  host.Trace = trace;
  host.TraceRootFlowId = def->Id;

  // One validation serves every run, as the server's definition cache does.
  auto prepared = engine2::PrepareFlow(*def, registry::Global());
  const std::string source = mode == "test" ? "editor" : "webhook";
  auto runOnce = [&]() -> RunResult {
    auto e = engine2::Create(source, mode);
    e->SetFacilities(host.Facilities());
    e->SetDebug(debug);
    if (!prepared) return {std::unexpected(prepared.error()), std::move(e)};
    e->SetFlow(*prepared);
    if (input) {
      if (auto ok = e->SetInput(*input); !ok) return {ok, std::move(e)};
    }
    auto ran = e->Run();
    return {ran, std::move(e)};
  };

  if (!webInputs.empty()) return runWebRequests(webInputs, prepared, host, source, mode, debug);

  std::vector<double> costs;
  RunResult last;
  for (int i = 0; i < repeat; ++i) {
    host.TraceRecords.clear();
    auto start = std::chrono::steady_clock::now();
    last = runOnce();
    costs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (repeat > 1) {
    std::sort(costs.begin(), costs.end());
    std::fprintf(stderr, "runs: %d  min: %.2f us  median: %.2f us\n", repeat, costs.front(), costs[costs.size() / 2]);
  }

  const auto& e = *last.Engine;
  std::string out = "{\"error\":";
  if (last.Error) {
    out += "null";
  } else {
    utils::AppendJsonString(out, last.Error.error().message);
  }
  out += ",\"status\":";
  utils::AppendJsonString(out, e.GetFlowStatus());
  out += ",\"status_message\":";
  utils::AppendJsonString(out, e.GetFlowStatusMessage());
  out += ",\"status_http\":";
  utils::AppendJsonString(out, e.GetStores().StoreMeta.GetStringDefault(engine2::kMetaStatusHttp, ""));
  out += ",\"output\":";
  appendEnvelope(out, e.GetFlowOutput());
  out += ",\"stats\":";
  engine2::AppendJson(out, e.GetStats());
  if (trace) {
    out += ",\"trace\":[";
    for (size_t i = 0; i < host.TraceRecords.size(); ++i) {
      if (i > 0) out += ',';
      appendEnvelope(out, host.TraceRecords[i]);
    }
    out += ']';
  }
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return last.Error ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int status = Run(argc, argv);
  // Leave without unwinding the interpreter, whichever way the run ended: its
  // teardown at exit is unsafe while its threads and contexts are alive.
  std::fflush(nullptr);
  std::_Exit(status);
}
