/*
 * Builds an event that starts non-signaled, from fresh GUID text.
 */
#include "toolkit/uSyncObjs.h"

#include "rtl/SysUtils.h"

namespace toolkit {

// Being noexcept, a throw while generating the text terminates the program.
TSuperEvent::TSuperEvent() noexcept : rtl::TEvent(rtl::NewGuidText(), rtl::TInitialState::isNonSignaled) {}

}  // namespace toolkit
