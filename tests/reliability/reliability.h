#pragma once
// The reliability suite: the real server on the private cluster, driven from outside
// with load, outages, signals, hostile input and bad tokens. Each section adds rows to
// the summary: what was done, the figures seen, what is expected, and whether it held.
// Run by scripts/reliability, never by ctest.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/flows.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace quelta::reliability {

using Json = nlohmann::json;
using testing::HttpHeaders;
using testing::HttpResponse;

// One line of the summary table.
struct Row {
  std::string section;
  std::string item;
  std::string figures;
  std::string expected;
  bool held = false;
};

// The rows of the whole run, in order.
class Summary {
 public:
  void Add(Row row);
  // Prints the table; gives the number of rows that did not hold.
  int Print() const;

 private:
  std::vector<Row> rows_;
};

// Bounds of the run, from the environment (RELIABILITY_SOAK_SECONDS, ...).
struct Limits {
  int soak_seconds = 60;
  int soak_connections = 64;
  int outage_seconds = 10;
  int signal_load_seconds = 3;
  // The private cluster's directory, which the outage stops and starts again.
  std::string cluster_dir;
  std::string scripts_dir;
};

// A running server, logged in, with the flows and webhooks the sections call.
struct Target {
  explicit Target(std::map<std::string, std::string> settings = {});

  std::unique_ptr<testing::ServerProcess> server;
  std::string token;

  HttpResponse Admin(const std::string& method, const std::string& path, const HttpHeaders& headers = {},
                     const std::string& body = "") const;
  HttpResponse Inbound(const std::string& method, const std::string& path, const HttpHeaders& headers = {},
                       const std::string& body = "") const;
  // An admin API call ("/api/admin" + path) with the token; `body` as JSON unless null.
  HttpResponse Api(const std::string& method, const std::string& path, const Json& body = nullptr) const;
  // Creates and activates a flow and a webhook `key` running it; gives the flow's id.
  // Throws on failure.
  std::string Webhook(const std::string& key, const Json& flow) const;
  // Creates a webhook `key` running the flow `flow_id`; throws on failure.
  void WebhookOf(const std::string& key, const std::string& flow_id) const;
  int AdminPort() const;
  int InboundPort() const;
  // Resident memory of the server process in MiB.
  double RssMiB() const;
  // Runs one SQL statement on the server's database and gives the first column of the first row.
  std::string SqlValue(const std::string& sql) const;
};

// Flow definitions of real node types.
using quelta::testing::EventNode;
using quelta::testing::JsNode;
using quelta::testing::Node;
using quelta::testing::TaskFlow;

// What a raw connection got back: the status of the first answer (0 for none), the
// number of answers and whether the server closed the connection.
struct RawAnswer {
  int status = 0;
  int answers = 0;
  bool closed = false;
  double seconds = 0;
};

// Sends `pieces` on a new connection to the loopback `port`, waiting `gap` between them,
// then reads until the server closes or `wait` passes without data.
RawAnswer RawExchange(int port, const std::vector<std::string>& pieces,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                      std::chrono::milliseconds wait = std::chrono::seconds(10));

// Percentile `p` (0..100) of `samples` (sorted in place), or 0 when empty.
double Percentile(std::vector<double>& samples, double p);
// "a=1 b=2" of a status count.
std::string CountsText(const std::map<int, int>& counts);

// The sections, each adding its rows.
void Soak(const Target& t, const Limits& limits, Summary& summary);
void Outage(const Target& t, const Limits& limits, Summary& summary);
void Signals(const Limits& limits, Summary& summary);
void BadInput(const Target& t, Summary& summary);
void HostileScripts(const Target& t, Summary& summary);
void TokenRefusals(const Target& t, Summary& summary);
void Backlogs(Summary& summary);

}  // namespace quelta::reliability
