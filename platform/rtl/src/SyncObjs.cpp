#include "rtl/SyncObjs.h"

#include <cerrno>
#include <ctime>

#include "Futex.h"

namespace rtl {

using detail::FutexWait;
using detail::FutexWakeAll;

namespace {

timespec Deadline(TTimeout AMilliseconds) noexcept {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  Now.tv_sec += static_cast<time_t>(AMilliseconds / 1000);
  Now.tv_nsec += static_cast<long>(AMilliseconds % 1000) * 1000000L;
  if (Now.tv_nsec >= 1000000000L) {
    Now.tv_nsec -= 1000000000L;
    ++Now.tv_sec;
  }
  return Now;
}

bool Passed(const timespec& ADeadline) noexcept {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return Now.tv_sec > ADeadline.tv_sec || (Now.tv_sec == ADeadline.tv_sec && Now.tv_nsec >= ADeadline.tv_nsec);
}

}  // namespace

TEvent::TEvent(TInitialState AState) : FWord(AState == TInitialState::isSignaled ? kSet : kClear) {}

TEvent::TEvent(const TGuidText& AName, TInitialState AState) : TEvent(AState) {
  FName = AName;
  FNamed = true;
}

void TEvent::SetSlow() noexcept {
  RTL_SHAKE();
  // Release: what the setter wrote before is visible to whoever sees kSet.
  RTL_HAPPENS_BEFORE(&FWord);
  if (FWord.exchange(kSet, std::memory_order_acq_rel) == kClearWaiters) FutexWakeAll(FWord);
}

TWaitResult TEvent::WaitSlow(TTimeout ATimeout) const noexcept {
  // A setter that is already on its way usually arrives within a short
  // spin, which costs far less than a sleep and a wake-up.
  if (detail::SpinBriefly([this] { return FWord.load(std::memory_order_acquire) == kSet; })) {
    RTL_HAPPENS_AFTER(&FWord);
    return TWaitResult::wrSignaled;
  }
  timespec Limit{};
  const bool Timed = ATimeout != INFINITE;
  if (Timed) Limit = Deadline(ATimeout);
  for (;;) {
    std::uint32_t Word = FWord.load(std::memory_order_acquire);
    if (Word == kSet) {
      RTL_HAPPENS_AFTER(&FWord);
      return TWaitResult::wrSignaled;
    }
    if (Word == kClear &&
        !FWord.compare_exchange_weak(Word, kClearWaiters, std::memory_order_acquire, std::memory_order_acquire)) {
      continue;  // it changed under us: look again
    }
    if (Timed && Passed(Limit)) return TWaitResult::wrTimeout;
    RTL_SHAKE();
    FutexWait(FWord, kClearWaiters, Timed ? &Limit : nullptr);
  }
}

}  // namespace rtl
