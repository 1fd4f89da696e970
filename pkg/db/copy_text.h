#pragma once
// COPY's text form of table rows, for Handle::Copy.

#include <string>

#include "pkg/db/handle.h"

namespace quelta::db {

// One row in COPY's text form: the fields separated by tabs, SQL null as \N, and
// in every value backslash, tab, newline and carriage return escaped (\\, \t, \n,
// \r), so no value can end its field or row or read as null. A value is cut at a
// NUL byte, as a bound parameter is (libpq sends parameters as C strings).
std::string CopyLine(const Params& fields);

}  // namespace quelta::db
