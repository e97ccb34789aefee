// What every case of the benchmark shares: the scale of a run, sender threads
// that start together, a spin wait for the benchmark's own timing points, the
// allocation counter, the bytes the process holds and the operating system's
// accounting of one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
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
  int IsolatedRequests = 200;
  std::chrono::microseconds IsolatedGap{1000};  // one request a millisecond
  int BurstRequests = 1000000;
  std::chrono::milliseconds BurstSettle{100};  // after the drain, before the bytes are read again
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

// A pause for a spinning loop: tells the CPU that the loop waits.
inline void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until APredicate holds. Only for the benchmark's own timing points,
// where blocking would add the waiter's wake-up to the figure. After a short
// while it yields on every turn, so a thread it waits for that shares its
// CPU gets to run before the next scheduler tick.
template <typename P>
void SpinUntil(P&& APredicate) {
  for (int Spins = 0; !APredicate(); ++Spins) {
    if (Spins < 1000) {
      Pause();
      continue;
    }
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

// The change of the bytes held in blocks of operator new (and of a peer's own
// allocator that reports them) since StartTrackingLiveBytes: what was
// allocated minus what was freed meanwhile, by any thread, each block by its
// usable size, whenever it was allocated. Negative when more was freed.
// Tracking costs an atomic add per allocation and free, so it is on only
// for the case that reads it.
void StartTrackingLiveBytes();
std::int64_t LiveBytesSinceStart();
void StopTrackingLiveBytes();

// For a peer's own allocator: ABlock was just allocated (ABytes asked for),
// or is about to be freed.
void NoteAllocation(void* ABlock, std::size_t ABytes) noexcept;
void NoteFree(void* ABlock) noexcept;

// The process's resident set (/proc/self/statm), in bytes.
std::uint64_t ResidentBytes();

// What a burst of requests left behind (see Burst in Cases.h): the change
// of the bytes held and of the resident set, from just before it to the
// full backlog and to after its drain, and how long it took.
struct TBurstFigures {
  std::int64_t HeldBytes = 0;
  std::int64_t PeakBytes = 0;
  std::int64_t RssBytes = 0;
  std::int64_t RssPeakBytes = 0;
  double TookNs = 0;
};
// Runs this program again, as a child that measures one burst of
// ARequests for the implementation named AName and prints its figures
// (--burst-child, see main.cpp), and returns them.
// Throws: std::runtime_error when the child cannot start or fails.
TBurstFigures RunBurstInChild(const std::string& AName, int ARequests, std::chrono::milliseconds ASettle);
// The child's side: the argument it takes ("NAME,REQUESTS,SETTLE_MS"), and
// how it prints its figures.
struct TBurstChild {
  std::string Name;
  int Requests = 0;
  std::chrono::milliseconds Settle{0};
};
bool ParseBurstChild(const char* AArg, TBurstChild& AChild);
void PrintBurstFigures(const TBurstFigures& AFigures);

// What the operating system has accounted to one thread of this process:
// CPU time in nanoseconds and the times it was switched out (voluntarily,
// by blocking, or not).
struct TThreadUsage {
  std::uint64_t CpuNs = 0;
  std::uint64_t Switches = 0;
};
pid_t CurrentTid() noexcept;
TThreadUsage ReadThreadUsage(pid_t ATid);
// The CPU time of one thread of this process so far, in nanoseconds, exact
// to the moment of the call (the thread's CPU clock, which a running
// thread's schedstat lags behind by up to a scheduler tick).
std::uint64_t ThreadCpuNs(pid_t ATid);

}  // namespace bench
