// What every case of the benchmark shares: the scale of a run, sender threads
// that start together, a spin wait for the benchmark's own timing points, the
// allocation counter and the operating system's accounting of one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace bench {

using TClock = std::chrono::steady_clock;

inline double Seconds(TClock::duration ADuration) {
  return std::chrono::duration<double>(ADuration).count();
}
inline double Nanoseconds(TClock::duration ADuration) {
  return std::chrono::duration<double, std::nano>(ADuration).count();
}

// How much each case sends. The tiny scale (--tiny) shrinks every count so
// that CI runs the whole program in seconds; its figures mean nothing.
struct TScale {
  int RoundTripsPerSender = 2000;
  int QueuedPerSender = 100000;
  std::vector<int> Backlogs{1000, 100000, 1000000};
  int BacklogIterations = 5;      // at least, for every B
  int BacklogRequests = 2000000;  // at least, over the iterations of one B
  int WakeUps = 300;
  std::chrono::microseconds WakeUpGap{1000};  // long enough for any peer to fall asleep
  int MemoryRequests = 10000;
  std::chrono::milliseconds IdleSpan{1000};
};
const TScale& Scale();
void UseTinyScale();

// Runs one body on ASenders threads at once: the caller is sender 0, the
// others are threads kept for the pool's life, so a batch pays no thread
// creation. Run returns when every sender has returned from the body.
// Requires: one caller at a time; the body throws nothing.
class TSenderPool {
 public:
  explicit TSenderPool(int ASenders);
  ~TSenderPool();
  TSenderPool(const TSenderPool&) = delete;
  TSenderPool& operator=(const TSenderPool&) = delete;

  void Run(const std::function<void(int ASender)>& ABody);

 private:
  void Serve(int ASender);

  // Written by Run before it raises FRound; read by the senders after they
  // see it raised.
  const std::function<void(int)>* FBody = nullptr;
  bool FStop = false;
  std::atomic<std::uint32_t> FRound{0};
  std::atomic<int> FBusy{0};
  std::vector<std::thread> FThreads;
};

// Spins until APredicate holds. Only for the benchmark's own timing points,
// where blocking would add the waiter's wake-up to the figure. After a short
// while it yields on every turn, so a thread it waits for that shares its
// CPU gets to run before the next scheduler tick.
template <typename P>
void SpinUntil(P&& APredicate) {
  for (int Spins = 0; !APredicate(); ++Spins) {
#if defined(__x86_64__) || defined(__i386__)
    if (Spins < 1000) {
      __builtin_ia32_pause();
      continue;
    }
#endif
    std::this_thread::yield();
  }
}

// Counts every operator new (and every allocation a peer's own allocator
// reports) made by any thread between Start and Stop.
struct TAllocCount {
  std::uint64_t Count = 0;
  std::uint64_t Bytes = 0;
};
void StartCountingAllocations();
TAllocCount StopCountingAllocations();
void NoteAllocation(std::size_t ABytes) noexcept;

// What the operating system has accounted to one thread of this process:
// CPU time in nanoseconds and the times it was switched out (voluntarily,
// by blocking, or not).
struct TThreadUsage {
  std::uint64_t CpuNs = 0;
  std::uint64_t Switches = 0;
};
pid_t CurrentTid() noexcept;
TThreadUsage ReadThreadUsage(pid_t ATid);

}  // namespace bench
