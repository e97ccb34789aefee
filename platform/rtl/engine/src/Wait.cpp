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

// One sleeping thread: a node on its own stack, linked into the list of its
// bucket while it sleeps, with a condition variable of its own, so that a
// wake-up reaches the sleepers of its word and no other. (One condition
// variable for a whole bucket, every sleeper woken by every wake-up, cost a
// herd of wake-ups per wake-up under contention: 30 senders, each asleep on
// its own word, took 30 times longer than on the futex.)
struct TSleeper {
  explicit TSleeper(TWaitKey AKey) noexcept : Key(AKey) {}
  const TWaitKey Key;
  std::condition_variable Woken;
  // The fields below are guarded by the bucket's mutex.
  bool Signalled = false;  // unlinked by a waker, which notified Woken
  TSleeper* Prev = nullptr;
  TSleeper* Next = nullptr;
};

// Where the waits sleep: one of a table of buckets, picked by a hash of the
// word's address, each a mutex and the list of its sleepers in the order
// they came. A waker looks at Sleepers first and takes the mutex only when
// some thread sleeps in the bucket, so a wake-up with nobody asleep there
// costs a fence and one load. The waker never looks at the word itself
// (Wait.h). Each bucket has a cache line of its own.
struct alignas(64) TBucket {
  std::mutex Lock;
  TSleeper* Head = nullptr;  // guarded by Lock
  TSleeper* Tail = nullptr;  // guarded by Lock
  // The length of the list; written under Lock, read by wakers without it.
  std::atomic<std::uint32_t> Sleepers{0};

  // Both under Lock.
  void Link(TSleeper& ASleeper) noexcept {
    ASleeper.Prev = Tail;
    (Tail != nullptr ? Tail->Next : Head) = &ASleeper;
    Tail = &ASleeper;
    Sleepers.store(Sleepers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Unlink(TSleeper& ASleeper) noexcept {
    (ASleeper.Prev != nullptr ? ASleeper.Prev->Next : Head) = ASleeper.Next;
    (ASleeper.Next != nullptr ? ASleeper.Next->Prev : Tail) = ASleeper.Prev;
    ASleeper.Prev = ASleeper.Next = nullptr;
    Sleepers.store(Sleepers.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
};

constexpr std::size_t kBucketBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;

// Built on first use and never destroyed: a thread may still sleep here
// while the program's statics are destroyed at exit, and a mutex must not
// be destroyed under a sleeper.
union TBuckets {
  TBucket At[kBuckets];
  TBuckets() : At() {}
  ~TBuckets() {}  // NOLINT(modernize-use-equals-default): = default would be deleted; this leaves At alone
};

TBucket& BucketOf(TWaitKey AKey) noexcept {
  static TBuckets Buckets;
  // A multiplicative hash of every bit of the address: the words that
  // threads wait on sit at one offset in stacks of one size, whose
  // addresses differ only in their high bits.
  const auto Hash = static_cast<std::uint64_t>(AKey) * 0x9E3779B97F4A7C15ull;
  return Buckets.At[Hash >> (64 - kBucketBits)];
}

// The waiter's half. It links itself under the bucket's mutex, then looks
// at the word; the waker changes the word, then looks at Sleepers. Each
// look follows a full fence, so at least one of them sees the other's
// write: either the waiter sees the new word and does not sleep, or the
// waker sees the waiter and takes the mutex, which the waiter gives up only
// by sleeping on its condition variable, so that the notify reaches it.
void Sleep(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected, const TWaitDeadline* ADeadline) noexcept {
  TSleeper Me(KeyOf(AWord));
  TBucket& Bucket = BucketOf(Me.Key);
  std::unique_lock<std::mutex> Hold(Bucket.Lock);
  Bucket.Link(Me);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (AWord.load(std::memory_order_relaxed) == AExpected) {
    if (ADeadline != nullptr)
      Me.Woken.wait_until(Hold, *ADeadline, [&Me] { return Me.Signalled; });
    else
      Me.Woken.wait(Hold, [&Me] { return Me.Signalled; });
  }
  if (!Me.Signalled) Bucket.Unlink(Me);
}

// The waker's half (see Sleep): unlinks and notifies the first sleeper on
// AKey's word, or all of them, and no other. It notifies under the mutex:
// the sleeper cannot return, and destroy its node, before the waker has
// let go of it.
void Wake(TWaitKey AKey, bool AAll) noexcept {
  TBucket& Bucket = BucketOf(AKey);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (Bucket.Sleepers.load(std::memory_order_relaxed) == 0) return;
  const std::lock_guard<std::mutex> Hold(Bucket.Lock);
  for (TSleeper* At = Bucket.Head; At != nullptr;) {
    TSleeper& Sleeper = *At;
    At = Sleeper.Next;
    if (Sleeper.Key != AKey) continue;
    Bucket.Unlink(Sleeper);
    Sleeper.Signalled = true;
    Sleeper.Woken.notify_one();
    if (!AAll) return;
  }
}

}  // namespace

void WaitOnWord(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected) noexcept {
  Sleep(AWord, AExpected, nullptr);
}

void WaitOnWordUntil(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected, TWaitDeadline ADeadline) noexcept {
  Sleep(AWord, AExpected, &ADeadline);
}

void WakeOne(TWaitKey AKey) noexcept {
  Wake(AKey, false);
}

void WakeAll(TWaitKey AKey) noexcept {
  Wake(AKey, true);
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
