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
//
// Those builds define them before any header. Here, as in every program
// built against the installed library, each is empty and costs nothing.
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
