// Where the migration scripts come from: the migrations directory of the source
// tree, until they are compiled into the executable.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/db/migrate.h"

namespace quelta::db {

Result<std::vector<MigrationFile>> MigrationFiles() {
  std::vector<MigrationFile> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(QUELTA_MIGRATIONS_DIR, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return Fail("cannot read " + entry.path().string());
    files.push_back({entry.path().filename().string(), text.str()});
  }
  if (ec) return Fail("cannot open migrations: " + ec.message());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

}  // namespace quelta::db
