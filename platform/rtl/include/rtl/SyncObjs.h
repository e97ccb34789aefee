// Events and object monitors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "rtl/QuickMutex.h"
#include "rtl/SysUtils.h"
#include "rtl/ThreadAnnotations.h"

#ifndef RTL_FORGET_ACCESSES
#define RTL_FORGET_ACCESSES(addr, len) ((void)0)
#endif

// The interleaving points of the library's own stress builds, which define
// RTL_SHAKE before any header. Empty in every other build.
#ifndef RTL_SHAKE
#define RTL_SHAKE() ((void)0)
#endif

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
// GUID so that no two share a name; the name is only kept and shown).
//
// Memory order: a WaitFor that returns wrSignaled happens after the SetEvent
// that set the state it saw, so everything the setter wrote before SetEvent
// is visible to the waiter.
//
// Cost: a zero-timeout query and a SetEvent on an event that is already set
// are one atomic load each; SetEvent makes a system call only when some
// thread sleeps in WaitFor; ResetEvent never makes one.
//
// Thread-safe: every method may be called by any thread at any time, except
// that the destructor requires that no thread is inside WaitFor.
//
// Lifetime. The event owns nothing but its word and its name; it is neither
// copyable nor movable (waiters hold its address). Requires: no thread is in
// WaitFor, and none will call it, once the destructor starts; destroying an
// event that is being waited on is undefined. Guarantees: a waiter whose
// WaitFor returned wrSignaled may destroy the event at once, even while the
// SetEvent that released it is still returning (its last touch of the event
// is the store that the waiter saw; a wake-up after it only hands the
// address to the kernel).
class TEvent {
 public:
  // Construction needs no allocation and no system call; it never fails.
  explicit TEvent(TInitialState AState = TInitialState::isNonSignaled);
  explicit TEvent(const TGuidText& AName, TInitialState AState = TInitialState::isNonSignaled);
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  virtual ~TEvent() { RTL_FORGET_ACCESSES(&FWord, sizeof FWord); }

  // Sets the event: every current and later WaitFor returns wrSignaled until
  // ResetEvent. Setting a set event changes nothing. Any thread; never fails.
  void SetEvent() noexcept {
    RTL_SHAKE();
    if (FWord.load(std::memory_order_acquire) == kSet) return;
    SetSlow();
  }
  // Clears the event; waits that already returned are not affected, and a
  // thread that is sleeping in WaitFor goes on sleeping. Any thread; never
  // fails.
  void ResetEvent() noexcept {
    RTL_SHAKE();
    std::uint32_t Expected = kSet;
    FWord.compare_exchange_strong(Expected, kClear, std::memory_order_relaxed);
  }
  // Waits until the event is set or ATimeout milliseconds have passed.
  // Returns wrSignaled if it saw the event set, wrTimeout otherwise. A zero
  // timeout only looks. Never consumes the signal. Any thread, any number at
  // once; never fails (wrAbandoned and wrError are never returned here).
  TWaitResult WaitFor(TTimeout ATimeout = INFINITE) const noexcept {
    RTL_SHAKE();
    if (FWord.load(std::memory_order_acquire) == kSet) {
      RTL_HAPPENS_AFTER(&FWord);
      return TWaitResult::wrSignaled;
    }
    if (ATimeout == 0) return TWaitResult::wrTimeout;
    return WaitSlow(ATimeout);
  }
  // The name given at creation; empty when unnamed. The view is valid as
  // long as the event lives. Any thread.
  [[nodiscard]] std::string_view Name() const noexcept {
    return FNamed ? std::string_view(FName.data(), FName.size()) : std::string_view();
  }

 private:
  // kClear: not set, nobody sleeps; kSet: set; kClearWaiters: not set and a
  // thread may sleep on the word, so SetEvent must wake.
  static constexpr std::uint32_t kClear = 0, kSet = 1, kClearWaiters = 2;
  void SetSlow() noexcept;
  TWaitResult WaitSlow(TTimeout ATimeout) const noexcept;

  // Waiting marks the word (kClearWaiters) without changing the event's
  // state, hence mutable.
  mutable std::atomic<std::uint32_t> FWord;
  TGuidText FName{};
  bool FNamed = false;
};

// A re-entrant lock that an object carries with it. A thread that holds it
// may enter again and must exit as often as it entered.
// Thread-safe. Destroying a monitor that is held is undefined.
//
// clang's -Wthread-safety treats it as a capability but does not model
// re-entry: taking it twice within one function is reported there. Re-enter
// only across calls the analysis does not follow (a callback, say).
//
// It is also a standard Lockable (lock, unlock, try_lock, the same as Enter,
// Exit and TryEnter), so std::scoped_lock, std::unique_lock and std::lock
// take it; taken that way it stays re-entrant.
class RTL_CAPABILITY("monitor") TMonitor {
 public:
  // Blocks without timeout until the calling thread holds the monitor.
  // Any thread, including one that holds it already. Never fails.
  void Enter() RTL_ACQUIRE() {
    if (!TryEnter()) {
      FMutex.lock();
      Own();
    }
  }
  // Takes the monitor if it is free or held by the calling thread; returns
  // at once either way. Any thread.
  [[nodiscard]] bool TryEnter() RTL_TRY_ACQUIRE(true) {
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
  // Gives back one entry. Requires: the calling thread holds the monitor;
  // exiting a monitor one does not hold is undefined.
  void Exit() RTL_RELEASE() {
    if (--FDepth != 0) return;
    FOwner.store(std::thread::id(), std::memory_order_relaxed);
    FMutex.unlock();
  }

  // The Lockable names of Enter, TryEnter and Exit, with their rules: any
  // thread; unlock only by the holder. Never fail.
  void lock() RTL_ACQUIRE() { Enter(); }
  [[nodiscard]] bool try_lock() RTL_TRY_ACQUIRE(true) { return TryEnter(); }
  void unlock() RTL_RELEASE() { Exit(); }

 private:
  // Requires: FMutex was just taken by the calling thread.
  void Own() noexcept {
    FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    FDepth = 1;
  }

  // Sixteen bytes in this order, so that the three share a line with each
  // other and, in a list aligned for it, with the list's own fields.
  std::atomic<std::thread::id> FOwner{};  // the holder; written by the holder only
  TQuickMutex FMutex;
  std::uint32_t FDepth = 0;  // entries of the holder; guarded by FMutex
};

// Holds a monitor for a scope: enters on construction, exits on destruction.
// Lives on the stack of the thread that made it; must not outlive the
// monitor.
class RTL_SCOPED_CAPABILITY TMonitorLock {
 public:
  explicit TMonitorLock(TMonitor& AMonitor) RTL_ACQUIRE(AMonitor) : FMonitor(AMonitor) { FMonitor.Enter(); }
  ~TMonitorLock() RTL_RELEASE() { FMonitor.Exit(); }
  TMonitorLock(const TMonitorLock&) = delete;
  TMonitorLock& operator=(const TMonitorLock&) = delete;

 private:
  TMonitor& FMonitor;
};

// A plain, not re-entrant lock for short critical sections, annotated so
// that clang's -Wthread-safety checks every field declared
// RTL_GUARDED_BY(it). (The standard mutexes carry no such annotation.)
//
// Any thread may take it. Misuse is undefined and is what the analysis
// exists to catch: taking it again on the thread that holds it deadlocks;
// exiting it without holding it, or destroying it while held, corrupts it.
// Hold it only for a few field accesses: never while calling user code that
// could take it again or block.
//
// It is also a standard Lockable (lock, unlock, try_lock), so that
// std::condition_variable_any can wait on it.
class RTL_CAPABILITY("mutex") TLock {
 public:
  // Blocks until the calling thread holds the lock.
  void Enter() RTL_ACQUIRE() { FMutex.lock(); }
  // Takes the lock if it is free; returns whether it did, at once.
  [[nodiscard]] bool TryEnter() RTL_TRY_ACQUIRE(true) { return FMutex.try_lock(); }
  // Requires: the calling thread holds the lock.
  void Exit() RTL_RELEASE() { FMutex.unlock(); }

  void lock() RTL_ACQUIRE() { Enter(); }
  [[nodiscard]] bool try_lock() RTL_TRY_ACQUIRE(true) { return TryEnter(); }
  void unlock() RTL_RELEASE() { Exit(); }

 private:
  TQuickMutex FMutex;  // spins for a moment before it sleeps
};

// Holds a TLock for a scope: enters on construction, exits on destruction.
// Lives on the stack of the thread that made it; must not outlive the lock.
class RTL_SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TLock& ALock) RTL_ACQUIRE(ALock) : FLock(ALock) { FLock.Enter(); }
  ~TLockGuard() RTL_RELEASE() { FLock.Exit(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TLock& FLock;
};

}  // namespace rtl
