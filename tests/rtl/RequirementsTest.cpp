// The "Requires:" that rtl checks in its checking builds (RTL_DCHECK, live
// here: the tests link the test variants): each broken one aborts at once
// with its text instead of going on into undefined behaviour.
#include <gtest/gtest.h>

#include "rtl/Proc.h"
#include "rtl/QuickMutex.h"
#include "rtl/Spin.h"
#include "rtl/SyncObjs.h"
#include "rtl/ThreadAnnotations.h"

namespace {

TEST(RequirementsTest, EachBrokenOneAbortsWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the program has threads of its own by now
  struct TCase {
    const char* Name;
    void (*Break)();
    const char* Says;
  };
  const TCase Cases[] = {
      {"a TQuickMutex unlocked while free",
       [] {
         rtl::TQuickMutex Mutex;
         Mutex.unlock();
       },
       "Requires: TQuickMutex::unlock: the mutex is held"},
      {"a TLock exited while free",
       []() RTL_NO_THREAD_SAFETY_ANALYSIS {  // the misuse under test
         rtl::TLock Lock;
         Lock.unlock();
       },
       "Requires: TQuickMutex::unlock: the mutex is held"},
      {"a TMonitor exited by a thread that never entered it",
       []() RTL_NO_THREAD_SAFETY_ANALYSIS {
         rtl::TMonitor Monitor;
         Monitor.unlock();
       },
       "Requires: TMonitor::Exit: the calling thread holds the monitor"},
      {"a TSpinLock exited while free",
       []() RTL_NO_THREAD_SAFETY_ANALYSIS {
         rtl::TSpinLock Lock;
         Lock.Exit();
       },
       "Requires: TSpinLock::Exit: the lock is held"},
      {"an empty TProcedure called", [] { rtl::TProcedure()(); },
       "Requires: TProcedure::operator\\(\\): Assigned\\(\\)"},
      {"an empty TMethod called", [] { rtl::TMethod<>()(); }, "Requires: TMethod::operator\\(\\): Assigned\\(\\)"},
      {"an empty TClosure invoked", [] { rtl::TClosure().Invoke(); }, "Requires: TClosure::Invoke: Assigned\\(\\)"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_DEATH(Case.Break(), Case.Says);
  }
}

}  // namespace
