#include "rtl/SyncObjs.h"

#include <chrono>

#include "rtl/Spin.h"
#include "rtl/engine/Wait.h"

namespace rtl {

TEvent::TEvent(TInitialState AState) noexcept : FWord(AState == TInitialState::isSignaled ? kSet : kClear) {}

TEvent::TEvent(const TGuidText& AName, TInitialState AState) noexcept : TEvent(AState) {
  FName = AName;
  FNamed = true;
}

// A waiter that saw kSet may destroy the event at once (SyncObjs.h): the
// exchange below is this call's last access to the event's memory. The
// wake-up after it names the word by its key alone, which wakes nobody, or
// a later object's sleepers spuriously (rtl/engine/Wait.h).
void TEvent::SetSlow() noexcept {
  RTL_SHAKE();
  // Taken first: once the exchange is done the event may be gone.
  const engine::TWaitKey Key = engine::KeyOf(FWord);
  // Release: what the setter wrote before is visible to whoever sees kSet.
  RTL_HAPPENS_BEFORE(&FWord);
  if (FWord.exchange(kSet, std::memory_order_acq_rel) == kClearWaiters) engine::WakeAll(Key);
}

TWaitResult TEvent::WaitSlow(TTimeout ATimeout) const noexcept {
  const bool Timed = ATimeout != INFINITE;
  return WaitSlowUntil(
      Timed, Timed ? std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout) : engine::TWaitDeadline());
}

TWaitResult TEvent::WaitSlowUntil(bool ATimed, engine::TWaitDeadline ALimit) const noexcept {
  // A setter that is already on its way usually arrives within a short
  // spin, which costs far less than a sleep and a wake-up; a deadline that
  // has passed already only looks.
  const auto Set = [this] { return FWord.load(std::memory_order_acquire) == kSet; };
  if (ATimed && std::chrono::steady_clock::now() >= ALimit ? Set() : SpinFor(Set, kSpinBudget)) {
    RTL_HAPPENS_AFTER(&FWord);
    return TWaitResult::wrSignaled;
  }
  for (;;) {
    std::uint32_t Word = FWord.load(std::memory_order_acquire);
    if (Word == kSet) {
      RTL_HAPPENS_AFTER(&FWord);
      return TWaitResult::wrSignaled;
    }
    // Past the deadline, leave before marking the word, so that a later set
    // makes no wake-up for nobody.
    if (ATimed && std::chrono::steady_clock::now() >= ALimit) return TWaitResult::wrTimeout;
    if (Word == kClear &&
        !FWord.compare_exchange_weak(Word, kClearWaiters, std::memory_order_acquire, std::memory_order_acquire)) {
      continue;  // it changed under us: look again
    }
    RTL_SHAKE();
    if (ATimed)
      engine::WaitOnWordUntil(FWord, kClearWaiters, ALimit);
    else
      engine::WaitOnWord(FWord, kClearWaiters);
  }
}

}  // namespace rtl
