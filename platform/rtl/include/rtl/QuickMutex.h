// A mutex for short critical sections shared by threads that run at once.
#pragma once

#include "rtl/Version.h"

#include <atomic>
#include <cstdint>

#include "rtl/CheckPoints.h"

namespace rtl {

// A plain (not re-entrant) mutex that spins for a moment before it sleeps.
// A holder of a short critical section on another CPU leaves within the
// spin, so a contended hand-over costs no system call; one that stays longer
// is waited for asleep. Unlocking makes a system call only when a thread
// sleeps on it. A standard Lockable (lock, try_lock, unlock).
//
// Memory order: a lock (or a try_lock that returns true) happens after the
// unlock that last freed the mutex.
//
// Any thread may take it. Requires: it is not taken again by the thread
// holding it (that deadlocks), it is unlocked only by its holder, and it is
// not destroyed while held. Its last user may destroy it once it unlocked
// it, even while the unlock that let that user in is still returning.
class TQuickMutex {
 public:
  TQuickMutex() = default;
  TQuickMutex(const TQuickMutex&) = delete;
  TQuickMutex& operator=(const TQuickMutex&) = delete;

  void lock() noexcept {
    std::uint32_t Expected = kFree;
    if (!FState.compare_exchange_strong(Expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      LockSlow();
    RTL_HAPPENS_AFTER(&FState);
  }
  [[nodiscard]] bool try_lock() noexcept {
    std::uint32_t Expected = kFree;
    const bool Got =
        FState.compare_exchange_strong(Expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    if (Got) RTL_HAPPENS_AFTER(&FState);
    return Got;
  }
  void unlock() noexcept {
    // Taken first: once the exchange frees it, a waiter may take the mutex,
    // give it back and destroy it before the wake-up below.
    const auto Key = reinterpret_cast<std::uintptr_t>(&FState);
    RTL_HAPPENS_BEFORE(&FState);
    const std::uint32_t Was = FState.exchange(kFree, std::memory_order_release);
    RTL_DCHECK(Was != kFree, "TQuickMutex::unlock: the mutex is held (by the calling thread)");
    if (Was == kHeldWaiters) WakeOne(Key);
  }

 private:
  // kHeldWaiters: held, and a thread may sleep on the word.
  static constexpr std::uint32_t kFree = 0, kHeld = 1, kHeldWaiters = 2;
  void LockSlow() noexcept;
  // Wakes a sleeper on the state word at address AKey, which may be gone.
  static void WakeOne(std::uintptr_t AKey) noexcept;

  std::atomic<std::uint32_t> FState{kFree};
};

}  // namespace rtl
