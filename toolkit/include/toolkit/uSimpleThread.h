// TSimpleThread: a long-lived thread, created once and reused for many jobs.
//
// It sleeps on a manual-reset wake event. Each time it is woken it runs the
// one procedure most recently handed to it, then sleeps again. Hand-ins that
// arrive before it wakes collapse into one run of the latest; a hand-in made
// while a job runs (by the job itself, say) makes exactly one more run as
// soon as the job returns. It ends only when its owner frees it, or when an
// object not derived from std::exception escapes a job.
//
// Memory order: a job starts after the ExeProcInThread that woke it, so what
// the caller wrote before the hand-in is visible to the job.
//
// Lifetime. Requires: the owner holds it in an rtl::TThreadPtr (made by
// rtl::MakeThread) and frees it from another thread than its own (a job
// must never free its own thread object). Guarantees: freeing it asks the
// job to stop (WaitStop), terminates the loop, wakes it and waits until the
// running job, if any, has returned; no job runs after that, and all of it
// happens before any destructor of the class chain.
//
// Thread-safety: every public method may be called from any thread,
// including the worker itself from inside a job. Freeing is the exception
// (see Lifetime).
//
// Errors: a job's std::exception is caught on the worker and reported as
// text through the debug callback ("ClassName:", "TagID:", "Param:",
// "ErrMsg:" lines, each ended by "\r\n"); the thread then waits for the
// next job. Anything else that escapes a job, or an exception thrown while a
// report is delivered (by the debug callback or DoOnException), ends the
// loop: it is kept in FatalException(), later hand-ins never run, and
// freeing still completes at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "rtl/SyncObjs.h"
#include "rtl/ThreadAnnotations.h"

namespace toolkit {

// A text callback: the shape of both callbacks of TSimpleThread, and of any
// receiver that can be attached to them. It does not own its receiver.
using TOnStatusMsg = rtl::TMethod<const std::string&>;

class TSimpleThread : public rtl::TThread {
 public:
  using TGeneralProc = rtl::TProcedure;
  using TObjectProc = rtl::TMethod<>;
  using TAnonymousProc = rtl::TClosure;
  enum class TProcKind : std::uint8_t { pkGeneral, pkObject, pkAnonymous };

  // Builds the object and its wake event (named by a fresh GUID). The body
  // starts once rtl::MakeThread has built the whole object. AAllowedActiveX:
  // initialise (stand-in) COM on the thread for the life of its loop.
  // Build it with rtl::MakeThread<TSimpleThread>(false) or a subclass's
  // equivalent, from any thread.
  explicit TSimpleThread(bool AAllowedActiveX);

  // Store AProc in its slot, select that slot for the next run, wake the
  // thread. Return at once. The other slots keep what they held.
  // AProc runs on the worker. A method's instance must outlive its run.
  // Several hand-ins before the worker wakes run only the last: to have
  // every job run, wait for each (an event it sets) before the next.
  // Once the loop has ended, AProc is stored but never runs.
  // Any thread, including the worker from inside a job. Never throws.
  // An empty procedure is accepted here; the run that picks it up reports
  // an Exception through the debug callback instead of calling it.
  void ExeProcInThread(TGeneralProc AProc);
  void ExeProcInThread(TObjectProc AProc);
  // The thread holds one reference to AProc until a later closure replaces
  // it or the thread is freed; a closure that is running is kept alive until
  // it returns, even when it is replaced meanwhile. The closure it replaces
  // is released on the calling thread, outside the thread's lock.
  void ExeProcInThread(TAnonymousProc AProc);

  // StartThread clears the stop request, StopThread sets it. Neither wakes
  // the thread, ends a job or ends the loop: jobs poll WaitStop. Any thread;
  // never throw. Overrides (a subclass that starts its job in StartThread,
  // say) call the inherited one first. Freeing the object calls StopThread.
  virtual void StartThread();
  virtual void StopThread();
  [[nodiscard]] bool WaitStop() const noexcept { return FWaitStop.load(std::memory_order_acquire); }

  // The callbacks run on the worker thread. Writing them only stores the
  // value; a run that has already read a callback still calls the old one.
  // Any thread; never throw. Requires: the receiver outlives the thread, or
  // is detached (set an empty TOnStatusMsg) and no job runs when it goes. A
  // receiver that touches a user interface moves the work to that thread
  // itself (rtl::TThread::Queue). Unassigned, reports are dropped silently.
  [[nodiscard]] TOnStatusMsg OnStatusMsg() const;
  void SetOnStatusMsg(TOnStatusMsg AValue);
  [[nodiscard]] TOnStatusMsg OnDebugMsg() const;
  void SetOnDebugMsg(TOnStatusMsg AValue);
  // Two free integers for the owner; the exception report shows them. Any
  // thread; only the values are kept (no ordering with other fields).
  [[nodiscard]] std::int32_t TagID() const noexcept { return FTagID.load(std::memory_order_relaxed); }
  void SetTagID(std::int32_t AValue) noexcept { FTagID.store(AValue, std::memory_order_relaxed); }
  [[nodiscard]] std::int32_t Param() const noexcept { return FParam.load(std::memory_order_relaxed); }
  void SetParam(std::int32_t AValue) noexcept { FParam.store(AValue, std::memory_order_relaxed); }

  // The wake event's name: a GUID in its braced text form. Any thread; the
  // view is valid as long as the object lives.
  [[nodiscard]] std::string_view EventName() const noexcept { return FEvent.Name(); }

 protected:
  // Only rtl::TThreadPtr frees the object (see Lifetime).
  ~TSimpleThread() override;

  // The shutdown of the object: StopThread, TerminateAndWait. Runs on the
  // freeing thread. A subclass that overrides it does its own shutdown first
  // and calls this last.
  void BeforeDestruction() override;
  // The loop, on the worker; COM bracket first when AAllowedActiveX.
  void Execute() override;

  // Hooks, all empty here, all on the worker. DoOnException runs after a
  // job's exception has been reported; E is valid only during the call.
  // DoOnThreadBegin runs when the loop starts (not at all when the object
  // is freed before its thread began); DoOnThreadEnd when it ends through
  // the terminated flag (not when an object escapes a job). What a hook
  // throws ends the loop (FatalException).
  virtual void DoOnException(const std::exception& E);
  virtual void DoOnThreadBegin();
  virtual void DoOnThreadEnd();

  // Call the status or debug callback, if assigned, on the calling thread
  // (normally the worker, from a job). What the callback throws reaches the
  // caller: inside a job it counts as the job's exception.
  void DoStatusMsg(const std::string& AMsg);
  void DoDebugMsg(const std::string& AMsg);
  // Sleeps in 50 ms slices while the stop request is clear, leaving after
  // the first slice at whose end more than ATimeOut milliseconds have
  // passed. Returns at once when the request is already set, and within one
  // slice after it becomes set. Does not look at the terminated flag
  // (freeing sets the stop request first, so it returns then too). Meant for
  // jobs, on the worker; never throws.
  void SleepExceptStopped(std::uint32_t ATimeOut);
  // StopThread, Terminate, wake, WaitFor. Harmless when repeated; returns at
  // once on a thread whose loop has ended. Blocks until the running job has
  // returned; on the main thread it serves the main-thread queue meanwhile.
  // The object cannot run jobs afterwards.
  // Throws: Exception when called on the worker itself.
  void TerminateAndWait();

  // ExeProcInThread(AProc) for a subclass that hands in one object
  // procedure over and over: when the slot still holds what the previous
  // RepeatHandIn stored (no other hand-in came since), it only wakes the
  // loop, which then costs the caller no lock.
  // Requires: AProc is the same on every call, and the caller knows that
  // the loop's latest run has reset the event before this call (the run
  // said so through a lock or an acquire the two share: a skipped slot
  // write takes no lock that would order them), or calls it from a run of
  // AProc itself (the worker only wakes itself). What a run needs, the
  // caller publishes so that the run reads it by itself.
  // Mixed with other hand-ins it acts as ExeProcInThread would, except that
  // one this call does not see yet (nothing orders the two) may be taken
  // for a later one and win.
  // Any thread, including the worker; never throws.
  void RepeatHandIn(TObjectProc AProc);
  // Whether the slot still holds what the last RepeatHandIn stored: no
  // other hand-in came since. Any thread; the answer may be stale at once
  // unless the caller orders hand-ins itself.
  [[nodiscard]] bool SlotHoldsRepeated() const noexcept {
    return FSlotWrites.load(std::memory_order_acquire) == FRepeatedAt.load(std::memory_order_relaxed);
  }
  // Whether any hand-in has written the slot since the running job was
  // taken from it. A job that runs for long may return when this turns
  // true: every hand-in wakes the loop after its write, so another run
  // follows and picks up what the slot holds then. On the worker, from
  // inside a job; never throws.
  [[nodiscard]] bool SlotWrittenSinceRun() const noexcept {
    return FSlotWrites.load(std::memory_order_relaxed) != FRunSlotWrites;
  }

  // The cooperative stop request; subclasses may set it. An atomic, so any
  // thread may read and write it.
  std::atomic<bool> FWaitStop{false};

 private:
  void WakeUp();
  void HandleException(const std::exception& E);
  void DoExecute();
  void RunSelected();

  // Counts slot writes. Bumped (release) under FSlotLock by every write;
  // RepeatHandIn reads it (acquire) without the lock to see whether the slot
  // changed since its own last write, whose count it keeps in FRepeatedAt.
  void CountSlotWrite() RTL_REQUIRES(FSlotLock);

  // The lines below are laid out for a worker that runs job after job while
  // other threads hand in: the wake event, which callers read on every
  // hand-in and the worker resets on every run, the slots, which the worker
  // locks on every run, and the write count, which callers read on every
  // repeated hand-in, each on a cache line of its own.

  // The wake event.
  alignas(rtl::kCacheLine) rtl::TEvent FEvent;

  // The slots and their kind are written by any caller and read by the
  // worker after it wakes; a short lock keeps each hand-in whole.
  alignas(rtl::kCacheLine) mutable rtl::TLock FSlotLock;
  TGeneralProc FGeneralProc RTL_GUARDED_BY(FSlotLock);
  TObjectProc FObjProc RTL_GUARDED_BY(FSlotLock);
  TAnonymousProc FAnoProc RTL_GUARDED_BY(FSlotLock);
  TProcKind FProcKind RTL_GUARDED_BY(FSlotLock) = TProcKind::pkGeneral;

  alignas(rtl::kCacheLine) std::atomic<std::uint64_t> FSlotWrites{0};
  // The count of RepeatHandIn's last slot write; never a count that another
  // hand-in made (all-ones before the first).
  std::atomic<std::uint64_t> FRepeatedAt{~std::uint64_t{0}};

  alignas(rtl::kCacheLine) const bool FActiveX;
  // The write count the running job was taken at; the worker's alone.
  std::uint64_t FRunSlotWrites = 0;

  mutable rtl::TLock FCallbackLock;
  TOnStatusMsg FOnStatusMsg RTL_GUARDED_BY(FCallbackLock);
  TOnStatusMsg FOnDebugMsg RTL_GUARDED_BY(FCallbackLock);
  std::atomic<std::int32_t> FTagID{0};
  std::atomic<std::int32_t> FParam{0};
};

}  // namespace toolkit
