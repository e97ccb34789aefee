#include "rtl/engine/Wait.h"

#if defined(THREADTOOLKIT_PORTABLE_WAIT)
#include <condition_variable>
#include <cstddef>
#include <mutex>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#endif

namespace rtl::engine {

#if defined(THREADTOOLKIT_PORTABLE_WAIT)

namespace {

// Where the waits with a deadline sleep: one of a few mutex and condition
// variable pairs, picked by the word's address, so that words share them.
// A waker looks at Timed first and takes the mutex only when some thread
// waits there, so a wake-up with nobody waiting until a deadline costs one
// load.
struct TTimedBucket {
  std::mutex Lock;
  std::condition_variable Woken;
  std::atomic<std::uint32_t> Timed{0};  // threads between registering and leaving
};

constexpr std::size_t kBuckets = 64;

TTimedBucket& BucketOf(const std::atomic<std::uint32_t>& AWord) noexcept {
  static TTimedBucket Buckets[kBuckets];
  return Buckets[(reinterpret_cast<std::uintptr_t>(&AWord) / sizeof AWord) % kBuckets];
}

// The waker's half: after the change of the word, wake whoever waits on the
// word's bucket until a deadline. Of the waiter's look at the word and this
// look at Timed, each after a full fence, at least one sees the other's
// write: either the waiter sees the new word and does not sleep, or this
// sees the waiter, whose mutex it then takes, so that the waiter is asleep
// in the condition variable by the time it is notified.
void WakeTimed(std::atomic<std::uint32_t>& AWord) noexcept {
  TTimedBucket& Bucket = BucketOf(AWord);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (Bucket.Timed.load(std::memory_order_relaxed) == 0) return;
  { const std::lock_guard<std::mutex> Hold(Bucket.Lock); }
  Bucket.Woken.notify_all();
}

}  // namespace

void WaitOnWord(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected) noexcept {
  AWord.wait(AExpected, std::memory_order_relaxed);
}

void WaitOnWordUntil(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected, TWaitDeadline ADeadline) noexcept {
  TTimedBucket& Bucket = BucketOf(AWord);
  std::unique_lock<std::mutex> Hold(Bucket.Lock);
  Bucket.Timed.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (AWord.load(std::memory_order_relaxed) == AExpected) Bucket.Woken.wait_until(Hold, ADeadline);
  Bucket.Timed.fetch_sub(1, std::memory_order_relaxed);
}

void WakeOneOnWord(std::atomic<std::uint32_t>& AWord) noexcept {
  AWord.notify_one();
  WakeTimed(AWord);
}

void WakeAllOnWord(std::atomic<std::uint32_t>& AWord) noexcept {
  AWord.notify_all();
  WakeTimed(AWord);
}

#else  // the futex system call

namespace {

void Futex(std::atomic<std::uint32_t>& AWord, int AOperation, std::uint32_t AValue, const timespec* ADeadline,
           std::uint32_t ABits) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&AWord), AOperation, AValue, ADeadline, nullptr, ABits);
}

}  // namespace

void WaitOnWord(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected) noexcept {
  Futex(AWord, FUTEX_WAIT_BITSET_PRIVATE, AExpected, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WaitOnWordUntil(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected, TWaitDeadline ADeadline) noexcept {
  // An absolute time on CLOCK_MONOTONIC, the clock steady_clock reads here.
  const auto Since = std::chrono::duration_cast<std::chrono::nanoseconds>(ADeadline.time_since_epoch()).count();
  timespec Deadline{};
  Deadline.tv_sec = static_cast<time_t>(Since / 1000000000);
  Deadline.tv_nsec = static_cast<long>(Since % 1000000000);
  Futex(AWord, FUTEX_WAIT_BITSET_PRIVATE, AExpected, &Deadline, FUTEX_BITSET_MATCH_ANY);
}

void WakeOneOnWord(std::atomic<std::uint32_t>& AWord) noexcept {
  Futex(AWord, FUTEX_WAKE_PRIVATE, 1, nullptr, 0);
}

void WakeAllOnWord(std::atomic<std::uint32_t>& AWord) noexcept {
  Futex(AWord, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
}

#endif

}  // namespace rtl::engine
