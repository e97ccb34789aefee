// Small helpers that order test threads by handshakes, never by sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "rtl/SyncObjs.h"

namespace testsupport {

// Long enough for any handshake under the sanitizers; only reached when the
// code under test has hung, and then it fails the test instead of hanging it.
inline constexpr rtl::TTimeout kHandshakeMs = 10000;

// A one-shot signal: Notify once, WaitFor from anywhere.
class TBaton {
 public:
  void Notify() { FEvent.SetEvent(); }
  [[nodiscard]] bool WaitFor(rtl::TTimeout ATimeout = kHandshakeMs) {
    return FEvent.WaitFor(ATimeout) == rtl::TWaitResult::wrSignaled;
  }
  [[nodiscard]] bool Notified() const { return FEvent.WaitFor(0) == rtl::TWaitResult::wrSignaled; }

 private:
  rtl::TEvent FEvent;
};

// A thread that joins when it is destroyed, as std::jthread does (which
// libc++ before 18 lacks); empty until a thread is moved in.
class TJoiningThread {
 public:
  TJoiningThread() noexcept = default;
  // The constraint keeps TJoiningThread itself out (the forwarding-reference
  // check does not read requires-clauses).
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TJoiningThread>)
      // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
      explicit TJoiningThread(F&& ABody)
      : FThread(std::forward<F>(ABody)) {}
  TJoiningThread(TJoiningThread&&) noexcept = default;
  TJoiningThread& operator=(TJoiningThread&& AOther) noexcept {
    if (FThread.joinable()) FThread.join();
    FThread = std::move(AOther.FThread);
    return *this;
  }
  ~TJoiningThread() {
    if (FThread.joinable()) FThread.join();
  }
  [[nodiscard]] bool joinable() const noexcept { return FThread.joinable(); }
  void join() { FThread.join(); }

 private:
  std::thread FThread;
};

// Yields until APredicate holds or ATimeout has passed; returns whether it
// held. For states no event reports (a flag another thread sets).
inline bool YieldUntil(const std::function<bool()>& APredicate, rtl::TTimeout ATimeout = kHandshakeMs) {
  const auto Limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() > Limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// A second entry into a re-entrant lock that the calling thread holds, and
// the exit that gives it back. clang's lock analysis does not model
// re-entry; it does not follow these calls, so the outer Enter and Exit are
// still checked.
template <typename L>
void EnterAgain(L& ALock) RTL_NO_THREAD_SAFETY_ANALYSIS {
  ALock.lock();
}
template <typename L>
void ExitAgain(L& ALock) RTL_NO_THREAD_SAFETY_ANALYSIS {
  ALock.unlock();
}

// Whether another thread can take ALock (a standard Lockable) now; it
// gives it back at once.
template <typename L>
bool FreeForOthers(L& ALock) {
  bool Got = false;
  std::thread Other([&] {
    if (ALock.try_lock()) {
      Got = true;
      ALock.unlock();
    }
  });
  Other.join();
  return Got;
}

// A log that several threads append to.
class TLog {
 public:
  void Add(std::string AEntry) {
    std::lock_guard Lock(FLock);
    FEntries.push_back(std::move(AEntry));
  }
  [[nodiscard]] std::vector<std::string> Entries() const {
    std::lock_guard Lock(FLock);
    return FEntries;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FEntries;
};

// Milliseconds since AStart on the steady clock.
inline std::int64_t ElapsedMs(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - AStart).count();
}

}  // namespace testsupport
