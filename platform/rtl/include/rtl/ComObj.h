// Per-thread COM initialisation. There is no COM here: these keep the
// bracket so that code written for it runs unchanged, and count it per
// thread so that the bracket can be observed.
#pragma once

#include "rtl/Version.h"

namespace rtl {

// Each call concerns the calling thread only; any thread may call them.

// Enters the calling thread's (stand-in) apartment. Always succeeds; returns 0.
long CoInitialize(void* AReserved) noexcept;
// Leaves it once. Calls beyond the entries are ignored.
void CoUninitialize() noexcept;
// How many entries the calling thread holds.
int ComInitCount() noexcept;

}  // namespace rtl
