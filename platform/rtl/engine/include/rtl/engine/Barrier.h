// The engine's heavy barrier: makes every other running thread of the
// process pass a full memory barrier, so that a protocol's frequent side
// needs only a compiler barrier where a fence would otherwise stand
// (rtl/Barrier.h says how the two pair).
//
// On Linux it is the membarrier system call (private expedited, registered
// at the first look); elsewhere, and in builds on the portable wait (so
// that their tests run the other path), there is none.
//
// Part of rtl's engine: compiled into the library, never installed.
#pragma once

namespace rtl::engine {

// Whether HeavyBarrier works here; the answer never changes. Any thread.
[[nodiscard]] bool HeavyBarrierAvailable() noexcept;
// Returns once every other thread of the process has passed a full memory
// barrier since the call began, and then true; false when the system
// refused it (the call may fail for want of memory; it is tried twice).
// Requires: HeavyBarrierAvailable(). Any thread.
[[nodiscard]] bool HeavyBarrier() noexcept;

}  // namespace rtl::engine
