#pragma once
// The key-value prefixes the server keeps for itself: key listings leave them
// out, and neither runs nor the store endpoints may write or remove them
// ("__web" holds the web runner's page sessions).

#include <algorithm>
#include <array>
#include <string_view>

namespace quelta::utils {

inline constexpr std::array<std::string_view, 4> kReservedStorePrefixes = {"__qlt", "__int", "__flow", "__web"};

// Whether `prefix` is one of them (exact match).
inline bool IsReservedStorePrefix(std::string_view prefix) {
  return std::find(kReservedStorePrefixes.begin(), kReservedStorePrefixes.end(), prefix) !=
         kReservedStorePrefixes.end();
}

}  // namespace quelta::utils
