#pragma once
// Lock rules the compiler checks. Under clang these are its thread-safety
// attributes, checked by the lock check (scripts/lock-check, -Wthread-safety);
// under gcc they are nothing and only state the rule where it is declared.
//
//   GUARDED_BY(mu)      a field read and written only while `mu` is held
//   REQUIRES(mu)        a function whose caller holds `mu` (REQUIRES_SHARED: for reading)
//   EXCLUDES(mu)        a function that takes `mu` itself, so its caller must not hold it
//   ACQUIRE / RELEASE   what a lock's own functions do (see pkg/utils/mutex.h)
//
// The script interpreter's headers define the same names to the same
// attributes; where they came first, theirs stay.

#if defined(__clang__)
#define QUELTA_TSA(x) __attribute__((x))
#else
#define QUELTA_TSA(x)
#endif

#define QUELTA_CAPABILITY(x) QUELTA_TSA(capability(x))
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY QUELTA_TSA(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) QUELTA_TSA(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) QUELTA_TSA(pt_guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) QUELTA_TSA(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) QUELTA_TSA(requires_shared_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(x) QUELTA_TSA(locks_excluded(x))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) QUELTA_TSA(acquire_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) QUELTA_TSA(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) QUELTA_TSA(release_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) QUELTA_TSA(release_shared_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) QUELTA_TSA(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QUELTA_TSA(no_thread_safety_analysis)
#endif
