#include "rtl/QuickMutex.h"

#include "rtl/Spin.h"
#include "rtl/engine/Wait.h"

namespace rtl {

namespace {
// Between two looks at a held lock a waiter pauses longer and longer, up to
// this many pauses (some 1.5 us on current x86 parts): a holder on another
// CPU keeps the lock's line while it works, and a sender appending request
// after request gets a run of them done before the data thread takes the
// line back, instead of both paying for its transfer every time.
constexpr int kMaxGap = 64;
}  // namespace

void TQuickMutex::LockSlow() noexcept {
  // Spin a little while the holder is likely to leave soon, trying only
  // when it looks free.
  std::uint32_t State = kFree;
  const bool Got = SpinFor(
      [&] {
        State = FState.load(std::memory_order_relaxed);
        return State == kFree &&
               FState.compare_exchange_weak(State, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
      },
      kSpinBudget, kMaxGap);
  if (Got) return;
  // Sleep. Whoever takes the lock from here on marks it kHeldWaiters, so
  // the unlock that frees it wakes a sleeper; a spurious mark only costs one
  // needless wake-up.
  if (State != kHeldWaiters) State = FState.exchange(kHeldWaiters, std::memory_order_acquire);
  while (State != kFree) {
    engine::WaitOnWord(FState, kHeldWaiters);
    State = FState.exchange(kHeldWaiters, std::memory_order_acquire);
  }
}

// AKey is the state word's address as unlock took it, which is what the
// engine's key of the word is (rtl/engine/Wait.h).
void TQuickMutex::WakeOne(std::uintptr_t AKey) noexcept {
  engine::WakeOne(static_cast<engine::TWaitKey>(AKey));
}

}  // namespace rtl
