/*
 * Keeps a per-thread nesting count and calls no system library.
 */
#include "rtl/ComObj.h"

namespace rtl {

namespace {
thread_local int tComDepth = 0;
}

long CoInitialize(void* /*AReserved*/) noexcept {
  ++tComDepth;
  return 0;
}

void CoUninitialize() noexcept {
  // An unmatched call leaves zero.
  if (tComDepth > 0) --tComDepth;
}

int ComInitCount() noexcept {
  return tComDepth;
}

}  // namespace rtl
