#pragma once
// The records of one web-flow page request: what the page sends (WebInput),
// what it gets back (WebOutput) and the web runner's state in between.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/flow/web.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_record.h"

namespace quelta::engine2 {

// Prefix of the session records in the key-value store.
inline constexpr std::string_view kWebSessionPrefix = "__web";

// The request's HTTP context as the page and the link endpoint fill it. Always
// written with all its keys. A plain value.
struct WebHttpContext {
  std::string ClientIp;
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> Query;
  std::string Url;
  std::string Referer;
  std::string Host;
  std::string TsLocal;
  std::string TzLocal;
  std::string TsIso;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("client_ip", &WebHttpContext::ClientIp),
                      utils::Field("method", &WebHttpContext::Method),
                      utils::Field("headers", &WebHttpContext::Headers),
                      utils::Field("query", &WebHttpContext::Query),
                      utils::Field("url", &WebHttpContext::Url),
                      utils::Field("referer", &WebHttpContext::Referer),
                      utils::Field("host", &WebHttpContext::Host),
                      utils::Field("ts_local", &WebHttpContext::TsLocal),
                      utils::Field("tz_local", &WebHttpContext::TzLocal),
                      utils::Field("ts_iso", &WebHttpContext::TsIso)};
  }
};

// One page request, decoded from the flow input. A plain value.
struct WebInput {
  bool Init = false;
  std::string NodeId;
  // The step the page shows; empty: the first step.
  std::string StepId;
  bool Next = false;
  // Wins over Next.
  bool Back = false;
  // The page's working values ("ctx").
  Json::object_t DataContext;
  WebHttpContext HttpContext;
  std::string SessionIdentifier;
  std::string EncryptedData;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("init", &WebInput::Init, utils::kOmitEmpty),
                      utils::Field("node_id", &WebInput::NodeId, utils::kOmitEmpty),
                      utils::Field("step_id", &WebInput::StepId, utils::kOmitEmpty),
                      utils::Field("next", &WebInput::Next, utils::kOmitEmpty),
                      utils::Field("back", &WebInput::Back, utils::kOmitEmpty),
                      utils::Field("ctx", &WebInput::DataContext, utils::kOmitEmpty),
                      utils::Field("http_context", &WebInput::HttpContext),
                      utils::Field("si", &WebInput::SessionIdentifier, utils::kOmitEmpty),
                      utils::Field("ed", &WebInput::EncryptedData, utils::kOmitEmpty)};
  }
};

// The flow's page configuration as every answer carries it ("c").
struct WebOutputConfig {
  std::string Title;
  std::string Description;
  std::string FaviconUri;
  std::string Theme;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("title", &WebOutputConfig::Title, utils::kOmitEmpty),
                      utils::Field("description", &WebOutputConfig::Description, utils::kOmitEmpty),
                      utils::Field("favicon_uri", &WebOutputConfig::FaviconUri, utils::kOmitEmpty),
                      utils::Field("theme", &WebOutputConfig::Theme, utils::kOmitEmpty)};
  }
};

// One page answer. A plain value.
struct WebOutput {
  std::string StepId;
  bool Next = false;
  std::string NextLabel;
  bool Back = false;
  std::string BackLabel;
  std::string Redirect;
  bool Immediate = false;
  bool ProgressEnabled = false;
  int64_t ProgressValue = 0;
  Json::object_t DataContext;
  Json::object_t BrandContext;
  // The served step's blocks (markdown substituted); absent (null) in init
  // answers.
  std::optional<std::vector<flow::WebBlock>> Blocks;
  std::string SessionIdentifier;
  // The flow's layout, in init answers only.
  std::optional<flow::WebLayout> Layout;
  WebOutputConfig Conf;
  // Declared for the page; the runner never sets them.
  bool Test = false;
  std::string NodeId;
  bool End = false;
  std::string EncryptedData;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("step_id", &WebOutput::StepId, utils::kOmitEmpty),
                      utils::Field("next", &WebOutput::Next, utils::kOmitEmpty),
                      utils::Field("next_label", &WebOutput::NextLabel, utils::kOmitEmpty),
                      utils::Field("back", &WebOutput::Back, utils::kOmitEmpty),
                      utils::Field("back_label", &WebOutput::BackLabel, utils::kOmitEmpty),
                      utils::Field("redirect", &WebOutput::Redirect, utils::kOmitEmpty),
                      utils::Field("immediate", &WebOutput::Immediate, utils::kOmitEmpty),
                      utils::Field("progress_enabled", &WebOutput::ProgressEnabled),
                      utils::Field("progress_value", &WebOutput::ProgressValue),
                      utils::Field("ctx", &WebOutput::DataContext, utils::kOmitEmpty),
                      utils::Field("brn", &WebOutput::BrandContext, utils::kOmitEmpty),
                      utils::Field("blocks", &WebOutput::Blocks),
                      utils::Field("si", &WebOutput::SessionIdentifier, utils::kOmitEmpty),
                      utils::Field("l", &WebOutput::Layout, utils::kOmitEmpty),
                      utils::Field("c", &WebOutput::Conf),
                      utils::Field("test", &WebOutput::Test, utils::kOmitEmpty),
                      utils::Field("node_id", &WebOutput::NodeId, utils::kOmitEmpty),
                      utils::Field("end", &WebOutput::End, utils::kOmitEmpty),
                      utils::Field("ed", &WebOutput::EncryptedData, utils::kOmitEmpty)};
  }
};

// The web runner's state for one request; starts empty in every run.
struct UiState {
  WebInput Input;
  WebOutput Output;
  // The step being handled (a step of the run's definition); null until routed.
  const flow::Step* CurrentStep = nullptr;
  // Steps whose init handlers ran in this request, in order.
  std::vector<std::string> InitializedStepIds;
  // Entries of the session record loaded for this request: when the data store
  // ends empty, a record that had entries is cleared.
  size_t SessionEntriesLoaded = 0;
};

// Whether `id` has the form of the identifiers the runner issues: 32
// lower-case hexadecimal digits.
bool IsWebSessionIdentifier(std::string_view id);

}  // namespace quelta::engine2
