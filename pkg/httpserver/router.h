#pragma once
// The route table of one HTTP application: entries matched in registration order.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpserver/context.h"
#include "pkg/utils/error.h"

namespace quelta::httpserver {

// A route handler or middleware: writes its answer into ctx.response, or calls
// ctx.Next() to pass the request on. An exception it throws becomes a 500 answer.
using Handler = std::function<void(Context&)>;

// Where a handler runs. Worker: on the application's worker pool, for handlers
// that may block (database, flow runs, bcrypt, outgoing HTTP). Inline: on the
// connection's I/O thread, only for handlers that never block (static files,
// cached answers). A request runs inline only when every entry that may run
// for it is Inline.
enum class Run { Worker, Inline };

class Router;

// One entry of a route table as registered, for listings (documentation, checks).
struct RouteInfo {
  std::vector<std::string> methods;  // in Allow-header order; {"ALL"} for every method
  std::string pattern;               // the whole pattern, group prefix included
  bool prefix = false;               // a prefix entry (middleware, static tree)
};

// A set of routes under one path prefix, sharing the middleware registered for
// it. A cheap handle onto its router; valid as long as the router.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(&router), prefix_(std::move(prefix)) {}

  // Registers middleware for every path that begins with the group's prefix,
  // at this point of the table: it runs for matching requests, also those that
  // no route of the group serves, and passes on with ctx.Next() or answers early.
  void Use(Handler middleware, Run run = Run::Worker);
  void Get(std::string_view pattern, Handler handler, Run run = Run::Worker);
  void Post(std::string_view pattern, Handler handler, Run run = Run::Worker);
  void Put(std::string_view pattern, Handler handler, Run run = Run::Worker);
  void Patch(std::string_view pattern, Handler handler, Run run = Run::Worker);
  void Delete(std::string_view pattern, Handler handler, Run run = Run::Worker);
  void All(std::string_view pattern, Handler handler, Run run = Run::Worker);
  RouteGroup Group(std::string_view prefix, Handler middleware = nullptr, Run run = Run::Worker);

 private:
  Router* router_;
  std::string prefix_;
};

// The route table. Built once before the application listens, then only read:
// after building it may be shared between threads.
//
// Patterns are literal segments and parameters: ":name" takes one whole,
// non-empty segment; ":name<regex(EXPR)>" also requires the segment to contain
// a match of EXPR (RE2 syntax; anchored only where EXPR itself says "^...$").
// Routing is strict and case-sensitive: "/a/" and "/a" are different paths.
// A prefix entry matches every method and every path that begins with its text.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // GET routes also answer HEAD (the connection drops the body).
  void Get(std::string_view pattern, Handler handler, Run run = Run::Worker);
  void Post(std::string_view pattern, Handler handler, Run run = Run::Worker);
  void Put(std::string_view pattern, Handler handler, Run run = Run::Worker);
  void Patch(std::string_view pattern, Handler handler, Run run = Run::Worker);
  void Delete(std::string_view pattern, Handler handler, Run run = Run::Worker);
  // Every method.
  void All(std::string_view pattern, Handler handler, Run run = Run::Worker);
  // A route for a set of methods (bits of Method).
  void Add(uint16_t methods, std::string_view pattern, Handler handler, Run run = Run::Worker);
  // A prefix entry: every method, every path beginning with `prefix`.
  void Prefix(std::string_view prefix, Handler handler, Run run = Run::Worker);
  // A group under `prefix`; its middleware, when given, is registered here as a prefix entry.
  RouteGroup Group(std::string_view prefix, Handler middleware = nullptr, Run run = Run::Worker);

  // The first registration error (a malformed pattern or regular expression);
  // none when the table is sound. The application refuses to listen with one.
  const std::optional<Error>& error() const { return error_; }

  // The entries in registration order (HEAD is listed only where it was asked
  // for, not where a GET route answers it).
  std::vector<RouteInfo> Routes() const;

  // Finds the entries that may run for the request (the matching prefix
  // entries up to the first matching route) and readies ctx for Dispatch.
  // Returns true when all of them are Inline.
  bool Plan(Context& ctx) const;
  // Runs the planned chain; the answer is in ctx.response afterwards.
  void Dispatch(Context& ctx) const;

 private:
  friend class Context;
  struct Entry;
  bool Match(const Entry& entry, std::string_view path, Context* ctx) const;
  void RunNext(Context& ctx) const;
  void DefaultAnswer(Context& ctx) const;

  std::vector<std::unique_ptr<Entry>> entries_;
  std::optional<Error> error_;
};

}  // namespace quelta::httpserver
