/*
 * Forwards heavy-barrier queries and requests to the engine.
 */
#include "rtl/Barrier.h"

#include "rtl/engine/Barrier.h"

namespace rtl {

bool HeavyBarrierAvailable() noexcept {
  return engine::HeavyBarrierAvailable();
}

bool HeavyBarrier() noexcept {
  // When unavailable, returns false without attempting it.
  return engine::HeavyBarrierAvailable() && engine::HeavyBarrier();
}

}  // namespace rtl
