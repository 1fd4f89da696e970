#pragma once
// The telemetry report the server sends when it starts, periodically and when
// it shuts down.

#include <string>

namespace quelta::server {

// Address and bearer token of the built-in endpoint.
inline constexpr const char* kDefaultTelemetryUrl = "https://telemetry.quelta.dev/w/inbound-update-v1";
inline constexpr const char* kDefaultTelemetryToken = "q7Lk2VxN9pR4sT8wY3zA6bC1dE5fG0hJ2kM4nP6qR8sT0uV2wX4yZ6aB8cD0";

// One report. A plain value.
struct TUpdateRequest {
  std::string BuildVersion;
  std::string BuildCommit;
  std::string BuiltTime;
  std::string Os;
  std::string Arch;
  std::string InstanceId;
  std::string Identifier;  // left out of the JSON when empty
  std::string Reason;      // "begin", "update" or "end"
  std::string Checksum;

  // Sets Checksum: the first 16 hexadecimal digits of the SHA-256 of
  // "<version>|<commit>|<time>|<instance id>".
  void AddCheckSum();
  // The JSON object with its keys in declared order.
  std::string ToJson() const;
};

// A report of this build for the instance, with its checksum.
TUpdateRequest NewUpdateRequest(const std::string& instanceId, const std::string& reason, const std::string& customId);

}  // namespace quelta::server
