// Inside the run-time library: the operating system's wait on a word, and
// the short spin that comes before it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>

#include "rtl/Spin.h"

namespace rtl::detail {

// Sleeps while AWord holds AExpected, until woken or (when ADeadline is set)
// until that absolute monotonic time. Spurious returns happen: the caller
// looks again.
inline void FutexWait(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected,
                      const timespec* ADeadline = nullptr) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&AWord), FUTEX_WAIT_BITSET_PRIVATE, AExpected, ADeadline, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

// Wakes up to ACount threads sleeping on AWord.
inline void FutexWake(std::atomic<std::uint32_t>& AWord, int ACount) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&AWord), FUTEX_WAKE_PRIVATE, ACount, nullptr, nullptr, 0);
}
inline void FutexWakeAll(std::atomic<std::uint32_t>& AWord) noexcept {
  FutexWake(AWord, INT_MAX);
}

// The spin that comes before a wait, with the library's default budget.
template <typename P>
bool SpinBriefly(P&& APredicate, int AMaxGap = 1) noexcept {
  return SpinFor(std::forward<P>(APredicate), kSpinBudget, AMaxGap);
}

}  // namespace rtl::detail
