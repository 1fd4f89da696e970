#pragma once
// The request context a handler receives: the request, the answer it builds,
// the path parameters of its route and the request-local values.

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/httpserver/request.h"
#include "pkg/httpserver/response.h"

namespace quelta::httpserver {

class Router;

// One request on its way through the route table. Not shared between threads:
// the chain of handlers for a request runs on one thread. A connection reuses
// its context for the requests it carries one after another.
class Context {
 public:
  Request request;
  Response response;

  // Gives the path parameter of the running route (":key" -> Param("key")) as
  // sent, not decoded; empty when the route has no such parameter.
  std::string_view Param(std::string_view name) const;

  // Passes the request on to the next matching entry of the route table (used
  // by prefix entries and middleware). When no entry is left, writes the
  // default answer: 405 with "Allow" when another method's route matches the
  // path, otherwise 404 "Cannot <METHOD> <path>".
  void Next();

  // Stores a request-local value under a key, replacing an earlier one ("uid", "token").
  void SetLocal(std::string_view key, std::any value);
  // Gives the request-local value of a key; null when none was set.
  const std::any* Local(std::string_view key) const;
  // Gives the request-local value of a key when it holds a T; null otherwise.
  template <class T>
  const T* LocalAs(std::string_view key) const {
    const std::any* value = Local(key);
    return value ? std::any_cast<T>(value) : nullptr;
  }

  // Forgets everything of the previous request (keeps the storage).
  void Reset();

 private:
  friend class Router;
  const Router* router_ = nullptr;
  std::vector<uint32_t> candidates_;  // matching entries, in table order
  size_t next_ = 0;                   // the next candidate Next() runs
  std::vector<std::pair<std::string_view, std::string_view>> params_;
  std::vector<std::pair<std::string, std::any>> locals_;
};

}  // namespace quelta::httpserver
