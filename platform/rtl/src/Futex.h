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

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// How long a waiter spins before it sleeps. A hand-over between two running
// threads takes well under this (four senders taking turns with one data
// thread included), and a sleep and wake-up costs several times more; a
// waiter whose partner does not answer within it gives the CPU up. (It does
// not yield before it sleeps: on a virtual machine a thread that yielded
// and then slept was measured to wake up several times slower.)
inline constexpr std::chrono::nanoseconds kSpinBudget{4000};

// Whether spinning can help at all: with one CPU for the process the
// partner cannot run while we spin.
bool SpinningHelps() noexcept;

// Spins until APredicate holds or the spin budget is spent; returns whether
// it held. Looks at the clock only every few turns. AMaxGap: the most
// pauses between two looks; the gap doubles from one up to it, so that a
// waiter for a busy lock does not take the line from the holder at every
// turn.
template <typename P>
bool SpinBriefly(P&& APredicate, int AMaxGap = 1) noexcept {
  if (!SpinningHelps()) return APredicate();
  const auto Limit = std::chrono::steady_clock::now() + kSpinBudget;
  int Gap = 1;
  do {
    for (int I = 0; I < 16; ++I) {
      if (APredicate()) return true;
      for (int J = 0; J < Gap; ++J) CpuRelax();
      if (Gap < AMaxGap) Gap *= 2;
    }
  } while (std::chrono::steady_clock::now() < Limit);
  return APredicate();
}

}  // namespace rtl::detail
