// Spinning for a moment before blocking: the pause instruction, whether
// spinning can help on this machine, and a bounded spin on a condition.
#pragma once

#include <chrono>

namespace rtl {

// One pause of a spin loop: tells the CPU that the thread waits, which
// frees resources for its sibling and saves power. Never fails.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Whether spinning can help at all: with one CPU for the process the
// partner cannot run while we spin. Looked up once. Any thread.
[[nodiscard]] bool SpinningHelps() noexcept;

// How long a waiter on an event or a lock spins before it sleeps. A
// hand-over between two running threads takes well under this (four
// senders taking turns with one data thread included), and a sleep and
// wake-up costs several times more; a waiter whose partner does not answer
// within it gives the CPU up. (It does not yield before it sleeps: on a
// virtual machine a thread that yielded and then slept was measured to wake
// up several times slower.)
inline constexpr std::chrono::nanoseconds kSpinBudget{4000};

// Spins until APredicate holds or ABudget is spent; returns whether it
// held. Looks at the clock only every sixteen looks. AMaxGap: the most
// pauses between two looks; the gap doubles from one up to it, so that a
// waiter for a line another thread is writing does not take it from the
// writer at every turn. Without a second CPU it looks once. Any thread.
template <typename P>
bool SpinFor(P&& APredicate, std::chrono::nanoseconds ABudget, int AMaxGap = 1) noexcept {
  if (!SpinningHelps()) return APredicate();
  const auto Limit = std::chrono::steady_clock::now() + ABudget;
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

}  // namespace rtl
