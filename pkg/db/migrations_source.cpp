// The migration scripts come from the tree compiled into the executable.
#include "embedded/migrations.h"
#include "pkg/db/migrate.h"

namespace quelta::db {

Result<std::vector<MigrationFile>> MigrationFiles() {
  std::vector<MigrationFile> files;
  for (const auto& f : embedded::migrations().Files())
    files.push_back({std::string(f.path), std::string(f.data)});
  if (files.empty()) return Fail("no migration scripts compiled in");
  return files;
}

}  // namespace quelta::db
