#pragma once
// The telemetry report the server sends when it starts, periodically and when
// it shuts down.

#include <string>

namespace quelta::server {

// An endpoint reports go to: its address and bearer token (no Authorization header
// when the token is empty).
struct TelemetryEndpoint {
  std::string Url;
  std::string Token;
};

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

  // Sets Checksum: the first 16 lower-case hexadecimal digits of the SHA-256 of the
  // text "<version>|<commit>|<time>|<instance id>" (the four facts joined by "|"; an
  // endpoint that checks the field computes the same).
  void AddCheckSum();
  // The JSON object with its keys in declared order.
  std::string ToJson() const;
};

// A report of this build for the instance, with its checksum.
TUpdateRequest NewUpdateRequest(const std::string& instanceId, const std::string& reason, const std::string& customId);

}  // namespace quelta::server
