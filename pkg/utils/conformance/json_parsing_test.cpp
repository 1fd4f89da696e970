// The JSON reader against the public parser test files: every y_ file is
// accepted, every n_ file refused (a request body the reader refuses is
// answered 400), and an i_ file may go either way but never crashes. Each
// file is read as bytes and parsed as a whole, as a request body is.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pkg/utils/conformance/conformance_data.h"
#include "pkg/utils/json.h"

namespace quelta::utils {
namespace {

namespace fs = std::filesystem;

TEST(JsonConformance, ParsingFilesGetTheirVerdicts) {
  QUELTA_REQUIRE_CONFORMANCE_DATA("json/test_parsing");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(conformance::DataDir() / "json/test_parsing")) {
    files.push_back(entry.path());
  }
  std::ranges::sort(files);
  conformance::Tally accepted, refused, either;
  int eitherAccepted = 0;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    const Result<Json> read = ReadJson(conformance::ReadBytes(file));
    if (name.starts_with("y_")) {
      ++(read ? accepted.passed : accepted.failed);
      EXPECT_TRUE(read.has_value()) << name << ": " << read.error().message;
    } else if (name.starts_with("n_")) {
      ++(read ? refused.failed : refused.passed);
      EXPECT_FALSE(read.has_value()) << name << " was accepted";
    } else {
      ++either.passed;  // no crash is all an i_ file asks
      if (read) ++eitherAccepted;
    }
  }
  accepted.Print("json y_ (accepted)");
  refused.Print("json n_ (refused)");
  either.Print("json i_ (no crash)");
  std::printf("conformance json i_: %d of %d accepted\n", eitherAccepted, either.passed);
  EXPECT_GT(accepted.passed + refused.passed, 0);
}

// The transform files have no verdict: each reads (or is refused) without a
// crash, and what reads writes back and reads again to the same value.
TEST(JsonConformance, TransformFilesRoundTrip) {
  QUELTA_REQUIRE_CONFORMANCE_DATA("json/test_transform");
  conformance::Tally tally;
  for (const auto& entry : fs::directory_iterator(conformance::DataDir() / "json/test_transform")) {
    const Result<Json> read = ReadJson(conformance::ReadBytes(entry.path()));
    if (!read) {
      ++tally.skipped;
      continue;
    }
    const Result<std::string> written = WriteJson(*read);
    const Result<Json> again = written ? ReadJson(*written) : Result<Json>(std::unexpected(written.error()));
    const bool same = again && *again == *read;
    ++(same ? tally.passed : tally.failed);
    EXPECT_TRUE(same) << entry.path().filename().string();
  }
  tally.Print("json transform (round trip; skipped = refused)");
}

}  // namespace
}  // namespace quelta::utils
