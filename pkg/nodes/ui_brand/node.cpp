/*
 * Declares a web-only node type and runs it: the run copies five configured texts into the engine
 * context's brand store, then forwards its input unchanged. The spec and the run meet only through
 * the field keys, so a key added to one has to be added to the other as well.
 */
#include "pkg/nodes/ui_brand/node.h"

#include <array>

#include "pkg/data/constructors.h"

namespace quelta::nodes::ui_brand {
namespace {

// The brand keys, in the order they are written.
constexpr std::array<const char*, 5> kBrandKeys = {"name", "subname", "url_web", "url_logo", "footer_md"};

// Gives each brand field the same required, empty-by-default base. Callers chain what differs,
// such as expression support or the markdown editor.
nodespec::TField brandField(const char* key, const char* name, const char* description, int64_t order) {
  return nodespec::NewStringField(key)
      .SetName(name)
      .SetDescription(description)
      .SetRequired(true)
      .SetDefault("")
      .SetOrder(order);
}

}  // namespace

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec(
      "uibrand", "0", "Brand", "Configures web flow branding. Otherwise acts as a pass-through node");
  spec.IsModeWeb();
  spec.AddField(brandField("name", "Name", "Title or company name", 0).EnableExpressions());
  spec.AddField(brandField("subname", "Secondary Name", "Department, service, product, etc", 10).EnableExpressions());
  spec.AddField(brandField("url_web", "Website URL", "A relevant website", 20).EnableExpressions());
  spec.AddField(brandField("url_logo", "Logo URL", "Hot-link a logo image URL. Displayed in 70x70px area.", 30)
                    .EnableExpressions());
  spec.AddField(brandField("footer_md", "Footer", "This markdown is rendered in the footer", 100)
                    .SetUiType(std::string(nodespec::kUiMarkdown)));
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input").SetMulti(true));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  return spec;
}

Result<void> Node::CheckConfig(const nodespec::TNodeConfig&) const { return {}; }

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  // Checked before the loop, so a failing run has neither written a key nor emitted anything.
  if (!Ctx.EngineCtx.StoreBrand) return Fail("engine context has no brand store");
  for (const char* key : kBrandKeys) {
    // Fixed, non-empty keys and text values: the write cannot fail.
    (void)Ctx.EngineCtx.StoreBrand->Set(key, Json(Ctx.Config.GetStringField(key, "")));
  }
  // Emitted after the loop, so the five values are already stored when the output goes out.
  Ctx.OutputFn("out", data::FromEnvelopeDataMustParse(data::kOriginNode, Ctx.InputEnv));
  return {};
}

}  // namespace quelta::nodes::ui_brand
