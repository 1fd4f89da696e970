#pragma once
// How long the kernel lets a thread run before another may take its processor.

#include <chrono>

namespace quelta::httpserver {

// Asks the kernel to give the calling thread time slices of `slice` (it
// clamps them to 0.1-100 ms), keeping its scheduling policy and nice value.
// A thread with a shorter slice than the one on a processor takes that
// processor when it wakes up, instead of waiting for the other's slice to end.
// Returns false, changing nothing, when the thread runs under another policy
// than the normal one (an operator's choice) or the kernel refuses (a sandbox
// that forbids the call); kernels without custom slices (before 6.12) accept
// it and change nothing. Nothing is shared: any thread may call it.
bool RequestTimeSlice(std::chrono::microseconds slice);

}  // namespace quelta::httpserver
