#pragma once
// GUARDED_BY(mu) marks a field that is read and written only while `mu` is held;
// REQUIRES(mu) a function whose caller holds `mu`. The standard mutexes carry no
// capability annotations, so the marks are not checked by the compiler: they
// state the locking rule where the field and the function are declared.

#define GUARDED_BY(mu)
#define REQUIRES(mu)
