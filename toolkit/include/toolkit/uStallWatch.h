// Stall reports of a data thread (TElegantThread::SetStallReport): what a
// report holds (TStallReport), the callback that receives it, and the
// watcher behind them (detail::TStallWatch), which each TElegantThread
// holds.
//
// How it watches. The data thread does nothing for it: for every request
// it takes it already stores the count of requests taken (one relaxed
// store, its sequence number) and, while the request runs, a pointer to
// it. A watcher thread, started only while a callback is set, samples the
// two every half threshold: the same count with a request running, seen a
// threshold apart, is one request that has run that long. It then reads
// that request's text as a withdrawing sender does (counted among the
// senders inside, a heavy barrier, the withdraw lock: the handshake of
// TSyncRecList::EndRunning), so the text cannot be freed while it copies
// it. A sender that waits (Synchronize, Call, Drain) while a callback is
// set writes its text and the time it began into its thread's own slot
// (each sending thread has one, in a process-wide registry that watchers
// read); without a callback it does neither.
//
// Memory order: the watcher's read of the running request is ordered with
// that request's completion by the handshake; a sender's entry and the
// watcher's copy of its text by the lock of the sender's slot; a report is
// made on the watcher thread and handed to the callback there.
//
// Lifetime: the watch lives in its data thread. Freeing the data thread
// stops and joins the watcher first (waiting for a callback that is
// running) before anything else of the data thread goes.
#pragma once

#include "rtl/Version.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtl/SyncObjs.h"
#include "rtl/ThreadAnnotations.h"
#include "toolkit/uSyncRecList.h"

namespace toolkit {

// What a stall report says about its data thread at the moment it was
// made. A value; any thread may read a copy.
struct TStallReport {
  using TClock = std::chrono::steady_clock;
  // A sender waiting in Synchronize, Call or Drain: its text and how long
  // it has waited so far.
  struct TWaitingSender {
    std::string DebugInfo;
    TClock::duration Waited{};
  };

  TClock::time_point At;         // when the watcher made it
  TClock::duration Threshold{};  // the threshold the callback was set with
  // Whether a request was running, its text (the first 200 characters:
  // RunningTextCut when it was longer) and how long it had run: at least
  // RunningFor, and half a threshold more at most when the watcher thread
  // runs on time, since it is measured from the first sample that saw it
  // (zero for one that had only just begun when the report was made).
  bool Running = false;
  // A request may have been running, but the system refused the barrier
  // that reading it needs: its text is unknown (Running stays false).
  bool RunningUnknown = false;
  std::string RunningText;
  bool RunningTextCut = false;
  TClock::duration RunningFor{};
  // Requests sent and not yet started (the waiting senders' among them).
  std::int32_t Pending = 0;
  // The senders waiting, the longest first; only those that began their
  // wait while a callback was set, and no more than 64.
  std::vector<TWaitingSender> Waiting;

  // The report in one line, for a log:
  //   stall: running "load" for 1203.4 ms; 3 pending; waiting: "save" 1100.2 ms, "count" 12.0 ms
  // Any thread. Throws: std::bad_alloc.
  [[nodiscard]] std::string Text() const;
};

// What receives the reports: called on the data thread's watcher thread.
using TStallCallback = std::function<void(const TStallReport& AReport)>;

namespace detail {

// A sending thread's slot, where it says which watch lists it (uStallWatch.cpp).
struct TSenderSlot;

class TStallWatch {
 public:
  using TClock = std::chrono::steady_clock;
  // The shortest threshold: a watcher that woke more often would cost
  // more than the stalls it finds.
  static constexpr TClock::duration kMinThreshold = std::chrono::milliseconds(1);
  // Where the watcher sends what a callback raised (the data thread's
  // debug callback, or the default reporter). It may raise.
  using TErrorSink = void (*)(void* AContext, const std::string& AReport);

  // No watcher yet. Any thread; never throws.
  TStallWatch(TSyncRecList& AList, TErrorSink ASink, void* AContext) noexcept
      : FList(AList), FSink(ASink), FContext(AContext) {}
  // Shutdown. Requires: no sender is registered any more.
  ~TStallWatch();
  TStallWatch(const TStallWatch&) = delete;
  TStallWatch& operator=(const TStallWatch&) = delete;

  // Whether a callback is set: a waiting sender then registers. Any
  // thread; may be stale at once, which costs nothing but that sender's
  // place in a report.
  [[nodiscard]] bool Watching() const noexcept { return FWatching.load(std::memory_order_relaxed); }
  // Stops the watcher that runs, if any (waiting for its callback), then,
  // with a callback, starts one with AThreshold. Any thread but the
  // watcher's. Throws: rtl::Exception on the watcher's thread, for a
  // threshold under kMinThreshold, or, with a callback, once Shutdown has
  // run; std::system_error when no thread can be started (none runs then).
  void Set(TClock::duration AThreshold, TStallCallback ACallback);
  // Stops and joins the watcher for good (waiting for its callback); a
  // later Set with a callback raises. Any thread but the watcher's: there
  // it aborts the program with a message, since it would wait for itself.
  void Shutdown() noexcept;

  // A waiting sender's entry, on its stack: while it lives, the sender is
  // listed in the reports of this watch, when a callback was set as it
  // began (then it reads the clock and takes the lock of its thread's own
  // slot twice, which besides only watchers take, once a sample),
  // otherwise it costs the look at Watching. A thread waits once at a
  // time; a wait inside another (none is known) is not listed. The entry
  // never touches the watch: a released sender may find it gone.
  // ADebugInfo outlives it.
  class TWaitEntry {
   public:
    TWaitEntry(const TStallWatch& AWatch, std::string_view ADebugInfo) noexcept;
    ~TWaitEntry();
    TWaitEntry(const TWaitEntry&) = delete;
    TWaitEntry& operator=(const TWaitEntry&) = delete;

   private:
    TSenderSlot* FSlot = nullptr;  // the thread's slot, when listed
  };

 private:
  // What the watcher keeps between samples.
  struct TSamples;
  // The watcher thread's body, until FStop.
  void Run(TClock::duration AThreshold, const TStallCallback& ACallback) noexcept;
  // Fills AReport at ANow; false when, read in order, nothing is stalled
  // any more (the request sampled ended, and no sender waited long).
  bool Fill(TStallReport& AReport, TClock::time_point ANow, const TSamples& ASamples, bool ARunStalled);
  // How long the sender listed longest has waited at ANow (zero for none).
  TClock::duration LongestWait(TClock::time_point ANow) const noexcept;
  // Calls ACallback, reporting what it raises.
  void Deliver(const TStallCallback& ACallback, const TStallReport& AReport) noexcept;
  void ReportError(const std::string& AReport) noexcept;
  // Stops and joins the watcher that runs. Holding FSetLock.
  void StopWatcher() noexcept RTL_EXCLUDES(FStopLock);

  TSyncRecList& FList;
  const TErrorSink FSink;
  void* const FContext;
  // Set while a watcher runs or is about to; read by senders.
  std::atomic<bool> FWatching{false};
  // Serializes Set and Shutdown, and is held while a watcher is joined
  // (which may take a callback's time): a std::mutex, not a short lock.
  // Guards FThread and FEnded.
  std::mutex FSetLock;
  std::thread FThread;
  bool FEnded = false;  // Shutdown has run
  // The watcher's wait between samples, which FStop ends.
  rtl::TLock FStopLock;
  std::condition_variable_any FStopWake;
  bool FStop RTL_GUARDED_BY(FStopLock) = false;
};

}  // namespace detail

}  // namespace toolkit
