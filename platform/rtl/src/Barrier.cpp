#include "rtl/Barrier.h"

#include "rtl/engine/Barrier.h"

namespace rtl {

bool HeavyBarrierAvailable() noexcept {
  return engine::HeavyBarrierAvailable();
}

void HeavyBarrier() noexcept {
  if (engine::HeavyBarrierAvailable()) engine::HeavyBarrier();
}

}  // namespace rtl
