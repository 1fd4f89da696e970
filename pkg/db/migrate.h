#pragma once
// The schema migrations compiled into the program and the runner that applies
// them. The applied revision and its dirty flag live in the one row of table
// `schema_migrations` (version bigint primary key, dirty boolean).

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/utils/error.h"

namespace quelta::db {

// The revision of the last migration: the schema this program works with.
inline constexpr std::uint64_t kTargetRevision = 21;

// One migration script: "000001_init.up.sql" and its SQL text.
struct MigrationFile {
  std::string name;
  std::string content;
};

// Every migration script, in file-name order (each migration's down script
// before its up script). Fails when the scripts cannot be read.
Result<std::vector<MigrationFile>> MigrationFiles();

struct MigrationVersion {
  std::uint64_t version = 0;  // 0: nothing applied yet
  bool dirty = false;         // the migration `version` is marked as started and not finished
};

// Applies every up migration above the recorded revision in ascending order, each
// in its own transaction that also records its number as the revision: a
// migration that fails or is cut short (a crash, a lost connection) leaves the
// revision before it and nothing of itself, and the next run starts it again.
// A dirty flag is never committed by this runner, but one found set refuses
// the run. Holds the runner's database lock meanwhile
// (waiting at most 15 seconds for it), so two servers migrate one after the other.
// Nothing pending is success. Errors: "error during db migration sources setup: %s",
// "error during db migration driver setup: %s", "error during db migration up: %s"
// (a failing migration, the lock not taken, a dirty database, a revision newer
// than this program's).
Result<void> MigrateUp(Pool& pool);

// Runs every down migration from the recorded revision down to nothing, the same
// way ("error during db migration down: %s"). For tests and manual recovery; the
// server never migrates down.
Result<void> MigrateDown(Pool& pool);

// The recorded revision and dirty flag; revision 0, not dirty, when nothing was
// ever applied. Errors: "error during db migration driver setup: %s",
// "error during db migration get version: %s".
Result<MigrationVersion> MigrateGetVersion(Pool& pool);

// The start-up sequence's texts for a dirty and for a too new database.
std::string DirtyRevisionMessage(std::uint64_t version);
std::string NewerRevisionMessage(std::uint64_t version);

}  // namespace quelta::db
