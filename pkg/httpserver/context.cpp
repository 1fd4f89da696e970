/*
 * Keeps the state of one request: parameters and locals are found by scanning their vectors from
 * the front, and Next hands control back to the router that set itself here.
 */
#include "pkg/httpserver/context.h"

#include "pkg/httpserver/router.h"

namespace quelta::httpserver {

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Context::Next() {
  if (router_) router_->RunNext(*this);
}

void Context::SetLocal(std::string_view key, std::any value) {
  for (auto& [k, v] : locals_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  locals_.emplace_back(std::string(key), std::move(value));
}

const std::any* Context::Local(std::string_view key) const {
  for (const auto& [k, v] : locals_) {
    // The pointer leads into locals_, so a later SetLocal with a new key may move the storage and
    // leave it dangling.
    if (k == key) return &v;
  }
  return nullptr;
}

// Leaves peer_ip as it is, because that belongs to the connection rather than to one request.
void Context::Reset() {
  request.method = {};
  request.verb = Method::Other;
  request.target = {};
  request.path = {};
  request.query = {};
  request.headers.clear();
  request.body.clear();
  request.client_ip.clear();
  response.Clear();
  router_ = nullptr;
  candidates_.clear();
  next_ = 0;
  params_.clear();
  locals_.clear();
}

}  // namespace quelta::httpserver
