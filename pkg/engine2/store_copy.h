#pragma once
// The deep copy of a run store that every node execution makes.

#include "pkg/store/store.h"

namespace quelta::engine2 {

// A copy of `source` with the same result as CopyStore (a copy through JSON
// text: integers become doubles, nothing is shared), made value by value
// without writing and reading text. Values whose text form would change them
// (a non-finite number, invalid UTF-8, byte lists, very deep nesting) send the
// whole copy down CopyStore's own road, so the result never differs.
store::Store CopyRunStore(const store::Store& source);

}  // namespace quelta::engine2
