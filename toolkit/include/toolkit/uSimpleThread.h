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
// including the worker itself from inside a job.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "rtl/QuickMutex.h"
#include "rtl/SyncObjs.h"
#include "rtl/ThreadAnnotations.h"

namespace toolkit {

// A text callback: the shape of both callbacks of TSimpleThread, and of any
// receiver that can be attached to them.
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
  explicit TSimpleThread(bool AAllowedActiveX);

  // Store AProc in its slot, select that slot for the next run, wake the
  // thread. Return at once. The other slots keep what they held.
  // An empty procedure is accepted here; the run that picks it up reports
  // an Exception through the debug callback instead of calling it.
  void ExeProcInThread(TGeneralProc AProc);
  void ExeProcInThread(TObjectProc AProc);
  // The thread holds one reference to AProc until a later closure replaces
  // it or the thread is freed; a closure that is running is kept alive until
  // it returns, even when it is replaced meanwhile.
  void ExeProcInThread(TAnonymousProc AProc);

  // StartThread clears the stop request, StopThread sets it. Neither wakes
  // the thread, ends a job or ends the loop: jobs poll WaitStop.
  virtual void StartThread();
  virtual void StopThread();
  [[nodiscard]] bool WaitStop() const noexcept { return FWaitStop.load(std::memory_order_acquire); }

  // The callbacks run on the worker thread. Writing them only stores the
  // value; a run that has already read a callback still calls the old one.
  [[nodiscard]] TOnStatusMsg OnStatusMsg() const;
  void SetOnStatusMsg(TOnStatusMsg AValue);
  [[nodiscard]] TOnStatusMsg OnDebugMsg() const;
  void SetOnDebugMsg(TOnStatusMsg AValue);
  // Two free integers for the owner.
  [[nodiscard]] std::int32_t TagID() const noexcept { return FTagID.load(std::memory_order_relaxed); }
  void SetTagID(std::int32_t AValue) noexcept { FTagID.store(AValue, std::memory_order_relaxed); }
  [[nodiscard]] std::int32_t Param() const noexcept { return FParam.load(std::memory_order_relaxed); }
  void SetParam(std::int32_t AValue) noexcept { FParam.store(AValue, std::memory_order_relaxed); }

  // The wake event's name: a GUID in its braced text form.
  [[nodiscard]] std::string_view EventName() const noexcept { return FEvent.Name(); }

 protected:
  ~TSimpleThread() override;

  // The shutdown of the object: StopThread, TerminateAndWait.
  void BeforeDestruction() override;
  void Execute() override;

  // Hooks, all empty here. DoOnException runs on the worker after a job's
  // exception has been reported; E is valid only during the call.
  // DoOnThreadBegin runs when the loop starts; DoOnThreadEnd when it ends
  // through the terminated flag (not when an object escapes a job).
  virtual void DoOnException(const std::exception& E);
  virtual void DoOnThreadBegin();
  virtual void DoOnThreadEnd();

  // Call the status or debug callback, if assigned, on the calling thread.
  void DoStatusMsg(const std::string& AMsg);
  void DoDebugMsg(const std::string& AMsg);
  // Sleeps in 50 ms slices while the stop request is clear, leaving after
  // the first slice at whose end more than ATimeOut milliseconds have
  // passed. Returns at once when the request is already set, and within one
  // slice after it becomes set. Does not look at the terminated flag.
  void SleepExceptStopped(std::uint32_t ATimeOut);
  // StopThread, Terminate, wake, WaitFor. Harmless when repeated; returns at
  // once on a thread whose loop has ended.
  // Throws: Exception when called on the worker itself.
  void TerminateAndWait();

  // The cooperative stop request; subclasses may set it.
  std::atomic<bool> FWaitStop{false};

 private:
  void WakeUp();
  void HandleException(const std::exception& E);
  void DoExecute();
  void RunSelected();
  // Whether AProc is what the slots select already, so that handing it in
  // again would change nothing. A look without the lock; see FSelected.
  [[nodiscard]] bool Selects(TGeneralProc AProc) const noexcept;
  [[nodiscard]] bool Selects(TObjectProc AProc) const noexcept;
  void MirrorSelected() RTL_REQUIRES(FSlotLock);

  // The slots and their kind are written by any caller and read by the
  // worker after it wakes; a short lock keeps each hand-in whole.
  mutable rtl::TQuickMutex FSlotLock;
  TGeneralProc FGeneralProc RTL_GUARDED_BY(FSlotLock);
  TObjectProc FObjProc RTL_GUARDED_BY(FSlotLock);
  TAnonymousProc FAnoProc RTL_GUARDED_BY(FSlotLock);
  TProcKind FProcKind RTL_GUARDED_BY(FSlotLock) = TProcKind::pkGeneral;
  // What the slots select, mirrored for a look without the lock: a hand-in
  // of the plain procedure or method that is selected already (a data
  // thread hands itself its one method after every request) changes no
  // slot, so it only wakes the thread, and neither side takes the lock's
  // line from the other. Written under FSlotLock with the slots; read by
  // callers without it (a torn look can only find "same" for a hand-in that
  // may be taken as made just before the concurrent one). On a line of its
  // own, away from the lock the worker takes.
  struct alignas(64) TSelected {
    std::atomic<TProcKind> Kind{TProcKind::pkGeneral};
    std::atomic<TGeneralProc::TCode> GeneralCode{nullptr};
    std::atomic<TObjectProc::TCode> ObjectCode{nullptr};
    std::atomic<void*> ObjectData{nullptr};
  } FSelected;

  rtl::TEvent FEvent;  // the wake event
  const bool FActiveX;

  mutable std::mutex FCallbackLock;
  TOnStatusMsg FOnStatusMsg RTL_GUARDED_BY(FCallbackLock);
  TOnStatusMsg FOnDebugMsg RTL_GUARDED_BY(FCallbackLock);
  std::atomic<std::int32_t> FTagID{0};
  std::atomic<std::int32_t> FParam{0};
};

}  // namespace toolkit
