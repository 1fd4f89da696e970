// The main of test binaries that run scripts: the interpreter must start
// before any other thread, so it cannot wait for a test to start it.

#include <gtest/gtest.h>

#include "pkg/jsvm/jsvm.h"

int main(int argc, char** argv) {
  quelta::jsvm::InitProcess();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  quelta::jsvm::ShutdownProcess();
  return rc;
}
