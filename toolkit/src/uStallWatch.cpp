#include "toolkit/uStallWatch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#if defined(__linux__)
#include <pthread.h>
#endif

#include "rtl/Barrier.h"
#include "rtl/ScopeExit.h"
#include "rtl/Spin.h"
#include "rtl/SysUtils.h"

namespace toolkit {

namespace {

// The watch whose watcher runs on this thread, or null.
thread_local const detail::TStallWatch* tWatcherOf = nullptr;

// A duration in milliseconds with one decimal: "12.3 ms".
std::string Milliseconds(std::chrono::steady_clock::duration ADuration) {
  const auto Tenths = std::chrono::duration_cast<std::chrono::microseconds>(ADuration).count() / 100;
  return std::to_string(Tenths / 10) + "." + std::to_string(Tenths % 10) + " ms";
}

}  // namespace

std::string TStallReport::Text() const {
  std::string Line = "stall: ";
  if (Running)
    Line.append("running \"")
        .append(RunningText)
        .append(RunningTextCut ? "...\"" : "\"")
        .append(" for ")
        .append(Milliseconds(RunningFor));
  else if (RunningUnknown)
    Line.append("running a request it could not name");
  else
    Line.append("no request running");
  Line.append("; ").append(std::to_string(Pending)).append(" pending");
  if (!Waiting.empty()) {
    Line.append("; waiting:");
    const char* Separator = " ";
    for (const TWaitingSender& Sender : Waiting) {
      Line.append(Separator).append("\"").append(Sender.DebugInfo).append("\" ").append(Milliseconds(Sender.Waited));
      Separator = ", ";
    }
  }
  return Line;
}

// --- TSyncRecList's side ---------------------------------------------------

bool TSyncRecList::ReadRunning(TRunningText& ARunning, std::uint64_t& ATaken, std::uint64_t& APending) noexcept {
  // Counted inside as a withdrawing sender is, then a look at the close:
  // both sequentially consistent, against Close's mark and its read of the
  // count, so either a Close waits for this call (and EndRunning sees it,
  // see there) or this call sees the list closed and reads nothing.
  EnterInside();
  APending = PendingCount();
  if (Closed()) {
    LeaveInside();
    return false;  // the loop has ended: nothing runs
  }
  const rtl::TScopeExit Leave([this]() noexcept { LeaveInside(); });
  // Between the count above and the read of FRunning, as in Withdraw.
  const bool Ordered = !FAsymmetric || rtl::HeavyBarrier();
  const rtl::TScopedLock<rtl::TSpinLock> Lock(FWithdrawLock);
  if (!Ordered) {
    ARunning.Unknown = true;
  } else if (const TSyncRec* const Running = FRunning.load(std::memory_order_seq_cst); Running != nullptr) {
    // Its text lives until the reader has left EndRunning, which waits for
    // this lock.
    const std::string_view Text = Running->FOps->DebugInfo(*Running);
    ARunning.Running = true;
    ARunning.Cut = Text.size() > TRunningText::kCapacity;
    ARunning.Length = ARunning.Cut ? TRunningText::kCapacity : Text.size();
    if (ARunning.Length != 0) std::memcpy(ARunning.Text, Text.data(), ARunning.Length);
  }
  // After the acquiring read of FRunning: at least the count of the take of
  // the request read, and no later one, since that request is not
  // completed (so no further take) before this lock is given back.
  ATaken = FTaken.load(std::memory_order_relaxed);
  return true;
}

namespace detail {

// --- The sending threads' slots -----------------------------------------------

// What a sending thread says of its wait: which watch lists it, its text
// and since when. Its thread writes it at its wait's beginning and end; a
// watcher reads it for its reports; Watch, Text and Since are guarded by
// Lock. Prev and Next link it in the registry, under the registry's lock.
struct TSenderSlot {
  rtl::TSpinLock Lock;
  const TStallWatch* Watch RTL_GUARDED_BY(Lock) = nullptr;
  std::string_view Text RTL_GUARDED_BY(Lock);
  TStallWatch::TClock::time_point Since RTL_GUARDED_BY(Lock);
  TSenderSlot* Prev = nullptr;
  TSenderSlot* Next = nullptr;
};

namespace {

// Every sending thread's slot that has listed a wait once: added at the
// thread's first watched wait, removed as the thread ends. Never
// destroyed: a thread may end after the program's statics went.
class TSenderRegistry {
 public:
  static TSenderRegistry& Get() noexcept {
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): a few bytes, once; none left means the end anyway
    static TSenderRegistry* const Instance = new TSenderRegistry;
    return *Instance;
  }
  void Add(TSenderSlot& ASlot) noexcept RTL_EXCLUDES(FLock) {
    const rtl::TLockGuard Lock(FLock);
    ASlot.Next = FFirst;
    if (FFirst != nullptr) FFirst->Prev = &ASlot;
    FFirst = &ASlot;
  }
  void Remove(TSenderSlot& ASlot) noexcept RTL_EXCLUDES(FLock) {
    const rtl::TLockGuard Lock(FLock);
    if (ASlot.Prev != nullptr)
      ASlot.Prev->Next = ASlot.Next;
    else
      FFirst = ASlot.Next;
    if (ASlot.Next != nullptr) ASlot.Next->Prev = ASlot.Prev;
  }
  // Calls AVisit(Text, Since) for each sender listed by AWatch, under the
  // locks: AVisit must not wait.
  template <typename F>
  void ForEachListed(const TStallWatch* AWatch, F&& AVisit) RTL_EXCLUDES(FLock) {
    const rtl::TLockGuard Lock(FLock);
    for (TSenderSlot* Slot = FFirst; Slot != nullptr; Slot = Slot->Next) {
      const rtl::TScopedLock<rtl::TSpinLock> SlotLock(Slot->Lock);
      if (Slot->Watch == AWatch) AVisit(Slot->Text, Slot->Since);
    }
  }

 private:
  TSenderRegistry() = default;
  rtl::TLock FLock;
  TSenderSlot* FFirst RTL_GUARDED_BY(FLock) = nullptr;
};

// The calling thread's slot, in the registry from its first use until the
// thread ends.
TSenderSlot& OwnSlot() noexcept {
  struct TOwn {
    TSenderSlot Slot;
    TOwn() noexcept { TSenderRegistry::Get().Add(Slot); }
    ~TOwn() { TSenderRegistry::Get().Remove(Slot); }
    TOwn(const TOwn&) = delete;
    TOwn& operator=(const TOwn&) = delete;
  };
  static thread_local TOwn Own;
  return Own.Slot;
}

}  // namespace

TStallWatch::TWaitEntry::TWaitEntry(const TStallWatch& AWatch, std::string_view ADebugInfo) noexcept {
  if (!AWatch.Watching()) return;
  TSenderSlot& Slot = OwnSlot();
  const TClock::time_point Now = TClock::now();
  const rtl::TScopedLock<rtl::TSpinLock> Lock(Slot.Lock);
  if (Slot.Watch != nullptr) return;  // a wait inside a wait: the outer one stays listed
  Slot.Watch = &AWatch;
  Slot.Text = ADebugInfo;
  Slot.Since = Now;
  FSlot = &Slot;
}

TStallWatch::TWaitEntry::~TWaitEntry() {
  if (FSlot == nullptr) return;
  const rtl::TScopedLock<rtl::TSpinLock> Lock(FSlot->Lock);
  FSlot->Watch = nullptr;
  FSlot->Text = {};
}

TStallWatch::TClock::duration TStallWatch::LongestWait(TClock::time_point ANow) const noexcept {
  TClock::duration Longest = TClock::duration::zero();
  TSenderRegistry::Get().ForEachListed(
      this, [&](std::string_view, TClock::time_point ASince) noexcept { Longest = std::max(Longest, ANow - ASince); });
  return Longest;
}

// --- Setting and stopping --------------------------------------------------

TStallWatch::~TStallWatch() {
  Shutdown();
}

void TStallWatch::Set(TClock::duration AThreshold, TStallCallback ACallback) {
  if (tWatcherOf == this)
    throw rtl::Exception(
        "SetStallReport: called from this data thread's stall report callback, which it would wait for");
  if (ACallback && AThreshold < kMinThreshold)
    throw rtl::Exception("SetStallReport: the threshold must be at least 1 ms (it was " + Milliseconds(AThreshold) +
                         ")");
  const std::lock_guard Guard(FSetLock);
  if (FEnded) {
    if (!ACallback) return;  // nothing runs, nothing to clear
    throw rtl::Exception("SetStallReport: the data thread is being freed");
  }
  StopWatcher();
  if (!ACallback) return;
  // Before the start: a sender that begins its wait after this call
  // returned registers.
  FWatching.store(true, std::memory_order_relaxed);
  try {
    FThread =
        std::thread([this, AThreshold, Callback = std::move(ACallback)]() noexcept { Run(AThreshold, Callback); });
  } catch (...) {
    FWatching.store(false, std::memory_order_relaxed);
    throw;
  }
}

void TStallWatch::Shutdown() noexcept {
  if (tWatcherOf == this) {
    std::fputs(
        "threadtoolkit: a data thread was freed from its own stall report callback, which the freeing waits for\n",
        stderr);
    std::abort();
  }
  const std::lock_guard Guard(FSetLock);
  FEnded = true;
  StopWatcher();
}

void TStallWatch::StopWatcher() noexcept {
  FWatching.store(false, std::memory_order_relaxed);
  if (!FThread.joinable()) return;
  {
    const rtl::TLockGuard Lock(FStopLock);
    FStop = true;
  }
  FStopWake.notify_all();
  FThread.join();  // a callback that runs ends first
  const rtl::TLockGuard Lock(FStopLock);
  FStop = false;
}

// --- The watcher -------------------------------------------------------------

struct TStallWatch::TSamples {
  bool Tracking = false;     // a request was seen running, taken as Seen
  std::uint64_t Seen = 0;    // the count taken when it was first seen
  TClock::time_point Since;  // the sample that first saw it
};

void TStallWatch::Run(TClock::duration AThreshold, const TStallCallback& ACallback) noexcept {
  tWatcherOf = this;
#if defined(__linux__)
  (void)pthread_setname_np(pthread_self(), "stall watch");
#endif
  const TClock::duration Period = AThreshold / 2;
  TSamples Samples;
  bool Reported = false;
  TClock::time_point LastReport;
  TClock::time_point Next = TClock::now();  // the first sample at once: a request running counts from the set
  for (;;) {
    {
      const rtl::TLockGuard Lock(FStopLock);
      while (!FStop && TClock::now() < Next) FStopWake.wait_until(FStopLock, Next);
      if (FStop) return;
    }
    const TClock::time_point Now = TClock::now();
    Next = Now + Period;
    const std::uint64_t Taken = FList.TakenCount();
    if (!FList.RunningNow()) {
      Samples.Tracking = false;
    } else if (!Samples.Tracking || Taken != Samples.Seen) {
      Samples = {true, Taken, Now};
    }
    const bool RunStalled = Samples.Tracking && Now - Samples.Since >= AThreshold;
    if (!RunStalled && LongestWait(Now) < AThreshold) continue;
    if (Reported && Now - LastReport < AThreshold) continue;  // at most one a threshold
    try {
      TStallReport Report;
      Report.Threshold = AThreshold;
      if (!Fill(Report, Now, Samples, RunStalled)) continue;
      Reported = true;
      LastReport = Now;
      Deliver(ACallback, Report);
    } catch (const std::exception& E) {  // std::bad_alloc, making the report
      ReportError(std::string("DebugInfo:stall report\r\nErrMsg:the stall report could not be made: ") + E.what());
    }
  }
}

bool TStallWatch::Fill(TStallReport& AReport, TClock::time_point ANow, const TSamples& ASamples, bool ARunStalled) {
  AReport.At = ANow;
  TSyncRecList::TRunningText Running;
  std::uint64_t Taken = 0;
  std::uint64_t Pending = 0;
  const bool Open = FList.ReadRunning(Running, Taken, Pending);
  AReport.Pending = Pending > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(Pending);
  // The request read is the one sampled when it was taken as the count the
  // samples tracked; otherwise that one ended, and this one has just begun.
  const bool Sampled = ASamples.Tracking && Taken == ASamples.Seen;
  bool RunStalled = false;
  if (Open && Running.Unknown) {
    AReport.RunningUnknown = true;
    AReport.RunningFor = ASamples.Tracking ? ANow - ASamples.Since : TClock::duration::zero();
    RunStalled = ARunStalled;
  } else if (Open && Running.Running) {
    AReport.Running = true;
    AReport.RunningText.assign(Running.View());
    AReport.RunningTextCut = Running.Cut;
    AReport.RunningFor = Sampled ? ANow - ASamples.Since : TClock::duration::zero();
    RunStalled = ARunStalled && Sampled;
  }
  // Room first, so that no allocation but the texts' is made under the
  // slots' locks; a sender beyond it is not listed.
  AReport.Waiting.reserve(64);
  TSenderRegistry::Get().ForEachListed(this, [&](std::string_view AText, TClock::time_point ASince) {
    if (AReport.Waiting.size() < AReport.Waiting.capacity())
      AReport.Waiting.push_back({std::string(AText), std::max(ANow - ASince, TClock::duration::zero())});
  });
  std::stable_sort(
      AReport.Waiting.begin(), AReport.Waiting.end(),
      [](const TStallReport::TWaitingSender& A, const TStallReport::TWaitingSender& B) { return A.Waited > B.Waited; });
  const bool WaitStalled = !AReport.Waiting.empty() && AReport.Waiting.front().Waited >= AReport.Threshold;
  return RunStalled || WaitStalled;
}

void TStallWatch::Deliver(const TStallCallback& ACallback, const TStallReport& AReport) noexcept {
  try {
    ACallback(AReport);
  } catch (const std::exception& E) {
    ReportError(std::string("DebugInfo:stall report\r\nErrMsg:") + E.what());
  } catch (...) {
    ReportError(
        "DebugInfo:stall report\r\nErrMsg:the stall report callback raised an object not derived from std::exception");
  }
}

void TStallWatch::ReportError(const std::string& AReport) noexcept {
  try {
    FSink(FContext, AReport);
  } catch (...) {
    // The debug callback raised in turn: the default reporter has the last
    // word (and what it raises is dropped: nobody is left to tell).
    try {
      rtl::ReportByDefault(AReport);
    } catch (...) {
    }
  }
}

}  // namespace detail

}  // namespace toolkit
