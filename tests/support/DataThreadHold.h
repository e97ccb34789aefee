// Holds a data thread inside a request until released, so that requests
// sent meanwhile are known to be pending.
#pragma once

#include <gtest/gtest.h>

#include "TestSync.h"
#include "toolkit/uElegantThread.h"

namespace testsupport {

struct THold {
  TBaton Running, Release;
  // Returns once the held request runs; it returns when Release is set.
  void On(toolkit::TElegantThread& AThread) {
    AThread.Queue(
        [this] {
          Running.Notify();
          ASSERT_TRUE(Release.WaitFor());
        },
        "hold");
    ASSERT_TRUE(Running.WaitFor());
  }
};

}  // namespace testsupport
