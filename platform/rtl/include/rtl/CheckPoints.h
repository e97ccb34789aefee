// The points where the library's own checking builds look in:
//
//   RTL_HAPPENS_BEFORE(addr), RTL_HAPPENS_AFTER(addr),
//   RTL_FORGET_ACCESSES(addr, len)   hand-overs that valgrind's thread
//                                    checkers cannot see for themselves
//   RTL_SHAKE()                      where the stress builds vary the
//                                    interleaving of threads
//   RTL_LIST_ADD_POINT()             where a list's Add can be made to fail
//   RTL_THREAD_START_POINT()         where a thread's Start can be made to
//                                    fail
//   RTL_CHUNK_GROW_POINT()           where a sender of the data thread,
//                                    having found its list full, is about
//                                    to allocate a chunk: a test holds it
//                                    there
//   RTL_TEST_POINT(P)                a named moment of a protocol (the
//                                    test builds' rtl::TTestPoint P) where
//                                    a test acts once
//
// Those builds define them before any header. Here, as in every program
// built against the installed library, each is empty and costs nothing.
//
// And one that those builds switch on by defining THREADTOOLKIT_DCHECK:
//
//   RTL_DCHECK(cond, what)           a "Requires:" that is cheap to check:
//                                    where THREADTOOLKIT_DCHECK is defined, a
//                                    false cond aborts the program with
//                                    "fatal: FILE:LINE: Requires: what";
//                                    elsewhere cond is not evaluated. A
//                                    program that wants the checks defines
//                                    THREADTOOLKIT_DCHECK for every source,
//                                    the libraries' included (their inline
//                                    functions must agree).
#pragma once

#include "rtl/Version.h"

#ifndef RTL_HAPPENS_BEFORE
#define RTL_HAPPENS_BEFORE(addr) ((void)0)
#endif
#ifndef RTL_HAPPENS_AFTER
#define RTL_HAPPENS_AFTER(addr) ((void)0)
#endif
#ifndef RTL_FORGET_ACCESSES
#define RTL_FORGET_ACCESSES(addr, len) ((void)0)
#endif
#ifndef RTL_SHAKE
#define RTL_SHAKE() ((void)0)
#endif
#ifndef RTL_LIST_ADD_POINT
#define RTL_LIST_ADD_POINT() ((void)0)
#endif
#ifndef RTL_THREAD_START_POINT
#define RTL_THREAD_START_POINT() ((void)0)
#endif
#ifndef RTL_CHUNK_GROW_POINT
#define RTL_CHUNK_GROW_POINT() ((void)0)
#endif
#ifndef RTL_TEST_POINT
#define RTL_TEST_POINT(P) ((void)0)
#endif

namespace rtl::detail {
// Writes the failed requirement to standard error and aborts (RTL_DCHECK).
[[noreturn]] void FailedRequirement(const char* AFile, int ALine, const char* AWhat) noexcept;
}  // namespace rtl::detail

#if defined(THREADTOOLKIT_DCHECK)
#define RTL_DCHECK(cond, what) ((cond) ? (void)0 : ::rtl::detail::FailedRequirement(__FILE__, __LINE__, what))
#else
#define RTL_DCHECK(cond, what) ((void)sizeof((cond) ? 1 : 0))
#endif
