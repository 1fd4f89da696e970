/*
 * Checks that two databases get different names and that a connection made from the quoted string
 * reaches the right one, where a value holding both kinds of quote survives a round trip.
 */
#include "tests/support/test_database.h"

#include <gtest/gtest.h>
#include <pqxx/pqxx>

namespace quelta::testing {
namespace {

TEST(TestDatabase, RoundTripsARowInItsOwnDatabase) {
  ASSERT_TRUE(TestDatabase::available()) << "run through scripts/test, which starts PostgreSQL";
  TestDatabase first;
  TestDatabase second;
  EXPECT_NE(first.name(), second.name());

  // Declared after the databases, so it closes before they are dropped.
  pqxx::connection conn(first.connection_string());
  pqxx::work tx(conn);
  tx.exec("CREATE TABLE t (v text)");
  tx.exec_params("INSERT INTO t VALUES ($1)", "it's \"quoted\"");
  EXPECT_EQ(tx.exec1("SELECT v FROM t")[0].as<std::string>(), "it's \"quoted\"");
  EXPECT_EQ(tx.exec1("SELECT current_database()")[0].as<std::string>(), first.name());
  tx.commit();
}

}  // namespace
}  // namespace quelta::testing
