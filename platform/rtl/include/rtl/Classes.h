// The thread class and the main-thread queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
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
struct TThreadDeleter {
  void operator()(TThread* AThread) const noexcept;
};

// The owner's handle on a thread object. Releasing it (reset, destruction)
// stops, terminates and joins the thread before any destructor runs.
template <typename T>
using TThreadPtr = std::unique_ptr<T, TThreadDeleter>;

// A thread of the operating system with its object.
//
// Lifetime. Requires: the object lives on the heap and is owned by a
// TThreadPtr (the destructors are protected, so nothing else can free it).
// Guarantees:
//   - MakeThread<T>(...) builds the whole object, subclass constructors
//     included, and only then starts the body (Execute) on a new thread;
//   - a thread whose terminated flag is set before its body starts skips
//     the body;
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
  // only on an object from MakeSuspendedThread.
  // Throws: Exception if the thread was started before, or if the operating
  // system cannot create it ("Thread creation error: ...").
  void Start();

  // Sets the terminated flag. Only sets it: a body notices it when it looks.
  void Terminate() noexcept { FTerminated.store(true, std::memory_order_release); }
  [[nodiscard]] bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
  // True once the body has returned (or was skipped).
  [[nodiscard]] bool Finished() const noexcept { return FDone.WaitFor(0) == TWaitResult::wrSignaled; }

  // Blocks until the body has returned; returns at once for a thread that
  // was never started or has ended. Made on the main thread it keeps running
  // the main-thread queue (CheckSynchronize) while it waits, and returns as
  // soon as the thread has ended without running requests still waiting.
  // Throws: Exception when called on the thread itself (it would wait for
  // ever).
  void WaitFor();

  // What escaped the body, once Finished(); null before, and when nothing
  // escaped.
  [[nodiscard]] std::exception_ptr FatalException() const noexcept;

  // Thread objects are always freed by their owner: the flag is kept False.
  // Throws: Exception when asked to set it.
  [[nodiscard]] bool FreeOnTerminate() const noexcept { return false; }
  void SetFreeOnTerminate(bool AValue);

  // The thread object whose body runs on the calling thread; null on any
  // other thread (the main thread, say).
  [[nodiscard]] static TThread* CurrentThread() noexcept;

  // Sleeps the calling thread for AMilliseconds.
  static void Sleep(std::uint32_t AMilliseconds);
  // Milliseconds on a monotonic clock, 32 bits, wrapping about every 49.7
  // days. Differences taken as unsigned 32-bit values stay right across the
  // wrap.
  [[nodiscard]] static std::uint32_t GetTickCount() noexcept;
  // Tests only: adds ABias to every later GetTickCount, to bring the wrap
  // near. Thread-safe.
  static void SetTickCountBiasForTesting(std::uint32_t ABias) noexcept;

  // --- The main-thread queue -------------------------------------------
  // Requests from any thread to run a procedure on the main thread. Queue
  // and Synchronize share one first-in, first-out order; CheckSynchronize
  // (on the main thread) runs them. Called on the main thread, both run the
  // procedure at once. The only receiver is the main thread, hence the
  // nullptr in place of a thread object.

  // Hands AProc to the main thread and returns at once. An exception it
  // throws there goes to the main-thread exception handler.
  static void Queue(std::nullptr_t, TThreadProcedure AProc);
  static void Queue(std::nullptr_t, TThreadMethod AMethod);
  // Runs AProc on the main thread and waits until it has run.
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
  // Synchronize sender released with an Exception). Thread-safe.
  static void DiscardMainThreadRequests() noexcept;

  // Called, on the sending thread, after every request added to the queue,
  // so that an event loop can run CheckSynchronize without polling. AHook
  // must be cheap and must not throw. Once SetWakeMainThread returns, the
  // previous hook is no longer running nor will it be called again.
  static void SetWakeMainThread(TMethod<> AHook) noexcept;
  // Receives what a queued request threw on the main thread (the default
  // writes it to standard error). Must not throw.
  using TExceptionHandler = void (*)(std::exception_ptr AError) noexcept;
  static void SetMainThreadExceptionHandler(TExceptionHandler AHandler) noexcept;

 protected:
  TThread();
  // Requires: BeforeDestruction has run (TThreadPtr sees to it).
  virtual ~TThread();

  // The body, on the new thread.
  virtual void Execute() = 0;

  // The class chain's shutdown: runs on the whole object before any
  // destructor, on the thread that frees the object. Overrides do their own
  // stop and join first and call the inherited one last. Here: Terminate,
  // then WaitFor.
  virtual void BeforeDestruction();

 private:
  friend struct TThreadDeleter;

  void ThreadProc() noexcept;

  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  // Set once the body has returned; FFatal is written before it is set.
  TEvent FDone;
  std::exception_ptr FFatal;
  TLock FJoinLock;
  std::thread FHandle RTL_GUARDED_BY(FJoinLock);
};

// Builds a T (a TThread) from AArgs without starting its body.
template <typename T, typename... A>
TThreadPtr<T> MakeSuspendedThread(A&&... AArgs) {
  static_assert(std::is_base_of_v<TThread, T>, "MakeThread builds thread objects");
  return TThreadPtr<T>(new T(std::forward<A>(AArgs)...));
}

// Builds a T (a TThread) from AArgs, then starts its body.
// Throws: what the constructors throw; Exception when the thread cannot be
// created (the object is freed then).
template <typename T, typename... A>
TThreadPtr<T> MakeThread(A&&... AArgs) {
  TThreadPtr<T> Thread = MakeSuspendedThread<T>(std::forward<A>(AArgs)...);
  Thread->Start();
  return Thread;
}

// Whether the calling thread is the main thread (the one that ran the
// program's static initialisation).
[[nodiscard]] bool IsMainThread() noexcept;

}  // namespace rtl
