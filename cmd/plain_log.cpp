/*
 * Writes a message stamped with the local time to standard error, after flushing standard output,
 * and exits with status 1.
 */
#include "cmd/plain_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace quelta::cmd {

void PlainFatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::cout.flush();
  std::cerr << stamp << ' ' << message << '\n';
  std::cerr.flush();
  std::exit(1);
}

}  // namespace quelta::cmd
