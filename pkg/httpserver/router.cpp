/*
 * Registration parses each pattern into segments and appends an entry to a table, whose order
 * decides precedence. For a request, Plan resets the context and stores in it the indexes of the
 * matching entries, and Dispatch then runs the first of them. Plan must come before Dispatch,
 * because RunNext reads only that stored list and the position kept beside it. When the list runs
 * out, DefaultAnswer replaces the response with a 404 or 405. Requests change only their own
 * context, never the table.
 */
#include "pkg/httpserver/router.h"

#include <re2/re2.h>

namespace quelta::httpserver {

// One segment of a route pattern: a literal text or a parameter with an optional constraint.
struct Segment {
  bool param = false;
  std::string text;  // the literal, or the parameter's name
  std::unique_ptr<RE2> constraint;
};

// One entry of the table, immutable once registered.
struct Router::Entry {
  // Bits of Method. A route with GET also holds the HEAD bit, added by Router::Add, so matching
  // needs no special case for HEAD.
  uint16_t methods = 0;
  bool prefix = false;
  std::string text;  // the pattern as registered (the whole prefix for prefix entries)
  // Stays empty for prefix entries, which are compared by text alone.
  std::vector<Segment> segments;
  Handler handler;
  Run run = Run::Worker;
};

namespace {

// The first ")>" after the opening ends the expression, so an expression cannot contain that pair
// itself.
constexpr std::string_view kRegexOpen = "<regex(";
constexpr std::string_view kRegexClose = ")>";

// Parses a pattern into its segments; an error names the pattern and what is wrong with it.
Result<std::vector<Segment>> ParsePattern(std::string_view pattern) {
  auto fail = [&](std::string_view why) { return Fail("invalid route pattern \"" + std::string(pattern) + "\": " + std::string(why)); };
  if (pattern.empty() || pattern[0] != '/') return fail("must begin with \"/\"");
  std::vector<Segment> segments;
  // Starts behind the leading "/". The pattern "/" therefore gives one empty literal, and "/a/"
  // gives "a" and an empty one, which is what keeps "/a/" and "/a" apart in Match.
  size_t pos = 1;
  while (true) {
    Segment segment;
    if (pos < pattern.size() && pattern[pos] == ':') {
      segment.param = true;
      // The name runs up to "<" or "/", so ":id.json" is a parameter named "id.json", not "id"
      // followed by a literal.
      size_t name_end = pattern.find_first_of("</", pos + 1);
      if (name_end == std::string_view::npos) name_end = pattern.size();
      segment.text = pattern.substr(pos + 1, name_end - pos - 1);
      if (segment.text.empty()) return fail("parameter without a name");
      pos = name_end;
      if (pos < pattern.size() && pattern[pos] == '<') {
        if (pattern.substr(pos, kRegexOpen.size()) != kRegexOpen) return fail("expected <regex(...)>");
        size_t expr_start = pos + kRegexOpen.size();
        // The end is searched for before the next "/", so a slash inside the expression does not
        // split the segment.
        size_t close = pattern.find(kRegexClose, expr_start);
        if (close == std::string_view::npos) return fail("unterminated <regex(...)>");
        std::string_view expr = pattern.substr(expr_start, close - expr_start);
        RE2::Options options;
        // RE2 would otherwise log a bad expression itself; here the message travels in the
        // returned error.
        options.set_log_errors(false);
        segment.constraint = std::make_unique<RE2>(re2::StringPiece(expr.data(), expr.size()), options);
        if (!segment.constraint->ok()) return fail(segment.constraint->error());
        pos = close + kRegexClose.size();
      }
      // Reached with more text only after a constraint, as in ":id<regex(x)>.json".
      if (pos < pattern.size() && pattern[pos] != '/') return fail("text after a parameter inside one segment");
    } else {
      size_t end = pattern.find('/', pos);
      if (end == std::string_view::npos) end = pattern.size();
      segment.text = pattern.substr(pos, end - pos);
      pos = end;
    }
    segments.push_back(std::move(segment));
    if (pos >= pattern.size()) break;
    // After a trailing "/", pos equals the pattern's size and the next round adds the final empty
    // literal.
    ++pos;  // past "/"
  }
  return segments;
}

// Escapes in a single pass, so the "&" of an inserted entity is not escaped again: "a&b'c" becomes
// "a&amp;b&#39;c".
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The methods an Allow header lists, in the order it lists them.
constexpr std::pair<Method, std::string_view> kAllowOrder[] = {
    {Method::Get, "GET"},       {Method::Head, "HEAD"},     {Method::Post, "POST"},       {Method::Put, "PUT"},
    {Method::Patch, "PATCH"},   {Method::Delete, "DELETE"}, {Method::Options, "OPTIONS"},
};

constexpr uint16_t Bit(Method m) { return static_cast<uint16_t>(m); }

}  // namespace

// Constructor and destructor are defined here because deleting a unique_ptr to Entry needs the
// complete type, which the header only declares.
Router::Router() = default;
Router::~Router() = default;

// A malformed pattern adds no entry and leaves its message in error_. Registration carries on, and
// later errors do not replace the first.
void Router::Add(uint16_t methods, std::string_view pattern, Handler handler, Run run) {
  auto parsed = ParsePattern(pattern);
  if (!parsed) {
    if (!error_) error_ = parsed.error();
    return;
  }
  auto entry = std::make_unique<Entry>();
  entry->methods = (methods & Bit(Method::Get)) ? static_cast<uint16_t>(methods | Bit(Method::Head)) : methods;
  entry->text = pattern;
  entry->segments = std::move(*parsed);
  entry->handler = std::move(handler);
  entry->run = run;
  entries_.push_back(std::move(entry));
}

void Router::Get(std::string_view p, Handler h, Run r) { Add(Bit(Method::Get), p, std::move(h), r); }
void Router::Post(std::string_view p, Handler h, Run r) { Add(Bit(Method::Post), p, std::move(h), r); }
void Router::Put(std::string_view p, Handler h, Run r) { Add(Bit(Method::Put), p, std::move(h), r); }
void Router::Patch(std::string_view p, Handler h, Run r) { Add(Bit(Method::Patch), p, std::move(h), r); }
void Router::Delete(std::string_view p, Handler h, Run r) { Add(Bit(Method::Delete), p, std::move(h), r); }
void Router::All(std::string_view p, Handler h, Run r) { Add(kAnyMethod, p, std::move(h), r); }

// The text is not parsed, so this cannot set error_, and a ":" in a prefix is an ordinary
// character.
void Router::Prefix(std::string_view prefix, Handler handler, Run run) {
  auto entry = std::make_unique<Entry>();
  entry->methods = kAnyMethod;
  entry->prefix = true;
  entry->text = prefix;
  entry->handler = std::move(handler);
  entry->run = run;
  entries_.push_back(std::move(entry));
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& entry : entries_) {
    RouteInfo info{.pattern = entry->text, .prefix = entry->prefix};
    if (entry->methods == kAnyMethod) {
      info.methods = {"ALL"};
    } else {
      for (const auto& [method, name] : kAllowOrder) {
        // Add stores the same bits for GET alone and for GET with HEAD, so both are listed as GET.
        const bool implied_head = method == Method::Head && (entry->methods & Bit(Method::Get));
        if ((entry->methods & Bit(method)) && !implied_head) info.methods.emplace_back(name);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

// The middleware enters the table before the caller can add routes through the returned group, so
// it runs ahead of them. It compares the prefix as literal text, while the routes parse it as part
// of their pattern.
RouteGroup Router::Group(std::string_view prefix, Handler middleware, Run run) {
  if (middleware) Prefix(prefix, std::move(middleware), run);
  return RouteGroup(*this, std::string(prefix));
}

// With a null ctx this only tests the path; with a context it also appends the parameters it
// meets.
bool Router::Match(const Entry& entry, std::string_view path, Context* ctx) const {
  if (entry.prefix) return path.starts_with(entry.text);
  if (path.empty() || path[0] != '/') return false;
  size_t pos = 1;
  const size_t count = entry.segments.size();
  for (size_t i = 0; i < count; ++i) {
    size_t slash = path.find('/', pos);
    bool last = i + 1 == count;
    // The last wanted segment must coincide with the last one in the path. For "/a/" against "/a",
    // the first of two wanted segments already finds no further slash, so the match fails.
    if (last != (slash == std::string_view::npos)) return false;
    size_t end = last ? path.size() : slash;
    std::string_view segment = path.substr(pos, end - pos);
    const Segment& want = entry.segments[i];
    if (!want.param) {
      if (segment != want.text) return false;
    } else {
      if (segment.empty()) return false;
      if (want.constraint && !RE2::PartialMatch(re2::StringPiece(segment.data(), segment.size()), *want.constraint)) {
        return false;
      }
      // Parameters are appended before later segments are checked, so a failed match could leave
      // some behind. RunNext avoids this by passing a context only for entries that Plan has
      // already matched.
      if (ctx) ctx->params_.emplace_back(want.text, segment);
    }
    pos = end + 1;
  }
  return true;
}

bool Router::Plan(Context& ctx) const {
  ctx.router_ = this;
  ctx.candidates_.clear();
  ctx.next_ = 0;
  ctx.params_.clear();
  const uint16_t verb = Bit(ctx.request.verb);
  // Stays true for an empty plan, where only DefaultAnswer runs.
  bool inline_only = true;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = *entries_[i];
    if (!(entry.methods & verb) || !Match(entry, ctx.request.path, nullptr)) continue;
    ctx.candidates_.push_back(i);
    // One Worker entry decides for the whole chain, even if an earlier handler turns out to answer
    // without passing on.
    if (entry.run == Run::Worker) inline_only = false;
    // The first matching route closes the plan; prefix entries registered after it do not run,
    // even if that route passes on.
    if (!entry.prefix) break;
  }
  return inline_only;
}

void Router::Dispatch(Context& ctx) const { RunNext(ctx); }

void Router::RunNext(Context& ctx) const {
  if (ctx.next_ >= ctx.candidates_.size()) {
    DefaultAnswer(ctx);
    return;
  }
  // The position advances before the handler is called, so a nested call made while that handler
  // runs takes the following entry.
  const Entry& entry = *entries_[ctx.candidates_[ctx.next_++]];
  // Each handler starts with its own parameters only, and prefix entries have none.
  ctx.params_.clear();
  if (!entry.prefix) Match(entry, ctx.request.path, &ctx);
  entry.handler(ctx);
}

void Router::DefaultAnswer(Context& ctx) const {
  uint16_t allowed = 0;
  for (const auto& entry : entries_) {
    // Prefix entries are left out because they accept every method; counting them would turn each
    // 405 into a 404.
    if (!entry->prefix && Match(*entry, ctx.request.path, nullptr)) allowed |= entry->methods;
  }
  // Drops whatever earlier handlers left behind, headers included.
  ctx.response.Clear();
  // The second condition covers a route that accepts the method but passed the request on: the
  // method was fine, so 405 would be misleading.
  if (allowed == 0 || (allowed & Bit(ctx.request.verb))) {
    ctx.response.SendText(404, "Cannot " + std::string(ctx.request.method) + " " + HtmlEscape(ctx.request.path));
    return;
  }
  std::string allow;
  for (const auto& [method, name] : kAllowOrder) {
    if (!(allowed & Bit(method))) continue;
    if (!allow.empty()) allow += ", ";
    allow += name;
  }
  ctx.response.SendStatus(405);
  ctx.response.SetHeader("Allow", std::move(allow));
}

void RouteGroup::Use(Handler middleware, Run run) { router_->Prefix(prefix_, std::move(middleware), run); }
// Prefix and pattern are joined as plain text with no slash added: "/api" and "/c" give "/api/c",
// but "/api" and "c" give "/apic".
void RouteGroup::Get(std::string_view p, Handler h, Run r) { router_->Get(prefix_ + std::string(p), std::move(h), r); }
void RouteGroup::Post(std::string_view p, Handler h, Run r) { router_->Post(prefix_ + std::string(p), std::move(h), r); }
void RouteGroup::Put(std::string_view p, Handler h, Run r) { router_->Put(prefix_ + std::string(p), std::move(h), r); }
void RouteGroup::Patch(std::string_view p, Handler h, Run r) { router_->Patch(prefix_ + std::string(p), std::move(h), r); }
void RouteGroup::Delete(std::string_view p, Handler h, Run r) { router_->Delete(prefix_ + std::string(p), std::move(h), r); }
void RouteGroup::All(std::string_view p, Handler h, Run r) { router_->All(prefix_ + std::string(p), std::move(h), r); }

// The joined prefix begins with the outer one, so middleware already registered for the outer
// group covers the inner routes too and runs first.
RouteGroup RouteGroup::Group(std::string_view prefix, Handler middleware, Run run) {
  return router_->Group(prefix_ + std::string(prefix), std::move(middleware), run);
}

}  // namespace quelta::httpserver
