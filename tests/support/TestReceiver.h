// A receiver for a thread's text callbacks (status or debug messages), for
// the tests of the toolkit and of the programs built on it.
#pragma once

#include <string>

#include "TestSync.h"
#include "rtl/Proc.h"
#include "toolkit/uSimpleThread.h"

namespace testsupport {

// Logs every text it receives, in order, and notifies Got after each.
struct TReceiver {
  TLog Log;
  TBaton Got;
  void OnMsg(const std::string& AMsg) {
    Log.Add(AMsg);
    Got.Notify();
  }
  toolkit::TOnStatusMsg Callback() { return rtl::MethodOf<&TReceiver::OnMsg>(this); }
};

}  // namespace testsupport
