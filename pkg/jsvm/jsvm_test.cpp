#include "pkg/jsvm/jsvm.h"

#include <gtest/gtest.h>

namespace quelta::jsvm {
namespace {

TEST(Vm, Smoke) {
  auto vm = GetVm();
  ASSERT_TRUE(vm) << vm.error().message;
  ASSERT_TRUE(vm->Run("1 + 1", kScriptTimeLimit));
  EXPECT_EQ(vm->Completion().value(), Json(2.0));
}

}  // namespace
}  // namespace quelta::jsvm
