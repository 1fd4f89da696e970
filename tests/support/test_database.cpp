/*
 * Creates a uniquely named PostgreSQL database on construction and drops it on destruction, each
 * time over a short-lived connection to the `postgres` database. Host, port and user come from the
 * environment on every call, so they must not change during a test.
 */
#include "tests/support/test_database.h"

#include <cstdlib>
#include <random>
#include <stdexcept>

#include <pqxx/pqxx>

namespace quelta::testing {
namespace {

std::string env_or(const char* key, const char* fallback) {
  const char* value = std::getenv(key);
  // A variable set to an empty string counts as unset.
  return value && *value ? value : fallback;
}

// Backslash-escapes quotes and backslashes as libpq expects, so it's becomes 'it\'s'. An empty
// value becomes '', which still parses.
std::string quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string to_connection_string(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += ' ';
    out += key + "=" + quote(value);
  }
  return out;
}

std::map<std::string, std::string> cluster_params(const std::string& dbname) {
  return {{"host", env_or("PGHOST", "127.0.0.1")},
          {"port", env_or("PGPORT", "5432")},
          {"user", env_or("PGUSER", "postgres")},
          {"dbname", dbname}};
}

std::string random_name() {
  static const char digits[] = "0123456789abcdef";
  std::random_device device;
  std::string name = "quelta_test_";
  // Twelve prefix characters and 16 hex digits give 28, within PostgreSQL's 63-byte limit for
  // names.
  for (int i = 0; i < 16; ++i) name += digits[device() % 16];
  return name;
}

}  // namespace

bool TestDatabase::available() { return std::getenv("PGPORT") != nullptr; }

TestDatabase::TestDatabase() : name_(random_name()) {
  pqxx::connection admin(to_connection_string(cluster_params("postgres")));
  // PostgreSQL refuses CREATE DATABASE and DROP DATABASE inside a transaction block.
  pqxx::nontransaction tx(admin);
  tx.exec("CREATE DATABASE " + tx.quote_name(name_));
}

TestDatabase::~TestDatabase() {
  try {
    pqxx::connection admin(to_connection_string(cluster_params("postgres")));
    pqxx::nontransaction tx(admin);
    // FORCE ends sessions still connected to the database, which would otherwise make the drop
    // fail.
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name_) + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster is thrown away after the run; a database left behind harms nothing.
  }
}

std::map<std::string, std::string> TestDatabase::params() const { return cluster_params(name_); }

std::string TestDatabase::connection_string() const { return to_connection_string(params()); }

}  // namespace quelta::testing
