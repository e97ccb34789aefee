// Spinning for a moment before blocking: the pause instruction, whether
// spinning can help on this machine, and a bounded spin on a condition.
#pragma once

#include "rtl/Version.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "rtl/CheckPoints.h"
#include "rtl/ThreadAnnotations.h"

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

// A lock for critical sections of a few instructions that many threads
// take in turn: taking a free one is one atomic exchange, giving it back one
// plain store, so that the holder never stalls on the line another thread
// is looking at. A waiter spins, looking less and less often, and yields
// the CPU between spins once the holder has kept it for longer than
// kSpinBudget (it has been preempted): it never sleeps, so hold it only
// where nothing blocks or runs for long.
//
// Memory order: an Enter happens after the Exit that last freed the lock.
//
// Any thread. Requires: it is not taken again by its holder (that spins for
// ever), it is given back only by its holder, and it is not destroyed while
// held.
class RTL_CAPABILITY("mutex") TSpinLock {
 public:
  void Enter() noexcept RTL_ACQUIRE() {
    if (FHeld.exchange(1, std::memory_order_acquire) != 0) EnterSlow();
    RTL_HAPPENS_AFTER(&FHeld);
  }
  void Exit() noexcept RTL_RELEASE() {
    RTL_DCHECK(FHeld.load(std::memory_order_relaxed) != 0, "TSpinLock::Exit: the lock is held");
    RTL_HAPPENS_BEFORE(&FHeld);
    FHeld.store(0, std::memory_order_release);
  }

 private:
  void EnterSlow() noexcept {
    const auto Take = [this] {
      return FHeld.load(std::memory_order_relaxed) == 0 && FHeld.exchange(1, std::memory_order_acquire) == 0;
    };
    while (!SpinFor(Take, kSpinBudget, kMaxGap)) std::this_thread::yield();
  }
  // Up to some 3.5 us between two looks: waiters that look seldom leave a
  // holder that takes the lock again and again (a sender appending request
  // after request) a run of turns on its own line, instead of every turn
  // moving the line to another CPU. With four senders appending to one
  // list this halved the time per append here; it makes the lock unfair
  // for as long.
  static constexpr int kMaxGap = 128;
  std::atomic<std::uint32_t> FHeld{0};
};

}  // namespace rtl
