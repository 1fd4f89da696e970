// The check groups of web-mode definitions. The rules for steps, handlers and
// the page layout are not in place yet: a web definition is checked for its
// mode, identity, variables, nodes and node configurations only.

#include "pkg/flowvalidator/context.h"

namespace quelta::flowvalidator {

void webIndexSteps(validationContext& ctx, Issues&) {
  for (const auto& step : *ctx.flow.Steps) ctx.stepsById.insert_or_assign(step.Id, step);
}

void webValidateHandlers(validationContext&, Issues&) {}

void webValidateLayout(validationContext&, Issues&) {}

}  // namespace quelta::flowvalidator
