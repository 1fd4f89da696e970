#include "pkg/db/migrate.h"

#include <charconv>
#include <map>

#include "pkg/db/record.h"

namespace quelta::db {
namespace {

// The key of the session-level advisory lock that serialises migrations.
constexpr const char* kMigrationLockKey = "4242017031010117";

struct Migration {
  std::string up_name, up;
  std::string down_name, down;
};

// Reads "NNNNNN_title.up.sql" / ".down.sql" names into migrations by number.
Result<std::map<std::uint64_t, Migration>> LoadMigrations() {
  auto files = MigrationFiles();
  if (!files) return std::unexpected(files.error());
  std::map<std::uint64_t, Migration> out;
  for (auto& f : *files) {
    const auto underscore = f.name.find('_');
    std::uint64_t number = 0;
    const char* begin = f.name.data();
    auto [ptr, ec] = std::from_chars(begin, begin + (underscore == std::string::npos ? 0 : underscore), number);
    const bool up = f.name.ends_with(".up.sql"), down = f.name.ends_with(".down.sql");
    if (underscore == std::string::npos || ec != std::errc() || ptr != begin + underscore || number == 0 ||
        (!up && !down))
      return Fail("unexpected migration file name " + f.name);
    auto& m = out[number];
    auto& name = up ? m.up_name : m.down_name;
    if (!name.empty()) return Fail("duplicate migration " + std::to_string(number) + ": " + name + ", " + f.name);
    name = f.name;
    (up ? m.up : m.down) = std::move(f.content);
  }
  return out;
}

Result<void> EnsureBookkeeping(Handle& h) {
  auto ok = h.Script("CREATE TABLE IF NOT EXISTS schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)");
  if (!ok) return Fail("error during db migration driver setup", ok.error());
  return {};
}

Result<MigrationVersion> ReadVersion(Handle& h) {
  auto rows = h.Query("SELECT version, dirty FROM schema_migrations LIMIT 1");
  if (!rows) return std::unexpected(rows.error());
  MigrationVersion v;
  if (rows->empty()) return v;
  std::int64_t version = 0;
  auto ok = ColumnCodec<std::int64_t>::Read(rows->values[0][0], version);
  if (!ok) return std::unexpected(ok.error());
  ok = ColumnCodec<bool>::Read(rows->values[0][1], v.dirty);
  if (!ok) return std::unexpected(ok.error());
  v.version = static_cast<std::uint64_t>(version);
  return v;
}

// Records the revision (0 removes the row) in one transaction, or as part of
// the transaction `h` is.
Result<void> WriteVersion(Handle& h, std::uint64_t version, bool dirty) {
  return h.Transaction([&](Handle& tx) -> Result<void> {
    auto n = tx.Exec("DELETE FROM schema_migrations");
    if (!n) return std::unexpected(n.error());
    if (version == 0) return {};
    n = tx.Exec("INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)",
                {std::to_string(version), dirty ? "true" : "false"});
    if (!n) return std::unexpected(n.error());
    return {};
  });
}

// Runs one migration and records `recorded` as the revision in the same
// transaction, so the database is always at a revision that completed: a
// migration that fails, or whose runner dies, leaves no trace, not even a
// dirty flag, and the next run starts it again.
Result<void> RunScript(Handle& h, const std::string& name, const std::string& sql, std::uint64_t recorded) {
  auto ok = h.Transaction([&](Handle& tx) -> Result<void> {
    if (auto ran = tx.Script(sql); !ran) return Fail("migration " + name + " failed", ran.error());
    return WriteVersion(tx, recorded, false);
  });
  return ok;
}

// Runs `work` on one connection while holding the migration lock; the lock wait
// is bounded by lock_timeout. The bookkeeping table is created under the lock: two
// servers creating it at once on an empty database would collide in the catalogue
// ("duplicate key value violates unique constraint"). A failure to set it up comes
// back as it is; every other failure is put after `context`.
Result<void> Locked(Pool& pool, const std::string& context, const std::function<Result<void>(Handle&)>& work) {
  bool setup_failed = false;
  auto result = pool.WithConnection([&](Handle& conn) -> Result<void> {
    auto locked = conn.Exec("SET lock_timeout = '15s'");
    if (locked) locked = conn.Exec("SELECT pg_advisory_lock($1)", {kMigrationLockKey});
    auto reset = conn.Exec("RESET lock_timeout");
    if (!locked) return Fail("can't acquire lock", locked.error());
    if (!reset) return std::unexpected(reset.error());
    auto result = EnsureBookkeeping(conn);
    setup_failed = !result;
    if (result) result = work(conn);
    auto unlocked = conn.Exec("SELECT pg_advisory_unlock($1)", {kMigrationLockKey});
    if (result && !unlocked) return std::unexpected(unlocked.error());
    return result;
  });
  if (result || setup_failed) return result;
  return Fail(context, result.error());
}

}  // namespace

Result<void> MigrateUp(Pool& pool) {
  auto migrations = LoadMigrations();
  if (!migrations) return Fail("error during db migration sources setup", migrations.error());
  return Locked(pool, "error during db migration up", [&](Handle& conn) -> Result<void> {
    auto current = ReadVersion(conn);
    if (!current) return std::unexpected(current.error());
    if (current->dirty)
      return Fail("database is dirty at revision " + std::to_string(current->version) + ": a previous migration did not finish");
    const std::uint64_t latest = migrations->empty() ? 0 : migrations->rbegin()->first;
    if (current->version > latest)
      return Fail("database revision " + std::to_string(current->version) + " is newer than the latest migration " +
                  std::to_string(latest));
    for (auto it = migrations->upper_bound(current->version); it != migrations->end(); ++it) {
      const auto& [number, m] = *it;
      if (m.up_name.empty()) return Fail("no up migration for revision " + std::to_string(number));
      if (auto ok = RunScript(conn, m.up_name, m.up, number); !ok) return ok;
    }
    return {};
  });
}

Result<void> MigrateDown(Pool& pool) {
  auto migrations = LoadMigrations();
  if (!migrations) return Fail("error during db migration sources setup", migrations.error());
  return Locked(pool, "error during db migration down", [&](Handle& conn) -> Result<void> {
    auto current = ReadVersion(conn);
    if (!current) return std::unexpected(current.error());
    if (current->dirty)
      return Fail("database is dirty at revision " + std::to_string(current->version) + ": a previous migration did not finish");
    if (current->version > 0 && !migrations->contains(current->version))
      return Fail("no migration for revision " + std::to_string(current->version));
    auto it = migrations->upper_bound(current->version);
    while (it != migrations->begin()) {
      --it;
      const auto& [number, m] = *it;
      if (m.down_name.empty()) return Fail("no down migration for revision " + std::to_string(number));
      const std::uint64_t below = it == migrations->begin() ? 0 : std::prev(it)->first;
      if (auto ok = RunScript(conn, m.down_name, m.down, below); !ok) return ok;
    }
    return {};
  });
}

Result<MigrationVersion> MigrateGetVersion(Pool& pool) {
  // Only a migration creates the bookkeeping table (under the lock); before it, nothing
  // was applied.
  auto exists = pool.Query("SELECT to_regclass('schema_migrations') IS NOT NULL");
  if (!exists) return Fail("error during db migration driver setup", exists.error());
  bool found = false;
  if (auto ok = ColumnCodec<bool>::Read(exists->values[0][0], found); !ok)
    return Fail("error during db migration driver setup", ok.error());
  if (!found) return MigrationVersion{};
  auto v = ReadVersion(pool);
  if (!v) return Fail("error during db migration get version", v.error());
  return v;
}

std::string DirtyRevisionMessage(std::uint64_t version) {
  return "database revision is currently at " + std::to_string(version) +
         ", but a previous migration failed, so automatic migrations cannot continue. Please contact us for "
         "assistance.";
}

std::string NewerRevisionMessage(std::uint64_t version) {
  return "database is at revision " + std::to_string(version) + ", which is newer than target revision " +
         std::to_string(kTargetRevision) +
         ". This happens when downgrading the Quelta binary. Automatic database downgrades is not currently "
         "supported, as it could result in data loss. For manual downgrade instructions, run 'quelta "
         "dump-db-migrations --help'";
}

}  // namespace quelta::db
