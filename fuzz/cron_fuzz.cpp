// Schedule texts on any input: the cron parser, the next matching minute of what it
// accepts, and the schedule check with its "@every" form.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/utils/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelta;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)utils::ValidateCronSpec(text);
  (void)utils::ParseEvery(text);
  auto schedule = utils::ParseCron(text);
  if (!schedule) return 0;
  // 2026-03-29 00:30 UTC: the night of a clock change in much of Europe.
  auto after = utils::TimePoint(std::chrono::seconds(1774744200));
  auto next = schedule->Next(after);
  if (next && *next <= after) std::abort();
  return 0;
}
