#include "Harness.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace bench {

namespace {
TScale& MutableScale() {
  static TScale Value;
  return Value;
}
}  // namespace

const TScale& Scale() {
  return MutableScale();
}

void UseTinyScale() {
  TScale& S = MutableScale();
  S.RoundTripsPerSender = 20;
  S.QueuedPerSender = 1000;
  S.Backlogs = {100, 1000, 10000};
  S.BacklogIterations = 1;
  S.BacklogRequests = 0;
  S.WakeUps = 5;
  S.MemoryRequests = 100;
  S.IdleSpan = std::chrono::milliseconds(20);
  S.IsolatedRequests = 5;
  S.BurstRequests = 10000;
  S.BurstSettle = std::chrono::milliseconds(5);
}

TSenderPool::TSenderPool(int ASenders) {
  for (int I = 1; I < ASenders; ++I) FThreads.emplace_back([this, I] { Serve(I); });
}

TSenderPool::~TSenderPool() {
  FStop = true;
  FRound.fetch_add(1, std::memory_order_release);
  FRound.notify_all();
  for (std::thread& Thread : FThreads) Thread.join();
}

void TSenderPool::Run(const std::function<void(int)>& ABody) {
  FBody = &ABody;
  FBusy.store(static_cast<int>(FThreads.size()), std::memory_order_relaxed);
  FRound.fetch_add(1, std::memory_order_release);
  FRound.notify_all();
  ABody(0);
  for (int Busy; (Busy = FBusy.load(std::memory_order_acquire)) != 0;) FBusy.wait(Busy, std::memory_order_acquire);
}

void TSenderPool::Serve(int ASender) {
  std::uint32_t Seen = 0;
  for (;;) {
    FRound.wait(Seen, std::memory_order_acquire);
    Seen = FRound.load(std::memory_order_acquire);
    if (FStop) return;
    (*FBody)(ASender);
    if (FBusy.fetch_sub(1, std::memory_order_acq_rel) == 1) FBusy.notify_one();
  }
}

pid_t CurrentTid() noexcept {
  return gettid();
}

TThreadUsage ReadThreadUsage(pid_t ATid) {
  const std::string Dir = "/proc/self/task/" + std::to_string(ATid) + "/";
  TThreadUsage Usage;
  // schedstat: nanoseconds on a CPU, nanoseconds waiting for one, slices.
  std::ifstream SchedStat(Dir + "schedstat");
  if (!(SchedStat >> Usage.CpuNs)) throw std::runtime_error("cannot read " + Dir + "schedstat");
  std::ifstream Status(Dir + "status");
  std::string Line;
  while (std::getline(Status, Line)) {
    std::istringstream Fields(Line);
    std::string Key;
    std::uint64_t Value = 0;
    Fields >> Key >> Value;
    if (Key == "voluntary_ctxt_switches:" || Key == "nonvoluntary_ctxt_switches:") Usage.Switches += Value;
  }
  return Usage;
}

std::uint64_t ThreadCpuNs(pid_t ATid) {
  // The kernel's clock id for one thread's CPU time, as glibc's
  // pthread_getcpuclockid makes it: the id inverted, shifted past three
  // bits, then "per thread" (4) and "scheduler's runtime" (2).
  const auto Clock = static_cast<clockid_t>((~static_cast<unsigned>(ATid) << 3) | 6u);
  timespec Now{};
  if (clock_gettime(Clock, &Now) != 0) return ReadThreadUsage(ATid).CpuNs;
  return static_cast<std::uint64_t>(Now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(Now.tv_nsec);
}

}  // namespace bench
