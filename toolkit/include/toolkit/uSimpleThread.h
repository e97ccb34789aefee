// TSimpleThread: a long-lived thread, created once and reused for many jobs.
//
// It sleeps on a manual-reset wake event. Each time it is woken it runs the
// one procedure most recently handed to it, then sleeps again. Hand-ins that
// arrive before it wakes collapse into one run of the latest; a hand-in made
// while a job runs (by the job itself, say) makes exactly one more run as
// soon as the job returns. Its loop ends when the thread is terminated
// (freeing it does that) or on an error that ends the loop (see Errors).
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
// "ErrMsg:" lines, each ended by "\r\n"), or, with none set, the
// process-wide default reporter (rtl::SetDefaultReporter; by default one
// line on standard error); the thread then waits for the next job.
// Anything else that escapes a job, or an exception thrown while a report
// is delivered (by the debug callback, the default reporter or
// DoOnException), ends the loop: it is kept in FatalException(), later
// hand-ins never run, and freeing still completes at once.
//
// Stop tokens: where the standard library has std::stop_token (the
// feature-test macro __cpp_lib_jthread; libstdc++ 12 has it, libc++ 14 does
// not), a job can take one that StopThread stops (StopToken, or a job that
// takes a std::stop_token). Without it those members are left out and the
// rest stays as it is, SleepFor included.
#pragma once

#include "rtl/Version.h"

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <version>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

#include "rtl/CheckPoints.h"
#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "rtl/SyncObjs.h"
#include "rtl/ThreadAnnotations.h"

namespace toolkit {

namespace detail {
template <typename T>
inline constexpr bool kIsStdFunction = false;
template <typename R, typename... A>
inline constexpr bool kIsStdFunction<std::function<R(A...)>> = true;
}  // namespace detail

// TOnStatusMsg: a text callback, what both callbacks of TSimpleThread hold
// and what their getters return. It holds nothing, or a method bound to an
// object (rtl::MethodOf: two words, the object not owned), or any other
// callable that takes a const std::string& (a lambda, a std::function, a
// function), of which it keeps its own copy.
//
// Memory order: none of its own; it is a value, and the thread's lock
// orders the setting of a callback with the runs that read it.
//
// Lifetime. Copies share one copy of a callable through an atomic count;
// the last copy to go destroys it, on whichever thread drops it. A method's
// object, and whatever a callable captured by reference, must outlive every
// call made through it.
//
// Thread-safety: like the standard library's values (distinct copies may be
// used by distinct threads at once). Copies share one callable, so a
// callable called through two copies at once must be safe for that.
class TOnStatusMsg {
 public:
  using TMethodType = rtl::TMethod<const std::string&>;

  // Empty: Assigned() is false.
  TOnStatusMsg() noexcept = default;
  // Holds AMethod; empty when AMethod is. Implicit on purpose, so that a
  // method is a callback: SetOnStatusMsg(rtl::MethodOf<&C::M>(this)).
  // NOLINTNEXTLINE(google-explicit-constructor)
  TOnStatusMsg(TMethodType AMethod) noexcept : FMethod(AMethod) {}
  // Holds a copy of AFunc (moved in when it is an rvalue). An empty
  // std::function or a null function pointer gives an empty callback.
  // Implicit on purpose, so that a lambda is a callback:
  // SetOnStatusMsg([](const std::string& AMsg) { ... }). Any thread.
  // Throws: std::bad_alloc when the copy cannot be allocated; what copying
  // or moving AFunc raises.
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TOnStatusMsg> &&
           !std::is_same_v<std::remove_cvref_t<F>, TMethodType> && std::invocable<std::decay_t<F>&, const std::string&>)
      // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
      TOnStatusMsg(F&& AFunc) {
    using TFunc = std::decay_t<F>;
    if constexpr (std::is_pointer_v<TFunc> || detail::kIsStdFunction<TFunc>) {
      if (AFunc == nullptr) return;
    }
    FShared = std::make_shared<TShared<TFunc>>(std::in_place, std::forward<F>(AFunc));
  }

  // Whether it holds a method or a callable.
  [[nodiscard]] bool Assigned() const noexcept { return FMethod.Assigned() || FShared != nullptr; }
  // Calls what it holds with AMsg, on the calling thread. Requires:
  // Assigned() (calling an empty one is undefined). Throws: what the method
  // or callable raises.
  void operator()(const std::string& AMsg) const {
    RTL_DCHECK(Assigned(), "TOnStatusMsg::operator(): Assigned()");
    if (FShared != nullptr)
      FShared->Call(AMsg);
    else
      FMethod(AMsg);
  }
  // The method it holds; an empty one when it holds a callable or nothing.
  [[nodiscard]] TMethodType Method() const noexcept { return FMethod; }

 private:
  struct TSharedBase {
    TSharedBase() = default;
    TSharedBase(const TSharedBase&) = delete;
    TSharedBase& operator=(const TSharedBase&) = delete;
    virtual ~TSharedBase() = default;
    virtual void Call(const std::string& AMsg) = 0;
  };
  template <typename TFunc>
  struct TShared final : TSharedBase {
    template <typename G>
    TShared(std::in_place_t /*AHere*/, G&& AFunc) : Func(std::forward<G>(AFunc)) {}
    void Call(const std::string& AMsg) override { std::invoke(Func, AMsg); }
    TFunc Func;
  };

  TMethodType FMethod;
  std::shared_ptr<TSharedBase> FShared;
};

// TStopRequest: the cooperative stop request of a TSimpleThread, its
// FWaitStop. It reads and writes as a std::atomic<bool> does (load, store,
// assignment, conversion to bool), so a subclass that sets FWaitStop
// directly still may, and every write of true also wakes the waits that end
// on a stop (SleepFor) and stops the stop token; a write of false after a
// stop gives the token a fresh stop source, not stopped.
//
// Memory order: every store is a release made under its lock, whatever
// order is passed; a wait, or a load with acquire (or the default seq_cst),
// that sees a value sees what the storing thread did before that store. The
// flag is set, and the waits woken, before the token's stop is requested;
// both have happened when the store returns, unless a store of false came
// in between.
//
// Lifetime: a member of its thread object; no wait may be in progress when
// it goes (freeing the thread stops it first, which ends the waits).
//
// Thread-safety: every member, any thread.
class TStopRequest {
 public:
  // Not set, with a fresh stop source. Throws: std::bad_alloc.
  TStopRequest();
  TStopRequest(const TStopRequest&) = delete;
  TStopRequest& operator=(const TStopRequest&) = delete;
  ~TStopRequest() = default;

  // Whether it is set. Any thread; never throws.
  [[nodiscard]] bool load(std::memory_order AOrder = std::memory_order_seq_cst) const noexcept {
    return FFlag.load(AOrder);
  }
  // NOLINTNEXTLINE(google-explicit-constructor): reads as the atomic it stands for
  operator bool() const noexcept { return load(); }
  // true: requests the token's stop (the token's callbacks run there, on
  // the calling thread, outside the lock), then sets it and wakes every
  // SleepFor: whoever sees it set finds the token stopped. false: clears it; after a stop, with a fresh stop source (an
  // allocation). The memory order passed is taken as it is: the lock gives
  // at least release. Any thread.
  // Throws: std::bad_alloc when a store of false cannot allocate the fresh
  // stop source; the request then stays set. A store of true never throws.
  void store(bool AValue, std::memory_order AOrder = std::memory_order_seq_cst);
  // store(AValue); returns AValue, as the atomic does.
  bool operator=(bool AValue) {  // NOLINT(misc-unconventional-assign-operator): as std::atomic<bool>
    store(AValue);
    return AValue;
  }

  // Blocks until it is set or ADeadline has passed (time_point::max(): no
  // deadline); returns at once when it is set already. Returns whether it
  // is set. Any thread; never throws.
  bool WaitUntil(std::chrono::steady_clock::time_point ADeadline) const noexcept;

#if defined(__cpp_lib_jthread)
  // The token of the current stop source: stopped by the next store of
  // true (or already stopped, if the request is set). A token taken before
  // a store of false stays with the old source. Any thread; never throws.
  [[nodiscard]] std::stop_token Token() const noexcept;
#endif

 private:
  mutable rtl::TLock FLock;
  // Written under FLock (so that a waiter, which tests it under FLock, is
  // never missed); read anywhere.
  std::atomic<bool> FFlag{false};
  // SleepFor's wait, on FLock (a TLock), hence the _any variant.
  mutable std::condition_variable_any FWake;
#if defined(__cpp_lib_jthread)
  // Stopped once FFlag is set (and just before, by a store of true that is
  // on its way to set it); a store of false replaces it then.
  std::stop_source FSource RTL_GUARDED_BY(FLock);
#endif
};

class TSimpleThread : public rtl::TThread {
 public:
  using TGeneralProc = rtl::TProcedure;
  using TObjectProc = rtl::TMethod<>;
  using TAnonymousProc = rtl::TClosure;
  enum class TProcKind : std::uint8_t { pkGeneral, pkObject, pkAnonymous };

  // Builds the object and its wake event (named by a fresh GUID). The body
  // starts once rtl::MakeThread has built the whole object. AAllowedActiveX:
  // initialise (stand-in) COM on the thread for the life of its loop; off
  // unless asked for. Build it with rtl::MakeThread<TSimpleThread>() (or
  // <TSimpleThread>(true)) or a subclass's equivalent, from any thread.
  // Throws: what rtl::MakeThread raises when no thread can be created.
  explicit TSimpleThread(bool AAllowedActiveX = false);

  // Store AProc in its slot, select that slot for the next run, wake the
  // thread. Return at once. The other slots keep what they held.
  // AProc runs on the worker. A method's instance must outlive its run.
  // To have every job run, wait for each (an event it sets) before the
  // next: hand-ins collapse (see above).
  // Once the loop has ended, AProc is stored but never runs.
  // Any thread, including the worker from inside a job. An empty procedure
  // is accepted here; the run that picks it up reports an Exception through
  // the debug callback instead of calling it.
  void ExeProcInThread(TGeneralProc AProc) noexcept;
  void ExeProcInThread(TObjectProc AProc) noexcept;
  // The thread holds one reference to AProc until a later closure replaces
  // it or the thread is freed; a closure that is running is kept alive until
  // it returns, even when it is replaced meanwhile. The closure it replaces
  // is released on the calling thread, outside the thread's lock.
  void ExeProcInThread(TAnonymousProc AProc) noexcept;

#if defined(__cpp_lib_jthread)
  // A job that takes a std::stop_token: it is handed in as a closure that
  // calls AJob(StopToken()), the token of the moment its run begins.
  // Otherwise as ExeProcInThread(TAnonymousProc). Any thread, the worker
  // too. Throws: std::bad_alloc, or what copying or moving AJob raises,
  // when the closure cannot be made (nothing is handed in then).
  template <typename F>
  requires(std::invocable<std::decay_t<F>&, std::stop_token> &&
           !std::invocable<std::decay_t<F>&>) void ExeProcInThread(F&& AJob) {
    ExeProcInThread(TAnonymousProc([this, Job = std::forward<F>(AJob)]() mutable { std::invoke(Job, StopToken()); }));
  }
#endif

  // StartThread clears the stop request, StopThread sets it (FWaitStop).
  // Neither wakes the thread, ends a job or ends the loop: jobs look at
  // WaitStop, or at the stop token, or wait in SleepFor, which a stop ends.
  // StopThread wakes every SleepFor and stops the stop token; StartThread,
  // after a stop, gives the token a fresh stop source. Any thread.
  // Overrides (a subclass that starts its job in StartThread, say) call the
  // inherited one first. Freeing the object calls StopThread.
  // Throws: StopThread nothing; StartThread std::bad_alloc when the fresh
  // stop source cannot be allocated (the request then stays set), never
  // where there are no stop tokens.
  virtual void StartThread();
  virtual void StopThread();
  [[nodiscard]] bool WaitStop() const noexcept {
    return FWaitStop.load(std::memory_order_acquire);
  }
#if defined(__cpp_lib_jthread)
  // The stop token that the next StopThread stops (stopped already while
  // the request is set); after a StartThread a fresh one, while a token
  // taken before keeps its old state. It works wherever the standard takes
  // one: std::stop_callback, std::condition_variable_any::wait(lock, token,
  // pred). Meant for jobs, read at their start; any thread; never throws.
  [[nodiscard]] std::stop_token StopToken() const noexcept {
    return FWaitStop.Token();
  }
#endif

  // The callbacks: a method (rtl::MethodOf), or any callable that takes a
  // const std::string& (a lambda, a std::function), as a TOnStatusMsg.
  // They run on the thread that reports (the worker, for its own reports
  // and for jobs that report). Writing one only stores the value; a report
  // that has already read a callback still calls the old one. A replaced
  // callable is released on the setting thread, outside the thread's lock,
  // unless a report still running holds it (then that report releases it).
  // The getters return a copy of what is set, empty when nothing is.
  // Any thread (making a TOnStatusMsg from a callable may raise
  // std::bad_alloc, before the call). Requires: a method's object,
  // and what a callable captured by reference, outlive the thread, or the
  // callback is detached (set an empty TOnStatusMsg: SetOnDebugMsg({})) and
  // no job runs when they go. A receiver that touches a user interface
  // moves the work to that thread itself (rtl::TThread::Queue). Without a
  // debug callback, a debug report goes to the process-wide default
  // reporter (rtl::SetDefaultReporter: one line on standard error unless
  // the program chose otherwise); without a status callback, a status
  // report is dropped.
  [[nodiscard]] TOnStatusMsg OnStatusMsg() const noexcept;
  void SetOnStatusMsg(TOnStatusMsg AValue) noexcept;
  [[nodiscard]] TOnStatusMsg OnDebugMsg() const noexcept;
  void SetOnDebugMsg(TOnStatusMsg AValue) noexcept;

  // For jobs, so that a plain TSimpleThread needs no subclass: a job holds
  // the thread's pointer and calls these on it.
  // Calls the status callback, if assigned, with AMsg on the calling thread
  // (the worker, from a job). Any thread. Throws: what the callback raises;
  // inside a job that counts as the job's exception (reported through the
  // debug callback when it is a std::exception).
  void ReportStatus(const std::string& AMsg);
  // Sleeps the calling thread in 50 ms slices while the stop request is
  // clear, leaving after the first slice at whose end more than ATimeOut
  // milliseconds have passed. Returns at once when the request is already
  // set, and within one slice after it becomes set (StopThread, or freeing
  // the thread). Does not look at the terminated flag. Meant for jobs, on
  // the worker; any thread may call it (it sleeps that thread).
  void SleepUnlessStopped(std::uint32_t ATimeOut) noexcept;
  // Sleeps the calling thread until ATimeout has passed or the stop request
  // is set, whichever comes first: a stop (StopThread, a store of true into
  // FWaitStop, freeing the thread) wakes it at once, not at a slice's end.
  // Returns at once when the request is set already, or for a timeout of
  // zero or less. Returns whether the request is set (true: a stop ended
  // it). Does not look at the terminated flag. Meant for jobs, on the
  // worker; any thread may call it (it sleeps that thread); never throws.
  template <typename Rep, typename Period>
  bool SleepFor(std::chrono::duration<Rep, Period> ATimeout) noexcept {
    return FWaitStop.WaitUntil(rtl::DeadlineAfter(ATimeout));
  }
  // Two free integers for the owner; the exception report shows them. Any
  // thread; only the values are kept (no ordering with other fields).
  [[nodiscard]] std::int32_t TagID() const noexcept {
    return FTagID.load(std::memory_order_relaxed);
  }
  void SetTagID(std::int32_t AValue) noexcept {
    FTagID.store(AValue, std::memory_order_relaxed);
  }
  [[nodiscard]] std::int32_t Param() const noexcept {
    return FParam.load(std::memory_order_relaxed);
  }
  void SetParam(std::int32_t AValue) noexcept {
    FParam.store(AValue, std::memory_order_relaxed);
  }

  // The wake event's name: a GUID in its braced text form. Any thread; the
  // view is valid as long as the object lives.
  [[nodiscard]] std::string_view EventName() const noexcept {
    return FEvent.Name();
  }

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
  // (normally the worker, from a job); DoDebugMsg without a debug callback
  // calls the default reporter (rtl::ReportByDefault) instead. What the
  // callback or reporter throws reaches the caller: inside a job it counts
  // as the job's exception. DoStatusMsg is ReportStatus under the name
  // subclasses use.
  void DoStatusMsg(const std::string& AMsg) {
    ReportStatus(AMsg);
  }
  void DoDebugMsg(const std::string& AMsg);
  // SleepUnlessStopped under the name subclasses use.
  void SleepExceptStopped(std::uint32_t ATimeOut) noexcept {
    SleepUnlessStopped(ATimeOut);
  }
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
  // Any thread, including the worker.
  void RepeatHandIn(TObjectProc AProc) noexcept;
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

  // The cooperative stop request; subclasses may set it. It reads and
  // writes as a std::atomic<bool> (see TStopRequest), so any thread may;
  // setting it is what StopThread does, clearing it what StartThread does.
  TStopRequest FWaitStop;

 private:
  void WakeUp() noexcept;
  void HandleException(const std::exception& E);
  void DoExecute();
  void RunSelected();
  // Writes AProc into its slot and wakes the worker; what AProc replaced is
  // released after the lock, as its destructor may run user code.
  template <typename P>
  void HandIn(P AProc) noexcept;

  // Counts slot writes. Bumped (release) under FSlotLock by every write;
  // RepeatHandIn reads it (acquire) without the lock to see whether the slot
  // changed since its own last write, whose count it keeps in FRepeatedAt.
  void CountSlotWrite() RTL_REQUIRES(FSlotLock);

  // Each group on a cache line of its own (docs/design.md, "Layout").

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

  // A callback that any thread may read or replace, under a lock of its own.
  class TCallbackSlot {
   public:
    TOnStatusMsg Get() const noexcept;
    // The callback it replaces is released after the lock, as its
    // destructor may run user code.
    void Set(TOnStatusMsg AValue) noexcept;

   private:
    mutable rtl::TLock FLock;
    TOnStatusMsg FValue RTL_GUARDED_BY(FLock);
  };
  TCallbackSlot FOnStatusMsg;
  TCallbackSlot FOnDebugMsg;
  std::atomic<std::int32_t> FTagID{0};
  std::atomic<std::int32_t> FParam{0};
};

}  // namespace toolkit
