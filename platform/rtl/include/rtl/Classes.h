// The thread class and the main-thread queue.
#pragma once

#include "rtl/Version.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "rtl/Proc.h"
#include "rtl/SyncObjs.h"
#include "rtl/SysUtils.h"
#include "rtl/ThreadAnnotations.h"

namespace rtl {

class TThread;

using TThreadMethod = TMethod<>;
using TThreadProcedure = TClosure;

// Frees a thread object the one way it may be freed: BeforeDestruction (the
// class chain's stop, terminate and join sequence) runs on the whole object,
// then the destructors. See TThread.
// Called by any thread but the object's own. Misuse cannot be reported by
// an exception here, so it aborts the program with a message (FatalMisuse):
// freeing a thread object from its own thread (the join would wait for
// itself), or a BeforeDestruction that throws.
struct TThreadDeleter {
  void operator()(TThread* AThread) const noexcept;
};

// The point on the steady clock ATimeout from now, for the bounded waits:
// a zero, negative (or NaN) timeout gives now; one beyond what the clock can
// hold gives time_point::max(), which the waits take as no deadline at all.
// Any thread; never throws.
template <typename Rep, typename Period>
[[nodiscard]] std::chrono::steady_clock::time_point DeadlineAfter(
    std::chrono::duration<Rep, Period> ATimeout) noexcept {
  using TClock = std::chrono::steady_clock;
  const TClock::time_point Now = TClock::now();
  if (!(ATimeout > ATimeout.zero())) return Now;
  // Compared as floating point: hours::max() in nanoseconds would overflow.
  if (std::chrono::duration<double>(ATimeout) >= std::chrono::duration<double>(TClock::time_point::max() - Now))
    return TClock::time_point::max();
  return Now + std::chrono::ceil<TClock::duration>(ATimeout);
}

// The owner's handle on a thread object. Releasing it (reset, destruction)
// stops, terminates and joins the thread before any destructor runs, so it
// blocks until the running job, if any, has returned. One owner; move it to
// hand the object on. Release it from a thread other than the object's own.
template <typename T>
using TThreadPtr = std::unique_ptr<T, TThreadDeleter>;

// A thread of the operating system with its object.
//
// Memory order: what happened before Start (in MakeThread: the
// constructors) is visible to the body; what the body did is visible to a
// thread that saw Finished() return true, whose WaitFor() returned, or whose
// bounded wait returned true. A name given by SetName is applied under a
// lock that the thread's first and last steps take.
//
// Lifetime. Requires: the object lives on the heap and is owned by a
// TThreadPtr (the destructors are protected, so nothing else can free it).
// Guarantees:
//   - MakeThread<T>(...) builds the whole object, subclass constructors
//     included, and only then starts the body (Execute) on a new thread;
//   - a thread whose terminated flag is set before its body starts skips
//     the body and runs ExecuteSkipped in its place;
//   - whatever the body throws is caught and kept in FatalException();
//     nothing reaches std::terminate;
//   - releasing the TThreadPtr calls BeforeDestruction (which terminates
//     the thread and waits for its body to end) while the object is still
//     whole, then runs the destructors; the OS thread is joined.
//
// Thread-safety: every public method may be called from any thread, except
// where marked.
class TThread {
 public:
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the body on a new thread. MakeThread calls it; call it yourself
  // only on an object from MakeSuspendedThread. Any thread; of two Starts
  // at once, the second waits for the first and is refused if it started
  // the thread.
  // Throws: Exception if the thread was started before, or if the operating
  // system cannot create it ("Thread creation error: ..."); std::bad_alloc
  // when memory runs out. After a failure the object is as it was, not
  // started: Start may be called again, and WaitFor and freeing return at
  // once.
  void Start();

  // Sets the terminated flag. Only sets it: a body notices it when it looks;
  // it is never cleared. Any thread.
  void Terminate() noexcept { FTerminated.store(true, std::memory_order_release); }
  [[nodiscard]] bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
  // True once the body has returned (or was skipped). Any thread; the answer
  // may be stale by the time it is read, except that true stays true.
  [[nodiscard]] bool Finished() const noexcept { return FDone.WaitFor(0) == TWaitResult::wrSignaled; }

  // Blocks, without timeout, until the body has returned; returns at once
  // for a thread that has ended or was never started (also while a Start
  // is still creating it, or after one that failed). Any thread but the
  // object's own; any number of threads may wait at once. Made on the main
  // thread it keeps running the main-thread queue (CheckSynchronize) while
  // it waits, and returns as soon as the thread has ended without running
  // requests still waiting.
  // Throws: Exception when called on the thread itself (it would wait for
  // ever).
  void WaitFor();
  // The bounded waits: as WaitFor(), but for no longer than ATimeout, or
  // until ADeadline on the steady clock (rtl::DeadlineAfter turns a timeout
  // into one; time_point::max() is no deadline). They return whether there
  // is nothing left to wait for: true once the body has returned (or was
  // skipped), and, as WaitFor() returns at once then, for a thread never
  // started (also while a Start is still creating it, or after one that
  // failed); false when the deadline passed first. The OS thread is joined
  // only on a true answer; false leaves the thread running as it was, and
  // the wait may be made again. A zero timeout, or a deadline passed, only
  // looks. On the main thread they serve the main-thread queue while they
  // wait, as WaitFor() does, and start no request once the deadline has
  // passed (a request that runs long may carry the call past it).
  // Any thread but the object's own; any number at once, timed or not.
  // Throws: Exception when called on the thread itself.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> ATimeout) {
    return WaitUntil(DeadlineAfter(ATimeout));
  }
  bool WaitUntil(std::chrono::steady_clock::time_point ADeadline);

  // What escaped the body, once Finished(); null before, and when nothing
  // escaped. Any thread; the pointer keeps the exception alive for as long
  // as the caller holds it.
  [[nodiscard]] std::exception_ptr FatalException() const noexcept;

  // Thread objects are always freed by their owner: the flag is kept False.
  // Setting it False is accepted and changes nothing.
  // Throws: Exception when asked to set it True.
  [[nodiscard]] bool FreeOnTerminate() const noexcept { return false; }
  void SetFreeOnTerminate(bool AValue);

  // The thread's name: what SetName was last given, in full (empty until a
  // name is given). On Linux the system's thread name (the kernel's comm:
  // what top -H, gdb and perf show, and /proc/<pid>/task/<tid>/comm reads)
  // takes it, cut at the first NUL byte, if any, and to at most 15 bytes,
  // the system's limit: a longer name loses its tail, cut before the UTF-8
  // character that would cross the limit (the name's bytes are taken as
  // UTF-8; stray bytes count as one character each). Given before Start
  // (MakeNamedThread does that), the thread begins with it: it is applied
  // on the new thread before the body runs. Given while the body runs, from
  // any thread (the thread itself too), it applies at once. Given once the
  // body has ended, or to a thread never started, it is only kept. An empty
  // name gives the thread back the system name it began with (the name of
  // the thread that started it). On other systems the name is only kept:
  // SetName changes nothing the system shows.
  // Any thread; a SetName racing the thread's start or end either reaches
  // the running thread or is kept for a start still to come.
  // Throws: std::bad_alloc when the name cannot be copied (nothing changes).
  void SetName(std::string_view AName);
  // Throws: std::bad_alloc when the copy cannot be made.
  [[nodiscard]] std::string Name() const;

  // The thread object whose body runs on the calling thread; null on any
  // other thread (the main thread, say). Any thread.
  [[nodiscard]] static TThread* CurrentThread() noexcept;

  // Sleeps the calling thread for at least AMilliseconds; nothing cuts it
  // short. Any thread.
  static void Sleep(std::uint32_t AMilliseconds) noexcept;
  // Milliseconds on a monotonic clock, 32 bits, wrapping about every 49.7
  // days. Differences taken as unsigned 32-bit values stay right across the
  // wrap. Any thread.
  [[nodiscard]] static std::uint32_t GetTickCount() noexcept;

  // --- The main-thread queue -------------------------------------------
  // Requests from any thread to run a procedure on the main thread. Queue
  // and Synchronize share one first-in, first-out order; CheckSynchronize
  // (on the main thread) runs them. The only receiver is the main thread,
  // hence the nullptr in place of a thread object.

  // Hands AProc to the main thread and returns at once. Any thread. The
  // queue holds the closure until it has run (and releases it on the main
  // thread) or is discarded; a method's instance must outlive the request.
  // An empty procedure is accepted and runs nothing. An exception it throws
  // there goes to the main-thread exception handler; called on the main
  // thread, it runs AProc at once and what AProc throws reaches the caller.
  static void Queue(std::nullptr_t, TThreadProcedure AProc);
  static void Queue(std::nullptr_t, TThreadMethod AMethod);
  // Runs AProc on the main thread and waits, without timeout, until it has
  // run. Any thread. The wait lasts until the main thread next runs the
  // queue (CheckSynchronize, or a WaitFor made there): a main thread that
  // blocks elsewhere while waiting for the sender deadlocks with it.
  // Throws: whatever AProc threw, on the calling thread; Exception when the
  // request is discarded unrun (DiscardMainThreadRequests, at program end).
  static void Synchronize(std::nullptr_t, TThreadProcedure AProc);
  static void Synchronize(std::nullptr_t, TThreadMethod AMethod);

  // Main thread only. Runs the requests waiting when it is called, in
  // order, one at a time; requests that arrive meanwhile wait for the next
  // call. Returns whether it ran any.
  // Throws: Exception when called on another thread.
  static bool CheckSynchronize();
  // Discards every waiting request unrun (its closure released; a waiting
  // Synchronize sender released with an Exception). Any thread; never
  // fails. Meant for program end, after the last CheckSynchronize.
  static void DiscardMainThreadRequests() noexcept;

  // Called, on the sending thread, after every request added to the queue,
  // so that an event loop can run CheckSynchronize without polling. AHook
  // must be cheap and must not throw, and must not send a request itself
  // (it is called under the hook's lock, which is not re-entrant). Its
  // instance must outlive the hook: replace it (an empty TMethod removes it)
  // before the instance goes. Once SetWakeMainThread returns, the previous
  // hook is no longer running nor will it be called again. Any thread.
  static void SetWakeMainThread(TMethod<> AHook) noexcept;
  // Receives what a queued request threw on the main thread (the default
  // writes it to standard error); null restores the default. It runs on the
  // main thread and must not throw (it is noexcept). Any thread may set it.
  using TExceptionHandler = void (*)(std::exception_ptr AError) noexcept;
  static void SetMainThreadExceptionHandler(TExceptionHandler AHandler) noexcept;

 protected:
  // Builds the object without a thread; MakeThread starts it once the whole
  // object is built.
  TThread();
  // Requires: BeforeDestruction has run (TThreadPtr sees to it).
  virtual ~TThread();

  // The body, on the new thread. What it throws is kept in FatalException;
  // the thread then ends.
  virtual void Execute() = 0;
  // Runs on the new thread in place of the body when the thread was
  // terminated before its body began, so that a class whose body would
  // have released waiters on its way out still does. Here: nothing. What
  // it throws is kept in FatalException, as for the body.
  virtual void ExecuteSkipped() {}

  // The class chain's shutdown: runs on the whole object before any
  // destructor, on the thread that frees the object. Overrides do their own
  // stop and join first and call the inherited one last. Here: Terminate,
  // then WaitFor. It must not throw: TThreadDeleter aborts when it does.
  virtual void BeforeDestruction();

 private:
  friend struct TThreadDeleter;

  void ThreadProc() noexcept;
  // ThreadProc's first and last steps: from the first to the last, a name
  // set from another thread reaches this one through FNative.
  void NameLifeBegins() noexcept;
  void NameLifeEnds() noexcept;
  void ApplyName() noexcept RTL_REQUIRES(FNameLock);

  // Any thread sets it (Terminate); the body reads it.
  std::atomic<bool> FTerminated{false};
  // Set by Start, under FJoinLock, once the thread exists; never cleared.
  std::atomic<bool> FStarted{false};
  // Set once the body has returned; FFatal is written before it is set.
  TEvent FDone;
  std::exception_ptr FFatal;
  // Held across the thread's creation and its join, system calls that run
  // no user code: a Start or WaitFor that meets it held sleeps until then.
  TLock FJoinLock;
  std::thread FHandle RTL_GUARDED_BY(FJoinLock);

  // The name as given, and what reaches the running thread: FNameLive is
  // true from ThreadProc's first step to its last, and FNative is then that
  // thread's own handle (the thread cannot end, nor be joined, while a
  // holder of FNameLock uses it); FInheritedName is the system name it
  // began with.
  mutable TLock FNameLock;
  std::string FName RTL_GUARDED_BY(FNameLock);
  bool FNameLive RTL_GUARDED_BY(FNameLock) = false;
  std::thread::native_handle_type FNative RTL_GUARDED_BY(FNameLock){};
  std::array<char, 16> FInheritedName RTL_GUARDED_BY(FNameLock){};
};

// Builds a T (a TThread) from AArgs without starting its body; Start()
// starts it. Freeing it unstarted never runs the body. Any thread.
// Throws: what the constructors throw (nothing is left behind then).
template <typename T, typename... A>
TThreadPtr<T> MakeSuspendedThread(A&&... AArgs) {
  static_assert(std::is_base_of_v<TThread, T>, "MakeThread builds thread objects");
  return TThreadPtr<T>(new T(std::forward<A>(AArgs)...));
}

// Builds a T (a TThread) from AArgs, then starts its body. Any thread.
// Throws: what the constructors throw; what Start throws when the thread
// cannot be created (Exception, or std::bad_alloc; the object is freed then).
template <typename T, typename... A>
TThreadPtr<T> MakeThread(A&&... AArgs) {
  TThreadPtr<T> Thread = MakeSuspendedThread<T>(std::forward<A>(AArgs)...);
  Thread->Start();
  return Thread;
}

// Builds a T (a TThread) from AArgs, names it AName (TThread::SetName), then
// starts its body: the thread begins with its name. Any thread.
// Throws: what MakeThread throws; std::bad_alloc when the name cannot be
// copied (the object is freed then, never started).
template <typename T, typename... A>
TThreadPtr<T> MakeNamedThread(std::string_view AName, A&&... AArgs) {
  TThreadPtr<T> Thread = MakeSuspendedThread<T>(std::forward<A>(AArgs)...);
  Thread->SetName(AName);
  Thread->Start();
  return Thread;
}

// Whether the calling thread is the main thread (the one that ran the
// program's static initialisation). Any thread.
[[nodiscard]] bool IsMainThread() noexcept;

}  // namespace rtl
