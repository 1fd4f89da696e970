#pragma once
// A fresh PostgreSQL database for one test, on the private cluster that scripts/test starts.
//
// The cluster is found through PGHOST, PGPORT and PGUSER. Each TestDatabase creates a
// database of its own with a random name and drops it when destroyed, so tests never see
// each other's rows and may run in parallel. Not thread-safe; one per test.

#include <map>
#include <string>

namespace quelta::testing {

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Connection parameters as key/value pairs (host, port, user, dbname).
  std::map<std::string, std::string> params() const;
  // The same as a libpq connection string with every value quoted.
  std::string connection_string() const;

  // Whether the environment names a cluster at all; tests skip themselves when not.
  static bool available();

 private:
  std::string name_;
};

}  // namespace quelta::testing
