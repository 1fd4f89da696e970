#pragma once
// Lock rules the compiler checks. Under clang these are its thread-safety
// attributes, checked by the build with -Wthread-safety (scripts/test); under gcc
// they are nothing and only state the rule where it is declared.
//
//   GUARDED_BY(mu)      a field read and written only while `mu` is held
//   REQUIRES(mu)        a function whose caller holds `mu` (REQUIRES_SHARED: for reading)
//   EXCLUDES(mu)        a function that takes `mu` itself, so its caller must not hold it
//   ACQUIRE / RELEASE   what a lock's own functions do (see pkg/utils/mutex.h)

#if defined(__clang__)
#define QUELTA_TSA(x) __attribute__((x))
#else
#define QUELTA_TSA(x)
#endif

#define CAPABILITY(x) QUELTA_TSA(capability(x))
#define SCOPED_CAPABILITY QUELTA_TSA(scoped_lockable)
#define GUARDED_BY(x) QUELTA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QUELTA_TSA(pt_guarded_by(x))
#define REQUIRES(...) QUELTA_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUELTA_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUELTA_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUELTA_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUELTA_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUELTA_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUELTA_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUELTA_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUELTA_TSA(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUELTA_TSA(no_thread_safety_analysis)
