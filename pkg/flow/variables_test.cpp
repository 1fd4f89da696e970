/*
 * Runs Validate over a table of variables, each paired with the exact error text it must give,
 * where an empty text means success. Length limits are tested in pairs, on the last accepted size
 * and one past it, such as 80 and 81 for a key. Validate stops at its first failure, so entries
 * that break two rules also fix the order of the checks.
 */
#include "pkg/flow/variables.h"

#include <gtest/gtest.h>

// Tables below name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <limits>

namespace quelta::flow {
namespace {

TEST(VariableValidate, ChecksInOrder) {
  const std::string ok;  // no error
  struct Case {
    TFlowVariable v;
    std::string error;
  };
  // Designated initializers must follow the declaration order of the fields, and a field left out
  // keeps its default, so Default stays null unless set. The first internal case is both required
  // and without a default; it expects the "required" error because that rule is tested first. A
  // default of 0.0, false or an empty text still counts as a default, since only null means none.
  const Case cases[] = {
      {{.Key = "a-Z_09"}, ok},
      {{.Key = std::string(80, 'k')}, ok},
      {{.Key = ""}, "variable key must be 1 to 80 characters long"},
      {{.Key = std::string(81, 'k')}, "variable key must be 1 to 80 characters long"},
      {{.Key = "a b"}, "variable key must be alphanumeric with underscores and hyphens"},
      {{.Key = "a.b"}, "variable key must be alphanumeric with underscores and hyphens"},
      {{.Key = "k", .KeyExternal = std::string(255, 'e')}, ok},
      {{.Key = "k", .KeyExternal = std::string(256, 'e')}, "variable external key may not exceed 255 characters"},
      {{.Key = "k", .KeyExternal = "a/b"}, "variable external key must be alphanumeric with underscores and hyphens"},
      {{.Key = "k", .Name = std::string(80, 'n')}, ok},
      {{.Key = "k", .Name = std::string(81, 'n')}, "variable name must be smaller than 80 characters"},
      {{.Key = "k", .Description = std::string(150, 'd')}, ok},
      {{.Key = "k", .Description = std::string(151, 'd')}, "variable description must be smaller than 150 characters"},
      // Internal variables.
      {{.Key = "k", .Required = true, .InternalOnly = true}, "internal variables may not be required"},
      {{.Key = "k", .Required = true, .Default = 1, .InternalOnly = true}, "internal variables may not be required"},
      {{.Key = "k", .Default = nullptr, .InternalOnly = true}, "internal variables requires a default value"},
      {{.Key = "k", .KeyExternal = "e", .Default = 1, .InternalOnly = true},
       "internal variables may not have an external key"},
      {{.Key = "k", .Default = "x", .InternalOnly = true}, ok},
      // Required and default.
      {{.Key = "k", .Required = true, .Default = 0.0}, "required variable may not specify a default value"},
      {{.Key = "k", .Required = true, .Default = nullptr}, ok},
      // Kinds of default.
      {{.Key = "k", .Default = 0.0}, ok},
      {{.Key = "k", .Default = 7}, ok},
      {{.Key = "k", .Default = false}, ok},
      {{.Key = "k", .Default = ""}, ok},
      {{.Key = "k", .Default = Json::array({1})}, "variable default must be a string, number, or boolean"},
      {{.Key = "k", .Default = Json::object()}, "variable default must be a string, number, or boolean"},
      {{.Key = "k", .Default = std::numeric_limits<double>::infinity()},
       "variable default value must be a valid JSON value"},
  };
  for (const Case& c : cases) {
    auto r = c.v.Validate();
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(r) << c.v.Key << ": " << r.error().message;
    } else {
      // ASSERT leaves the test at once, which keeps the next line from reading an error that does
      // not exist; the remaining cases are then not run.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace quelta::flow
