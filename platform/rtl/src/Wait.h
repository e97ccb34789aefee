// Inside the run-time library: the wait on a 32-bit word that rtl's events
// and locks sleep on, and the short spin that comes before it.
//
// Two implementations of one contract (Wait.cpp):
//   - the futex system call, on Linux;
//   - std::atomic wait and notify for waits without a deadline, and a small
//     table of mutexes and condition variables for waits with one (the
//     standard gives an atomic wait no timeout): on every other system, and
//     on Linux when the build defines THREADTOOLKIT_PORTABLE_WAIT (the CMake
//     option of that name).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if !defined(THREADTOOLKIT_PORTABLE_WAIT) && !defined(__linux__)
#define THREADTOOLKIT_PORTABLE_WAIT 1
#endif

namespace rtl::detail {

// A point on the steady clock.
using TWaitDeadline = std::chrono::steady_clock::time_point;

// Sleeps while AWord holds AExpected, until woken (or, for the second, until
// ADeadline has passed). Spurious returns happen: the caller looks again.
void WaitOnWord(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected) noexcept;
void WaitOnWordUntil(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected, TWaitDeadline ADeadline) noexcept;

// Wakes one, or every, thread sleeping on AWord; called after AWord changed.
// (Waking more than one is allowed for the first: they look again.)
void WakeOneOnWord(std::atomic<std::uint32_t>& AWord) noexcept;
void WakeAllOnWord(std::atomic<std::uint32_t>& AWord) noexcept;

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
