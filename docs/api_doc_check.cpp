// Checks docs/api.md against the server's route tables: under "## Admin address" and
// "## Inbound address" the page must hold one "### METHOD /path" heading per route of that
// listener, in the order the server matches them, and nothing else.
//
//   api_doc_check FILE    exits 1, naming every difference, when FILE and the tables differ

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/config/server_opts.h"
#include "pkg/httpserver/app.h"
#include "pkg/server/server.h"

namespace quelta {
namespace {

// "/l/:key<regex(^[a-z]+$)>" as the page writes it: "/l/:key".
std::string WithoutConstraints(std::string pattern) {
  for (size_t at; (at = pattern.find("<regex(")) != std::string::npos;) {
    size_t end = pattern.find(")>", at);
    pattern.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
  }
  return pattern;
}

std::vector<std::string> Headings(const std::vector<httpserver::RouteInfo>& routes) {
  std::vector<std::string> out;
  for (const httpserver::RouteInfo& route : routes) {
    for (const std::string& method : route.methods) out.push_back(method + " " + WithoutConstraints(route.pattern));
  }
  return out;
}

// The "### " headings of each "## " section of the page.
std::vector<std::pair<std::string, std::vector<std::string>>> PageSections(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("## ")) sections.emplace_back(line.substr(3), std::vector<std::string>{});
    if (line.starts_with("### ") && !sections.empty()) sections.back().second.push_back(line.substr(4));
  }
  return sections;
}

bool Compare(const std::string& section, const std::vector<std::string>& page, const std::vector<std::string>& table) {
  if (page == table) return true;
  std::cerr << "docs/api.md, section \"" << section << "\", differs from the route table:\n";
  for (size_t i = 0; i < std::max(page.size(), table.size()); ++i) {
    const std::string p = i < page.size() ? page[i] : "(nothing)";
    const std::string t = i < table.size() ? table[i] : "(nothing)";
    if (p != t) std::cerr << "  entry " << i + 1 << ": page has \"" << p << "\", server has \"" << t << "\"\n";
  }
  return false;
}

}  // namespace
}  // namespace quelta

int main(int argc, char** argv) {
  using namespace quelta;
  if (argc != 2) {
    std::cerr << "usage: api_doc_check docs/api.md\n";
    return 2;
  }
  config::ServerOpts opts = config::DefaultServerOpts();
  auto server = server::CreateServer(nullptr, opts, {});
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Admin address", Headings(server->AdminRouteTable())},
      {"Inbound address", Headings(server->InboundRouteTable())},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> page;
  for (auto& section : PageSections(argv[1])) {
    if (section.first == "Admin address" || section.first == "Inbound address") page.push_back(std::move(section));
  }
  bool ok = page.size() == want.size();
  if (!ok) std::cerr << "docs/api.md needs the sections \"## Admin address\" and \"## Inbound address\", in this order\n";
  for (size_t i = 0; ok && i < want.size(); ++i) ok = page[i].first == want[i].first;
  if (ok) {
    for (size_t i = 0; i < want.size(); ++i) ok = Compare(want[i].first, page[i].second, want[i].second) && ok;
  }
  return ok ? 0 : 1;
}
