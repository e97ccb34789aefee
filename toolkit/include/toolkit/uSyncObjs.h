// TSuperEvent: the completion signal of a sender waiting on the data thread.
#pragma once

#include "rtl/Version.h"

#include "rtl/SyncObjs.h"

namespace toolkit {

// A manual-reset event, initially not signalled, named by a fresh GUID in
// its braced text form (the same settings as a thread's wake event).
// Creating one makes no system call and, after the thread's first GUID, no
// allocation. Thread-safe like rtl::TEvent, and freed like
// one: by its owner (the waiting sender), once no thread waits on it.
class TSuperEvent : public rtl::TEvent {
 public:
  TSuperEvent() noexcept;
};

}  // namespace toolkit
