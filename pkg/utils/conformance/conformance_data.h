#pragma once
// Finding and reading the public conformance data that lives beside the
// project (../shared/conformance from the source root), for the conformance
// tests. The data is never part of the tree: a test skips when it is absent.
// Header-only, for tests; QUELTA_SOURCE_DIR is the source root.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quelta::conformance {

// The conformance folder, or `QUELTA_CONFORMANCE_DIR` from the environment
// when set.
inline std::filesystem::path DataDir() {
  if (const char* dir = std::getenv("QUELTA_CONFORMANCE_DIR"); dir && *dir) return dir;
  return std::filesystem::path(QUELTA_SOURCE_DIR) / ".." / "shared" / "conformance";
}

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How one set of vectors came out: agreed with the source's verdict, disagreed
// (a test failure), or skipped on purpose (each skip names its reason).
struct Tally {
  int passed = 0, failed = 0, skipped = 0;
  void Print(const std::string& set) const {
    std::printf("conformance %s: %d passed, %d failed, %d skipped\n", set.c_str(), passed, failed, skipped);
  }
};

}  // namespace quelta::conformance

// Skips the current test when the data folder `sub` (under DataDir()) is absent.
#define QUELTA_REQUIRE_CONFORMANCE_DATA(sub)                                                          \
  do {                                                                                                \
    if (!std::filesystem::exists(::quelta::conformance::DataDir() / (sub))) {                         \
      GTEST_SKIP() << "no conformance data at " << (::quelta::conformance::DataDir() / (sub)).string() \
                   << ": skipped";                                                                    \
    }                                                                                                 \
  } while (0)
