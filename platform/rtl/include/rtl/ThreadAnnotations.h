// Lock annotations checked by clang's -Wthread-safety; empty elsewhere.
// They say, at each field, which lock guards it, and at each function, which
// lock it needs, takes or gives back.
//
//   RTL_CAPABILITY(name)      on a lock class: it is a capability
//   RTL_SCOPED_CAPABILITY     on a guard class: it holds a lock for its scope
//   RTL_GUARDED_BY(lock)      on a field: touched only while lock is held
//   RTL_PT_GUARDED_BY(lock)   on a pointer field: what it points to is
//   RTL_REQUIRES(lock...)     on a function: the caller holds the lock(s)
//   RTL_ACQUIRE(lock...) / RTL_RELEASE(lock...) / RTL_TRY_ACQUIRE(ok, lock...)
//                             the function takes / gives back / may take them
//                             (no argument: the object itself, for lock classes)
//   RTL_EXCLUDES(lock...)     the caller must not hold them (the function
//                             takes them itself)
//   RTL_NO_THREAD_SAFETY_ANALYSIS  the function is not checked; say why
//                             beside it
#pragma once

#include "rtl/Version.h"

#if defined(__clang__)
#define RTL_TSA(x) __attribute__((x))
#else
#define RTL_TSA(x)
#endif

#define RTL_CAPABILITY(x) RTL_TSA(capability(x))
#define RTL_SCOPED_CAPABILITY RTL_TSA(scoped_lockable)
#define RTL_GUARDED_BY(x) RTL_TSA(guarded_by(x))
#define RTL_PT_GUARDED_BY(x) RTL_TSA(pt_guarded_by(x))
#define RTL_REQUIRES(...) RTL_TSA(requires_capability(__VA_ARGS__))
#define RTL_ACQUIRE(...) RTL_TSA(acquire_capability(__VA_ARGS__))
#define RTL_RELEASE(...) RTL_TSA(release_capability(__VA_ARGS__))
#define RTL_TRY_ACQUIRE(...) RTL_TSA(try_acquire_capability(__VA_ARGS__))
#define RTL_EXCLUDES(...) RTL_TSA(locks_excluded(__VA_ARGS__))
#define RTL_NO_THREAD_SAFETY_ANALYSIS RTL_TSA(no_thread_safety_analysis)
