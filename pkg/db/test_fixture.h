#pragma once
// Test helpers: a pool on a fresh database of the private cluster, migrated or not.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/db/migrate.h"
#include "pkg/db/pool.h"
#include "tests/support/test_database.h"

namespace quelta::db::testing {

inline ConnectParams ParamsOf(const quelta::testing::TestDatabase& db) {
  auto m = db.params();
  ConnectParams p;
  p.host = m["host"];
  p.port = std::stoi(m["port"]);
  p.dbname = m["dbname"];
  p.user = m["user"];
  return p;
}

// One fresh database with an open pool; migrated to the target revision unless
// asked not to. Tests skip themselves when no cluster is configured.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(true); }

  void Open(bool migrate) {
    if (!quelta::testing::TestDatabase::available()) GTEST_SKIP() << "no PostgreSQL cluster (PGPORT unset)";
    database = std::make_unique<quelta::testing::TestDatabase>();
    PoolOptions options;
    options.build_version = "1.2.3";
    auto opened = Pool::Open(ParamsOf(*database), options);
    ASSERT_TRUE(opened) << opened.error().message;
    pool = *opened;
    if (migrate) {
      auto ok = MigrateUp(*pool);
      ASSERT_TRUE(ok) << ok.error().message;
    }
  }

  // The single text value of a query.
  std::string Scalar(const std::string& sql, const Params& params = {}) {
    auto rows = pool->Query(sql, params);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    if (!rows || rows->empty()) return "<no row>";
    return rows->values[0][0].value_or("<null>");
  }

  std::unique_ptr<quelta::testing::TestDatabase> database;
  std::shared_ptr<Pool> pool;
};

// A fixture whose database starts empty (no migrations).
class EmptyDbTest : public DbTest {
 protected:
  void SetUp() override { Open(false); }
};

}  // namespace quelta::db::testing
