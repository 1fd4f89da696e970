// Variable expressions on any text: finding and splitting them, substituting them
// into a markdown text and into a node configuration holding the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/data/constructors.h"
#include "pkg/engine2/vars.h"
#include "pkg/utils/mutex.h"

namespace {

using namespace quelta;

// The stores and the lock that expressions are resolved against, built anew for each input so that
// nothing carries over between inputs.
struct Stores {
  store::Store meta = store::NewStore("meta");
  store::Store vars = store::NewStore("vars");
  store::Store data = store::NewStore("data");
  store::Store web = store::NewStore("uidata");
  store::Store brand = store::NewStore("brand");
  utils::SharedMutex lock;

  // Two values contain expressions that name their own key, so a substitution that kept expanding
  // its own results would not end. The quote, backslash and line end in another need escaping
  // inside JSON.
  Stores() {
    (void)meta.Set("node_id", "n1");
    (void)vars.Set("api_url", "http://x/${vars:api_url}");
    (void)data.Set("count", 3.0);
    (void)data.Set("quote", "say \"hi\"\\\n");
    (void)data.Set("obj", Json::parse(R"({"a": [1, "${data:obj}"]})"));
    (void)web.Set("page", "home");
    (void)brand.Set("color", "red");
  }
  // Hands out pointers to the members, so this object must outlive the result.
  engine2::RunStores Live() { return {&meta, &vars, &data, &web, &brand}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  for (const std::string& matched : engine2::GetExpressions(text)) {
    auto expression = engine2::ParseExpression(matched);
    // A match that parses as valid must keep its exact text in Raw; invalid ones are not held to
    // this.
    if (expression.Valid && expression.Raw != matched) std::abort();
  }
  Stores stores;
  // A copy, because the replacement works in place and the configuration below needs the original
  // text.
  std::string markdown = text;
  engine2::replaceTextExpressions(stores.Live(), stores.lock, markdown);

  nodespec::TNodeRunContext ctx;
  ctx.Config = nodespec::TNodeConfig(Json{{"text", text}, {"list", {text, 1.0}}});
  ctx.InputEnv = data::FromJsonBytes(data::kOriginNode, R"({"name": "Ann", "num": 5})").value();
  engine2::preprocessNodeConfig(stores.Live(), stores.lock, ctx, {});
  if (!ctx.Config.Values().is_object()) std::abort();
  return 0;
}
