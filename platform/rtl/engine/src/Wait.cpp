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

// Where the waits sleep: one of a few mutex and condition variable pairs,
// picked by the word's address, so that words share them. A waker looks at
// Sleepers first and takes the mutex only when some thread waits there, so
// a wake-up with nobody asleep on the bucket costs a fence and one load.
// The waker never looks at the word itself (Wait.h).
struct TBucket {
  std::mutex Lock;
  std::condition_variable Woken;
  std::atomic<std::uint32_t> Sleepers{0};  // threads between registering and leaving
};

constexpr std::size_t kBuckets = 64;

// Built on first use and never destroyed: a thread may still sleep here
// while the program's statics are destroyed at exit, and a condition
// variable must not be destroyed under a sleeper.
union TBuckets {
  TBucket At[kBuckets];
  TBuckets() : At() {}
  ~TBuckets() {}  // NOLINT(modernize-use-equals-default): = default would be deleted; this leaves At alone
};

TBucket& BucketOf(TWaitKey AKey) noexcept {
  static TBuckets Buckets;
  return Buckets.At[(static_cast<std::uintptr_t>(AKey) / sizeof(std::uint32_t)) % kBuckets];
}

// The waiter's half. It registers under the bucket's mutex, then looks at
// the word; the waker changes the word, then looks at Sleepers. Each look
// follows a full fence, so at least one of them sees the other's write:
// either the waiter sees the new word and does not sleep, or the waker
// sees the waiter and takes the mutex, which the waiter gives up only by
// sleeping in the condition variable, so that the notify reaches it.
void Sleep(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected, const TWaitDeadline* ADeadline) noexcept {
  TBucket& Bucket = BucketOf(KeyOf(AWord));
  std::unique_lock<std::mutex> Hold(Bucket.Lock);
  Bucket.Sleepers.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (AWord.load(std::memory_order_relaxed) == AExpected) {
    if (ADeadline != nullptr)
      Bucket.Woken.wait_until(Hold, *ADeadline);
    else
      Bucket.Woken.wait(Hold);
  }
  Bucket.Sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// The waker's half (see Sleep). Every sleeper of the bucket is woken, as
// other words share it: theirs look again and sleep on.
void Wake(TWaitKey AKey) noexcept {
  TBucket& Bucket = BucketOf(AKey);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (Bucket.Sleepers.load(std::memory_order_relaxed) == 0) return;
  { const std::lock_guard<std::mutex> Hold(Bucket.Lock); }
  Bucket.Woken.notify_all();
}

}  // namespace

void WaitOnWord(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected) noexcept {
  Sleep(AWord, AExpected, nullptr);
}

void WaitOnWordUntil(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected, TWaitDeadline ADeadline) noexcept {
  Sleep(AWord, AExpected, &ADeadline);
}

void WakeOne(TWaitKey AKey) noexcept {
  Wake(AKey);
}

void WakeAll(TWaitKey AKey) noexcept {
  Wake(AKey);
}

#else  // the futex system call

namespace {

// A private futex is known to the kernel by its address alone: a wake-up
// neither reads nor writes the word, so a key of a word that is gone is
// harmless (Wait.h).
void Futex(TWaitKey AKey, int AOperation, std::uint32_t AValue, const timespec* ADeadline,
           std::uint32_t ABits) noexcept {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel takes the address as a pointer
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(AKey)), AOperation, AValue, ADeadline,
          nullptr, ABits);
}

}  // namespace

void WaitOnWord(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected) noexcept {
  Futex(KeyOf(AWord), FUTEX_WAIT_BITSET_PRIVATE, AExpected, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WaitOnWordUntil(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected, TWaitDeadline ADeadline) noexcept {
  // An absolute time on CLOCK_MONOTONIC, the clock steady_clock reads here.
  const auto Since = std::chrono::duration_cast<std::chrono::nanoseconds>(ADeadline.time_since_epoch()).count();
  timespec Deadline{};
  Deadline.tv_sec = static_cast<time_t>(Since / 1000000000);
  Deadline.tv_nsec = static_cast<long>(Since % 1000000000);
  Futex(KeyOf(AWord), FUTEX_WAIT_BITSET_PRIVATE, AExpected, &Deadline, FUTEX_BITSET_MATCH_ANY);
}

void WakeOne(TWaitKey AKey) noexcept {
  Futex(AKey, FUTEX_WAKE_PRIVATE, 1, nullptr, 0);
}

void WakeAll(TWaitKey AKey) noexcept {
  Futex(AKey, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
}

#endif

}  // namespace rtl::engine
