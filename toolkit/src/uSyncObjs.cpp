#include "toolkit/uSyncObjs.h"

#include "rtl/SysUtils.h"

namespace toolkit {

TSuperEvent::TSuperEvent() : rtl::TEvent(rtl::NewGuidText(), rtl::TInitialState::isNonSignaled) {}

}  // namespace toolkit
