#pragma once
// The database handle every query of the system goes through, and the plain
// result rows it gives back. No libpqxx type appears here, so callers include
// this header without pulling in the driver.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"

namespace quelta::db {

// One bound statement parameter in PostgreSQL's text form; nullopt is SQL null.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// The error text of a single-row read that found no row (code kNotFound); some
// messages carry it ("DB error: record not found").
inline constexpr std::string_view kRecordNotFound = "record not found";

inline bool IsNotFound(const Error& e) { return e.code == ErrorCode::kNotFound; }
// The failure of a read that found no row.
inline std::unexpected<Error> RecordNotFound() { return Fail(std::string(kRecordNotFound), ErrorCode::kNotFound); }

// Whether a database error is a violation of a unique constraint or index.
inline bool IsUniqueViolation(const Error& e) { return e.code == ErrorCode::kConflict; }
// Whether the database refused a write by another constraint: a foreign key naming
// a row that is gone (or still referenced), a check.
inline bool IsConstraintRefusal(const Error& e) { return e.code == ErrorCode::kRefused; }

// Whether a database error means the database could not be reached (no
// connection, a broken one, an exhausted pool): the statement's outcome is unknown.
inline bool IsUnavailable(const Error& e) { return e.code == ErrorCode::kUnavailable; }

// The rows of one statement, every value in PostgreSQL's text form (nullopt for
// SQL null), and the number of rows the statement inserted, changed or deleted.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Param>> values;
  std::int64_t affected = 0;

  std::size_t size() const { return values.size(); }
  bool empty() const { return values.empty(); }
  // Index of a column by name, or -1.
  int Column(std::string_view name) const;
  // The value of a column of row `row`; nullopt for SQL null or no such column.
  const Param& Get(std::size_t row, std::string_view column) const;
};

// Where statements run: the connection pool (each statement on a pooled
// connection, committed on its own), one connection of it, or a transaction in
// progress. A Pool may be shared between threads; the handles given to
// WithConnection and Transaction callbacks belong to the calling thread only.
//
// Every statement takes its values as bound parameters ($1, $2, ...); SQL text
// is never built from values. Database failures, a lost connection and an
// exhausted pool come back as errors; nothing here throws.
class Handle {
 public:
  virtual ~Handle() = default;

  // Runs one statement with bound parameters. Success gives the rows (empty for a
  // statement without result) and the affected count; a refused statement gives
  // the database's error text ("duplicate key value violates unique constraint
  // \"users_username_key\" (SQLSTATE 23505)") with its class: kConflict for a
  // unique violation, kRefused for another constraint, kInvalid for a value the
  // database cannot read, kUnavailable for a connection that failed or broke (and
  // a pool without a free connection), kInternal otherwise.
  virtual Result<Rows> Query(std::string_view sql, const Params& params = {}) = 0;

  // Runs a fixed script of one or more statements without parameters (the
  // migrations). Fails like Query.
  virtual Result<void> Script(std::string_view sql) = 0;

  // Runs `fn` inside one transaction: committed when `fn` succeeds, rolled back
  // when it fails (its error is returned) or the commit fails. Called on a handle
  // that is itself a transaction, `fn` joins that transaction. `fn` runs its
  // statements on the handle it is given: the transaction holds a pooled
  // connection, and statements on the pool itself would need another one.
  virtual Result<void> Transaction(const std::function<Result<void>(Handle&)>& fn) = 0;

  // The build version of the program, stamped into saved flows.
  virtual const std::string& BuildVersion() const = 0;

  // Query for statements whose rows do not matter: gives the affected count.
  Result<std::int64_t> Exec(std::string_view sql, const Params& params = {});
};

}  // namespace quelta::db
