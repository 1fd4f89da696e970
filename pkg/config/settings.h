#pragma once
// Reading the settings into the options record, and checking and completing them.

#include <functional>
#include <string>
#include <string_view>

#include "pkg/config/server_opts.h"
#include "pkg/config/sources.h"
#include "pkg/utils/error.h"

namespace quelta::config {

// Loads the configuration file at `path` into `sources`. Fails with
// "configuration file not found at <path>" when nothing exists there (or it cannot be
// examined) and with "failed to read config file at <path>: <error>" when it cannot be
// read (unreadable, unknown extension, malformed content).
Result<void> LoadConfigFile(Sources& sources, const std::string& path);

// Fills an options record from the winning source of every setting, unchanged, except
// that url_admin and url_inbound, when no source above the default gives them, follow
// the listen addresses (UrlOfListenAddress). A non-empty `config_path` is loaded first
// (errors of LoadConfigFile) and becomes ConfigPath. A bool or integer setting whose text is no such value fails with
// "invalid value for <key>: ...".
Result<ServerOpts> ReadServerOpts(Sources& sources, const std::string& config_path);

// The URL a listener is reached at from its listen address: "http://" and the address,
// with a host for every interface (none, "0.0.0.0", "[::]") replaced by the loopback one
// of its family: ":7001" gives "http://127.0.0.1:7001". Empty for an empty address (a
// listener that is off).
std::string UrlOfListenAddress(std::string_view address);

// Checks a database sslmode: one of disable, allow, prefer, require, verify-ca and
// verify-full, else "db_sslmode should be one of [disable allow ... verify-full]".
Result<void> CheckSslMode(const std::string& mode);

// What the check reports to the process logger while it runs.
struct CheckLog {
  // Called with the accepted log level ("TRACE" ... "ERROR") as soon as it is checked.
  std::function<void(const std::string& level)> apply_level;
  // A debug line.
  std::function<void(const std::string& message)> debug;
};

// Checks the settings rule by rule, stopping at the first failure, whose text is the
// error ("db_password is required", ...). On the way it completes the record: the JWT
// signing key is decoded or generated (64 random bytes, kept only for this process),
// data_dir made absolute, an empty jwt_expiry becomes "4h".
Result<void> CheckServerOpts(ServerOpts& opts, const CheckLog& log);

}  // namespace quelta::config
