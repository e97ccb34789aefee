// Events and object monitors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "rtl/CheckPoints.h"
#include "rtl/QuickMutex.h"
#include "rtl/SysUtils.h"
#include "rtl/ThreadAnnotations.h"

namespace rtl {

// A timeout in milliseconds; INFINITE waits without limit.
using TTimeout = std::uint32_t;
inline constexpr TTimeout INFINITE = 0xFFFFFFFFu;

// The size of a cache line on the machines this library runs on: fields that
// different threads write often are placed this far apart.
inline constexpr std::size_t kCacheLine = 64;

enum class TWaitResult : std::uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError };
enum class TInitialState : std::uint8_t { isNonSignaled, isSignaled };

// A manual-reset event: once set it stays set, releasing every wait, until
// it is reset. Optionally named (this library names its events by a fresh
// GUID so that no two share a name; the name is only kept and shown). Any
// thread may call any member at any time; none of them fails. A query, and
// a SetEvent of a set event, cost one atomic load; SetEvent makes a system
// call only when a thread sleeps in WaitFor.
//
// Memory order: a WaitFor that returns wrSignaled happens after the SetEvent
// that set the state it saw.
//
// Lifetime: neither copyable nor movable (waiters hold its address). No
// thread may be in WaitFor, or call it, once the destructor starts. A waiter
// whose WaitFor returned wrSignaled may destroy the event at once, even
// while the SetEvent that released it is still returning.
class TEvent {
 public:
  // Needs no allocation and no system call.
  explicit TEvent(TInitialState AState = TInitialState::isNonSignaled) noexcept;
  explicit TEvent(const TGuidText& AName, TInitialState AState = TInitialState::isNonSignaled) noexcept;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  virtual ~TEvent() { RTL_FORGET_ACCESSES(&FWord, sizeof FWord); }

  // Sets the event: every current and later WaitFor returns wrSignaled until
  // ResetEvent. Setting a set event changes nothing.
  void SetEvent() noexcept {
    RTL_SHAKE();
    if (FWord.load(std::memory_order_acquire) == kSet) return;
    SetSlow();
  }
  // Clears the event; a thread sleeping in WaitFor goes on sleeping.
  void ResetEvent() noexcept {
    RTL_SHAKE();
    std::uint32_t Expected = kSet;
    FWord.compare_exchange_strong(Expected, kClear, std::memory_order_relaxed);
  }
  // Waits until the event is set or ATimeout milliseconds have passed:
  // wrSignaled if it saw the event set, wrTimeout otherwise (never
  // wrAbandoned nor wrError). A zero timeout only looks. Never consumes the
  // signal.
  TWaitResult WaitFor(TTimeout ATimeout = INFINITE) const noexcept {
    RTL_SHAKE();
    if (FWord.load(std::memory_order_acquire) == kSet) {
      RTL_HAPPENS_AFTER(&FWord);
      return TWaitResult::wrSignaled;
    }
    if (ATimeout == 0) return TWaitResult::wrTimeout;
    return WaitSlow(ATimeout);
  }
  // The same, waiting until ADeadline on the steady clock instead: one
  // that has passed only looks, the clock's last point never passes.
  TWaitResult WaitUntil(std::chrono::steady_clock::time_point ADeadline) const noexcept {
    RTL_SHAKE();
    if (FWord.load(std::memory_order_acquire) == kSet) {
      RTL_HAPPENS_AFTER(&FWord);
      return TWaitResult::wrSignaled;
    }
    return WaitSlowUntil(ADeadline != std::chrono::steady_clock::time_point::max(), ADeadline);
  }
  // The name given at creation; empty when unnamed. Valid as long as the
  // event lives.
  [[nodiscard]] std::string_view Name() const noexcept {
    return FNamed ? std::string_view(FName.data(), FName.size()) : std::string_view();
  }

 private:
  // kClear: not set, nobody sleeps; kSet: set; kClearWaiters: not set and a
  // thread may sleep on the word, so SetEvent must wake.
  static constexpr std::uint32_t kClear = 0, kSet = 1, kClearWaiters = 2;
  void SetSlow() noexcept;
  TWaitResult WaitSlow(TTimeout ATimeout) const noexcept;
  TWaitResult WaitSlowUntil(bool ATimed, std::chrono::steady_clock::time_point ALimit) const noexcept;

  // Waiting marks the word (kClearWaiters) without changing the event's
  // state, hence mutable.
  mutable std::atomic<std::uint32_t> FWord;
  TGuidText FName{};
  bool FNamed = false;
};

// A re-entrant lock that an object carries with it. A thread that holds it
// may enter again and must exit as often as it entered. It is also a
// standard Lockable (lock, try_lock, unlock), so std::scoped_lock and
// std::unique_lock take it, re-entrant still. clang's -Wthread-safety does
// not model re-entry: re-enter only across calls it does not follow (a
// callback, say).
//
// Memory order: an Enter (or a TryEnter that returns true) happens after the
// Exit that last freed the monitor.
//
// Lifetime: any thread may enter it; only the holder exits it. Destroying a
// monitor that is held is undefined.
class RTL_CAPABILITY("monitor") TMonitor {
 public:
  // Blocks until the calling thread holds the monitor.
  void Enter() noexcept RTL_ACQUIRE() {
    if (!TryEnter()) {
      FMutex.lock();
      Own();
    }
  }
  // Takes the monitor if it is free or held by the calling thread; returns
  // at once either way.
  [[nodiscard]] bool TryEnter() noexcept RTL_TRY_ACQUIRE(true) {
    // Taking a free monitor comes first: a look at the owner before it
    // would fetch the line shared only to need it exclusive right after.
    if (FMutex.try_lock()) {
      Own();
    } else if (FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      ++FDepth;  // only the holder itself can have stored its own id
    } else {
      return false;
    }
    return true;
  }
  // Gives back one entry. Requires: the calling thread holds the monitor.
  void Exit() noexcept RTL_RELEASE() {
    if (--FDepth != 0) return;
    FOwner.store(std::thread::id(), std::memory_order_relaxed);
    FMutex.unlock();
  }

  // Enter, TryEnter and Exit under their standard names.
  void lock() noexcept RTL_ACQUIRE() { Enter(); }
  [[nodiscard]] bool try_lock() noexcept RTL_TRY_ACQUIRE(true) { return TryEnter(); }
  void unlock() noexcept RTL_RELEASE() { Exit(); }

 private:
  // Requires: FMutex was just taken by the calling thread.
  void Own() noexcept {
    FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    FDepth = 1;
  }

  // Sixteen bytes, in this order (see docs/design.md, "Layout").
  std::atomic<std::thread::id> FOwner{};  // the holder; written by the holder only
  TQuickMutex FMutex;
  std::uint32_t FDepth = 0;  // entries of the holder; guarded by FMutex
};

// A plain, not re-entrant lock for short critical sections, annotated so
// that clang's -Wthread-safety checks every field declared
// RTL_GUARDED_BY(it) (the standard mutexes carry no such annotation). It is
// also a standard Lockable, so std::condition_variable_any can wait on it.
// Hold it for a few field accesses only, never while calling user code.
//
// Memory order: an Enter happens after the Exit that last freed the lock.
//
// Lifetime: any thread may take it; only the holder exits it. Taking it
// again on the thread that holds it deadlocks; destroying it while held is
// undefined.
class RTL_CAPABILITY("mutex") TLock {
 public:
  // Blocks until the calling thread holds the lock.
  void Enter() noexcept RTL_ACQUIRE() { FMutex.lock(); }
  // Takes the lock if it is free; returns whether it did, at once.
  [[nodiscard]] bool TryEnter() noexcept RTL_TRY_ACQUIRE(true) { return FMutex.try_lock(); }
  // Requires: the calling thread holds the lock.
  void Exit() noexcept RTL_RELEASE() { FMutex.unlock(); }

  // Enter, TryEnter and Exit under their standard names.
  void lock() noexcept RTL_ACQUIRE() { Enter(); }
  [[nodiscard]] bool try_lock() noexcept RTL_TRY_ACQUIRE(true) { return TryEnter(); }
  void unlock() noexcept RTL_RELEASE() { Exit(); }

 private:
  TQuickMutex FMutex;  // spins for a moment before it sleeps
};

// Holds a lock for a scope: enters it on construction, exits it on
// destruction. L is one of this library's locks (TMonitor, TLock). Lives on
// the stack of the thread that made it; must not outlive the lock.
template <typename L>
class RTL_SCOPED_CAPABILITY TScopedLock {
 public:
  explicit TScopedLock(L& ALock) noexcept RTL_ACQUIRE(ALock) : FLock(ALock) { FLock.Enter(); }
  ~TScopedLock() RTL_RELEASE() { FLock.Exit(); }
  TScopedLock(const TScopedLock&) = delete;
  TScopedLock& operator=(const TScopedLock&) = delete;

 private:
  L& FLock;
};

using TMonitorLock = TScopedLock<TMonitor>;
using TLockGuard = TScopedLock<TLock>;

}  // namespace rtl
