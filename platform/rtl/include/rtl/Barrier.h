// A barrier split in two for a protocol whose one side runs often and the
// other seldom, as in Dekker's handshake (each side writes its own word,
// then reads the other's, and at least one of them must see the other's
// write): the frequent side puts LightBarrier between its write and its
// read, which costs it nothing at run time, and the seldom side puts
// HeavyBarrier between its own, which makes every other running thread of
// the process pass a full barrier (about half a microsecond here). Paired
// so, they order the two sides as two full fences would.
//
// Where the system has no heavy barrier (HeavyBarrierAvailable() is false:
// systems other than Linux, and builds on the portable wait), both sides
// must order their write and read another way; the usual one is to make
// both the write and the read std::memory_order_seq_cst.
#pragma once

#include "rtl/Version.h"

#include <atomic>

namespace rtl {

// Whether HeavyBarrier works here; the answer never changes. Any thread.
[[nodiscard]] bool HeavyBarrierAvailable() noexcept;

// Returns once every other thread of the process has passed a full memory
// barrier since the call began, and then true; false when it could not
// (!HeavyBarrierAvailable(), or the system refused it this time: the
// membarrier call may fail for want of memory), and then nothing is
// ordered: the caller must not rely on the pairing. Any thread.
[[nodiscard]] bool HeavyBarrier() noexcept;

// The frequent side's half: keeps the compiler from moving memory accesses
// across it, and pairs with HeavyBarrier only. Any thread.
inline void LightBarrier() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace rtl
