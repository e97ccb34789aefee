// Happens-before marks for valgrind's thread checkers (Helgrind, DRD);
// empty unless the build defines THREADTOOLKIT_VALGRIND_ANNOTATIONS (the
// CMake option THREADTOOLKIT_VALGRIND, preset "valgrind"), which also reads
// this header ahead of every source file, so that the marks in rtl's public
// headers (empty unless defined before them) are filled in. Not installed.
//
// Those checkers see the ordering that pthread mutexes, condition variables
// and thread creation and join give, but not the one that atomic operations
// and futexes give: a hand-over through rtl::TEvent, or a section under
// rtl::TQuickMutex, would look unordered to them. These marks tell them of
// it:
//
//   RTL_HAPPENS_BEFORE(addr)  everything this thread did so far ...
//   RTL_HAPPENS_AFTER(addr)   ... happens before what this thread does from
//                             here on, if it saw the state published at addr
//   RTL_FORGET_ACCESSES(addr, len)  the range is this thread's from here on:
//                             what other threads did there before is
//                             ordered by the protocol (the last of them was
//                             an atomic the checker cannot follow)
//
// They cost nothing in other builds and change nothing at run time.
#pragma once

#if defined(THREADTOOLKIT_VALGRIND_ANNOTATIONS)
#if defined(RTL_HAPPENS_BEFORE)
#error "In a valgrind build rtl/testing/ValgrindAnnotations.h is read ahead of each source, before rtl's headers."
#endif
#include <valgrind/helgrind.h>
#define RTL_HAPPENS_BEFORE(addr) ANNOTATE_HAPPENS_BEFORE(addr)
#define RTL_HAPPENS_AFTER(addr) ANNOTATE_HAPPENS_AFTER(addr)
#define RTL_FORGET_ACCESSES(addr, len) VALGRIND_HG_CLEAN_MEMORY(addr, len)
#elif !defined(RTL_HAPPENS_BEFORE)
#define RTL_HAPPENS_BEFORE(addr) ((void)0)
#define RTL_HAPPENS_AFTER(addr) ((void)0)
#define RTL_FORGET_ACCESSES(addr, len) ((void)0)
#endif
