// TElegantThread: a data thread. Any thread may send it a procedure; it runs
// them one at a time, first in first out across all senders, on its own
// thread. The sender either goes on at once (Queue), or waits until its
// procedure has run (Synchronize), or waits and gets back what it returned
// or raised (Call). Data that only such procedures touch needs no lock of
// its own.
//
// Memory order: a request runs after the Queue, Synchronize or Call that
// sent it, so what the sender wrote before is visible to the procedure;
// Synchronize and Call return after their procedure has run, so what the
// procedure wrote (and Call's result) is visible to the sender afterwards.
//
// Errors of a request sent by Queue or Synchronize:
//   - a std::exception it raises is reported through the debug callback as
//     "DebugInfo:" + the sender's text + "\r\n" + "ErrMsg:" + the message
//     (with none set, through the default reporter: rtl::SetDefaultReporter);
//     the request counts as done, a waiting sender returns normally, and the
//     thread goes on with the next request;
//   - any other raised object releases a waiting sender (whose Synchronize
//     raises an ESyncFailure saying so) and then ends the loop: it ends up
//     in FatalException(); requests still pending are discarded.
// Whatever object raised on the data thread ends its loop (that one, or
// one the debug callback raises while reporting: see TSimpleThread), the
// senders still waiting are told soDiscardedLoopEnded.
// A request sent by Call hands whatever it raises back to its sender, who
// raises it again; the data thread reports nothing and goes on.
//
// Lifetime. Requires: the owner holds it in an rtl::TThreadPtr (made by
// rtl::MakeThread<TElegantThread>()) and frees it from another thread.
// Guarantees, when it is freed (and likewise when its loop ends, or when it
// was terminated before its thread began and that thread has finished):
//   - the request that is running, if any, runs to its end and its sender is
//     released; no further request starts;
//   - every pending request is discarded unrun: a queued request's callable
//     is destroyed at that moment; a waiting sender is released and its
//     Synchronize or Call raises an ESyncFailure;
//   - a Queue, Synchronize or Call made from then on raises an ESyncFailure
//     at once instead of sending a request that could never run;
//   - freeing returns only once no sender is inside the object: a send that
//     had made its claim on the list's tail word before freeing closed the
//     list either completes as sent (runs, or is discarded with its outcome)
//     or raises ESyncFailure. A send that comes to the list later may find
//     the object gone, as for any C++ object: start no send once freeing has
//     begun.
// To have everything sent run first, Drain before freeing.
//
// Do not hand it procedures of your own with ExeProcInThread: its loop runs
// ProcessSyncRec, and a hand-in of something else replaces that until the
// next Queue, Synchronize or Call puts it back. The request that is running
// when the hand-in comes runs to its end first; the rest wait for that send.
//
// Coroutines. Schedule() and Async(f) are awaitables for any C++20
// coroutine type (none is imposed): co_await Data->Schedule() resumes the
// coroutine as a request on the data thread, in order with every other
// request; co_await Data->Async(f) runs f there the same way and gives back
// what f returned, or raises what it raised. A coroutine resumes on the
// data thread, inside its request, right after f; only a request that never
// ran resumes it elsewhere, raising ESyncFailure: on the thread that
// discarded it (the data thread as its loop ends, or the thread freeing
// it), or, when its deadline passed first, on the process's deadline
// thread. To go on elsewhere, co_await another data thread's Schedule().
// Memory order: what the coroutine did before the co_await happens before
// f runs, and f (with its result) before the code after the co_await.
//
// Wait cycles. A Synchronize or Call made from a request running on
// another data thread is marked in a process-wide wait graph before it is
// sent (this request's thread waits on that one), and follows the marks of
// the threads it leads to; when they come back to the caller's thread (A's
// request waits on B, whose request waits on A, or longer, up to 16 data
// threads), nothing is sent and the call raises ESyncFailure (soWaitCycle),
// whose message names each thread of the cycle (its name, or "data thread
// #N") and the text of the request it runs. Every cycle makes at least one
// of its sends raise, whatever the timing; none raises without a cycle (a
// cycle counts when, at one moment, every request of it waits, or is about
// to send and wait, on the next; one that a discard, a refusal or a
// deadline would have ended counts too). A longer chain counts as no cycle
// and waits. Timed and cancellable sends take part as the others, and
// raise soWaitCycle at once rather than at their deadline; Queue, Drain and
// co_await (which block no thread) do not, nor do sends from threads that
// are no data thread, which cost nothing more. rtl::TThread::Synchronize's
// main-thread queue does not take part: a request that waits there while
// the main thread waits on its data thread deadlocks as before. How it
// works, and its memory order: toolkit/src/uWaitGraph.h.
//
// Stop tokens. Queue, Synchronize and Call take a std::stop_token where the
// standard library has one (the feature-test macro __cpp_lib_jthread: libc++
// 14 has none, and those overloads are then left out): a request whose token
// was stopped before it started never runs, and its waiting sender is
// released at once with ESyncFailure (soCancelled).
#pragma once

#include "rtl/Version.h"

#include <atomic>
#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <version>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "rtl/SysUtils.h"
#include "toolkit/uSimpleThread.h"
#include "toolkit/uStallWatch.h"
#include "toolkit/uSyncRecList.h"

namespace toolkit {

// ESyncFailure: what Queue, Synchronize and Call raise when their request
// did not run (it was discarded, or never sent) or when it ended the data
// thread's loop. Outcome() says which; the message says it in words, with
// the sender's text.
// Memory order: none of its own; it is raised on the sender's thread.
// Lifetime: a value, like rtl::Exception: copies share its message and
// cannot fail, and one object may be read by several threads at once.
class ESyncFailure : public rtl::Exception {
 public:
  // Any thread. Throws: std::bad_alloc (as rtl::Exception does).
  ESyncFailure(TSyncOutcome AOutcome, std::string AMessage) : rtl::Exception(std::move(AMessage)), FOutcome(AOutcome) {}
  // How the request ended: never soPending nor soDone.
  [[nodiscard]] TSyncOutcome Outcome() const noexcept { return FOutcome; }

 private:
  TSyncOutcome FOutcome;
};

// What Queue takes: anything it can keep a copy of and call without
// arguments.
template <typename F>
concept Queueable = std::invocable<std::add_lvalue_reference_t<std::decay_t<F>>>;

// What Synchronize and Call take: anything they can call without arguments
// where the caller has it (a lambda, a function, a method, a closure).
template <typename F>
concept CallableWithoutArguments = std::invocable<F&>;

// When a waiting send gives up: a point on the steady clock, given as one
// (std::chrono::steady_clock::now() + 2s) or as a duration from the moment
// the deadline is made (100ms, std::chrono::seconds(2)). A duration of
// zero or less (or not a number) has passed already; one beyond the clock's
// range never passes (rtl::DeadlineAfter). A value; any thread.
class TDeadline {
 public:
  using TClock = std::chrono::steady_clock;
  // NOLINTNEXTLINE(google-explicit-constructor): a time point is a deadline
  TDeadline(TClock::time_point AAt) noexcept : FAt(AAt) {}
  template <typename Rep, typename Period>
  // NOLINTNEXTLINE(google-explicit-constructor): so is a duration from now
  TDeadline(std::chrono::duration<Rep, Period> AFromNow) noexcept : FAt(rtl::DeadlineAfter(AFromNow)) {}
  [[nodiscard]] TClock::time_point At() const noexcept { return FAt; }

 private:
  TClock::time_point FAt;
};

// How a Drain ended.
enum class TDrainResult : std::uint8_t {
  drDrained,   // every request sent before the Drain began has run (or was withdrawn by its sender)
  drTimedOut,  // the deadline passed first: what was pending still is
  drEnded,     // the thread was terminated, is being freed or its loop ended first: what was pending was discarded
};

// What an observer is told of a request (TElegantThread::SetObserver):
// it is about to start, or it has ended.
enum class TRequestPhase : std::uint8_t {
  rpBefore,  // just before it starts
  rpAfter,   // once it has returned or raised
};

// An observer of a data thread's requests, for tracing and metrics: called
// on the data thread with the phase and the request's text.
using TRequestObserver = std::function<void(TRequestPhase APhase, std::string_view ADebugInfo)>;

namespace detail {

struct TAwaitTimer;
struct TWaitNode;

// What the data thread, a discard and the deadline thread see of an await:
// it lives in the awaitable, in the coroutine's frame, and the request's
// record points to it. The fields are written before the request is
// published (Outcome by whoever resumes, just before the resume) and read
// by the one thread that resumes the coroutine.
struct TAwaitState : TWithdrawState {
  std::coroutine_handle<> Handle;
  // Async's: runs the callable on the data thread and keeps what it
  // returned or raised. Null for Schedule.
  void (*Body)(TAwaitState& AState) noexcept = nullptr;
  // soPending until a request that did not run resumes it with its outcome.
  TSyncOutcome Outcome = TSyncOutcome::soPending;
  // A timed await's entry on the deadline thread's list, or null.
  TAwaitTimer* Timer = nullptr;
};

// A timed await's entry on the deadline thread's list, in the awaitable.
// Prev, Next (while Linked), Linked and Firing are guarded by that list's
// lock; the rest is written before the entry is added, and Waited and
// Running by the deadline thread when it withdraws the request, before it
// resumes the coroutine.
struct TAwaitTimer {
  TAwaitTimer* Prev = nullptr;
  TAwaitTimer* Next = nullptr;
  std::chrono::steady_clock::time_point At;  // the deadline
  bool Linked = false;                       // on the list
  bool Firing = false;                       // taken off it by the deadline thread, which decides it now
  bool Withdrawn = false;                    // the deadline thread's decision; its own
  TSyncRecList* List = nullptr;
  TSyncRec* Rec = nullptr;
  TAwaitState* State = nullptr;
  std::chrono::steady_clock::time_point Sent;
  std::chrono::steady_clock::duration Waited{};
  TSyncRecList::TRunningText Running;
};

}  // namespace detail

class TElegantThread : public TSimpleThread {
 public:
  // The thread body starts once rtl::MakeThread has built the whole object:
  // rtl::MakeThread<TElegantThread>(), from any thread. The debug callback
  // (SetOnDebugMsg) receives the error reports of requests.
  // Throws: std::bad_alloc; what rtl::MakeThread raises when no thread can
  // be created.
  explicit TElegantThread(bool AAllowedActiveX = false);

  // Send AFunc (any callable without arguments: a lambda, a method, a
  // closure) to run on the data thread after every request sent before it,
  // and return at once. ADebugInfo names the request in an error report. An
  // empty method or closure is sent and runs nothing.
  // Costs no allocation for a callable of up to kInlineCallable bytes that
  // moves without throwing (a lambda capturing up to six pointers, a
  // method, a closure) and a text of up to kInlineText characters; a larger
  // one is kept on the heap until the request has run.
  // Any thread, including the data thread from inside a request.
  // Throws: ESyncFailure (soNotSent) when the thread has been terminated,
  // is being destroyed or its loop has ended (nothing is sent);
  // std::bad_alloc when memory runs out, and whatever copying AFunc raises
  // (nothing is sent, nothing leaks).
  template <Queueable F>
  void Queue(F&& AFunc, std::string_view ADebugInfo = {});
  void Queue(rtl::TThreadMethod AMethod, std::string_view ADebugInfo = {});
  void Queue(rtl::TThreadProcedure AProcedure, std::string_view ADebugInfo = {});

  // The same, then wait (no messages served) until the request has run.
  // AFunc is run where it is, not copied. Returns normally also when the
  // procedure raised a std::exception (which went to the debug callback).
  // Costs no allocation.
  // With a deadline: withdrawn or run. If the deadline passes before the
  // request started, it is withdrawn and never runs, and the call raises
  // ESyncFailure (soTimedOut); once it has started, the call waits for its
  // end and returns as without a deadline (AFunc lives on the caller's
  // stack, so it cannot be left behind).
  // Any thread except the data thread itself.
  // Throws, after the wait: ESyncFailure when the request was discarded
  // unrun (the thread was destroyed or terminated, or its loop ended first:
  // soDiscarded...), withdrawn (soTimedOut: the message names the request's
  // text, how long it waited and the text of the request the data thread
  // was running then; std::bad_alloc instead when that message cannot be
  // made, the request withdrawn all the same), or when it raised an object
  // not derived from std::exception (soRaisedOther).
  // Throws at once, with nothing sent: ESyncFailure (soNotSentOwnThread)
  // when called from a request on this same data thread (it would wait for
  // ever behind itself); ESyncFailure (soWaitCycle) when called from a
  // request on another data thread and the wait would close a cycle of
  // waits (see "Wait cycles" above; std::bad_alloc instead when that
  // message cannot be made); and as Queue does.
  template <CallableWithoutArguments F>
  void Synchronize(F&& AFunc, std::string_view ADebugInfo = {});
  template <CallableWithoutArguments F>
  void Synchronize(F&& AFunc, TDeadline ADeadline, std::string_view ADebugInfo = {});
  void Synchronize(rtl::TThreadMethod AMethod, std::string_view ADebugInfo = {});
  void Synchronize(rtl::TThreadProcedure AProcedure, std::string_view ADebugInfo = {});
  void Synchronize(rtl::TThreadMethod AMethod, TDeadline ADeadline, std::string_view ADebugInfo = {});
  void Synchronize(rtl::TThreadProcedure AProcedure, TDeadline ADeadline, std::string_view ADebugInfo = {});

  // Runs AFunc (any callable without arguments) on the data thread, in the
  // same order and with the same wait as Synchronize, and returns what it
  // returned: a value (moved out, so a move-only one too), a reference, or
  // nothing. What AFunc raises, a std::exception or any other object, is
  // raised again here, the same object; the debug callback is not told and
  // the data thread goes on with the next request. AFunc runs where it is,
  // not copied; an empty method or closure runs nothing. Costs no
  // allocation (but what AFunc does).
  // Any thread except the data thread itself.
  // With a deadline: withdrawn or run, as for Synchronize.
  // Throws: what AFunc raised, after the wait; ESyncFailure when the
  // request was discarded unrun (soDiscarded...) or withdrawn (soTimedOut),
  // after the wait; at once, with nothing sent, as Synchronize does.
  template <CallableWithoutArguments F>
  decltype(auto) Call(F&& AFunc, std::string_view ADebugInfo = {});
  template <CallableWithoutArguments F>
  decltype(auto) Call(F&& AFunc, TDeadline ADeadline, std::string_view ADebugInfo = {});

#if defined(__cpp_lib_jthread)
  // Queue, Synchronize and Call that AToken may cancel: a request whose
  // token was stopped before it started does not run (a queued callable is
  // destroyed unrun, on the data thread; a waiting sender is released at
  // once, by the stop, and raises ESyncFailure soCancelled). A stop after
  // the start changes nothing but what the procedure reads from the token
  // (capture it to read it). A token that can never be stopped costs
  // nothing beyond the plain call; one that can costs a stop callback's
  // registration, and Queue keeps a copy of the token in the request.
  // Synchronize and Call with a token already stopped send nothing. Who
  // may call them and what else they throw: as without a token.
  template <Queueable F>
  void Queue(F&& AFunc, std::stop_token AToken, std::string_view ADebugInfo = {});
  template <CallableWithoutArguments F>
  void Synchronize(F&& AFunc, std::stop_token AToken, std::string_view ADebugInfo = {});
  template <CallableWithoutArguments F>
  void Synchronize(F&& AFunc, TDeadline ADeadline, std::stop_token AToken, std::string_view ADebugInfo = {});
  template <CallableWithoutArguments F>
  std::invoke_result_t<F&> Call(F&& AFunc, std::stop_token AToken, std::string_view ADebugInfo = {});
  template <CallableWithoutArguments F>
  std::invoke_result_t<F&> Call(F&& AFunc, TDeadline ADeadline, std::stop_token AToken,
                                std::string_view ADebugInfo = {});
#endif

  // --- Coroutines ---------------------------------------------------------
  // The awaitables Schedule and Async return: awaited once each, where
  // they were made (co_await Data->Async(f)); neither copied nor moved.
  template <bool ATimed>
  class TAwaitBase;
  template <bool ATimed>
  class TScheduleAwaiter;
  template <typename F, bool ATimed>
  class TAsyncAwaiter;

  // co_await Data->Schedule() suspends the coroutine and resumes it on the
  // data thread, as a request sent then, after every request sent before
  // it: the code after the co_await runs there, as that request, until the
  // coroutine next suspends or ends (later requests wait for it; what its
  // resume raises, when its promise raises from unhandled_exception, counts
  // as the request's raise). ADebugInfo names the request.
  // Costs no allocation: the awaitable is in the coroutine's frame and the
  // request points to it (a text of up to kInlineText characters is kept
  // in the request, a longer one on the heap).
  // With a deadline: withdrawn or run, as for Synchronize. If the deadline
  // passes before the request started, it is withdrawn and the coroutine
  // resumes on the deadline thread (one for the process, started by the
  // first timed await), raising ESyncFailure soTimedOut; go on elsewhere
  // from there at once: while it runs there, no other deadline is kept.
  // A request that never runs (the thread is freed or terminated, or its
  // loop ends, first) resumes the coroutine once, on the thread that
  // discards it, raising ESyncFailure soDiscarded...: the data thread at
  // its loop's end or the thread freeing it, inside that freeing. There the
  // coroutine must not free this data thread (it is being freed; from its
  // own thread that aborts), nor wait for what the freeing waits for, and
  // its resume must not raise (the discard cannot pass it on: the program
  // ends).
  // Refused (the thread is terminated, drained, being freed or its loop
  // has ended): the coroutine does not suspend, and the co_await raises
  // ESyncFailure soNotSent at once.
  // A coroutine awaiting must not be destroyed before it resumes.
  // Any thread, the data thread too (there it lets the requests sent
  // before run first).
  // Throws, from the co_await: as above; std::bad_alloc (a long text, the
  // deadline thread's start), std::system_error (the deadline thread's
  // start), and rtl::Exception when the same awaitable is awaited twice.
  [[nodiscard]] TScheduleAwaiter<false> Schedule(std::string_view ADebugInfo = {}) noexcept;
  [[nodiscard]] TScheduleAwaiter<true> Schedule(TDeadline ADeadline, std::string_view ADebugInfo = {}) noexcept;

  // co_await Data->Async(f) runs AFunc (any callable without arguments) on
  // the data thread, as Schedule's request would, and resumes the coroutine
  // there right after it: the co_await gives back what AFunc returned (a
  // value, moved out, so a move-only one too; a reference; nothing) or
  // raises what it raised, the same object, as Call does. An lvalue AFunc
  // is run where it is (it must live until the co_await ends); an rvalue is
  // moved into the awaitable. An empty method or closure runs nothing.
  // With a deadline, discarded, refused, costs, callers: as Schedule; a
  // withdrawn or discarded AFunc never runs.
  // Throws, from the co_await: what AFunc raised; as Schedule; Async
  // itself throws what moving AFunc raises.
  template <CallableWithoutArguments F>
  [[nodiscard]] TAsyncAwaiter<F, false> Async(F&& AFunc, std::string_view ADebugInfo = {});
  template <CallableWithoutArguments F>
  [[nodiscard]] TAsyncAwaiter<F, true> Async(F&& AFunc, TDeadline ADeadline, std::string_view ADebugInfo = {});

  // Refuses every later send (it raises ESyncFailure, soNotSent) and waits,
  // until ADeadline at most, until every request sent before it began has
  // run (or was withdrawn by its sender); returns how that ended. Meant
  // before freeing, so that nothing sent is discarded. The thread stays as
  // it was otherwise: free it as usual. Its own empty request counts in
  // PendingCount until it has run.
  // A request that never returns keeps the Drain until its deadline
  // (drTimedOut), and then keeps the freeing, which waits for the running
  // request, for ever. After drTimedOut a later Drain waits again for what
  // is still pending. On a thread never started, a Drain without a deadline
  // waits until the thread is freed (drEnded). A procedure handed in with
  // ExeProcInThread while it waits (see above: misuse) keeps the data
  // thread from the pending requests until a send puts the processing
  // back, and draining refuses every send: that Drain ends at its deadline.
  // Costs no allocation, unless its request needs a new chunk of the list.
  // Any thread except the data thread itself.
  // Throws: ESyncFailure (soNotSentOwnThread) when called from a request on
  // this same data thread; std::bad_alloc when the list cannot grow for its
  // request (nothing is sent, the list is not draining).
  TDrainResult Drain(TDeadline ADeadline = TDeadline(TDeadline::TClock::time_point::max()));

  // How many requests wait to run (sent and not started; a withdrawn one
  // counts until the data thread has passed it). For tests and diagnostics;
  // the answer may be stale by the time it is read. Any thread.
  [[nodiscard]] std::int32_t PendingCount() noexcept;

  // --- Watching the requests ---------------------------------------------
  // Sets the observer, or clears it with an empty one. It is called on the
  // data thread with rpBefore just before each request starts and rpAfter
  // once it has ended (returned or raised; before a std::exception it
  // raised is reported), each time with the request's text. A request that
  // never starts (withdrawn, cancelled, discarded) is not seen.
  // It takes effect in order with the requests: it is sent as a request
  // itself (queued, with the text "SetObserver"), so every request sent
  // after this call returned is seen by the new observer, and every one
  // before by the old one, that request included; the one replaced is
  // destroyed on the data thread once that request has ended.
  // Unset, it costs the data thread one load and branch per request.
  // What the observer raises is caught: the request runs all the same, its
  // sender is told as usual, and the raise is reported after the request
  // (after the request's own report) through the debug callback, or the
  // default reporter, as "DebugInfo:" + text + "\r\nErrMsg:the observer
  // raised before the request: " (or "after") + its message. Like a
  // request, it must not Synchronize or Call on its own data thread.
  // Any thread, the data thread too.
  // Throws: ESyncFailure (soNotSent) when the thread has been terminated or
  // drained, is being freed or its loop has ended (the observer is
  // dropped); std::bad_alloc.
  void SetObserver(TRequestObserver AObserver);

  // Sets the stall report: ACallback receives a TStallReport when the
  // running request has run longer than AThreshold, or a waiting sender
  // has waited longer; at most one report a threshold, as long as the
  // stall lasts. An empty callback clears it. Takes effect when the call
  // returns: a watcher thread (named "stall watch") runs from then on and
  // samples the data thread every half threshold, so a stall is reported
  // between one and one and a half thresholds after it began (a request
  // already running counts from the call). Only the senders (Synchronize,
  // Call, Drain) that begin their wait after the call are listed.
  // Setting it again replaces it; every call, clearing included, first
  // stops the watcher that runs, and waits for a callback that is running.
  // Cost: none without a callback (no clock read, no atomic write on the
  // data thread or the sender: the sender reads one flag). With one, the
  // data thread's path is as without; each waiting sender reads the clock
  // and writes its text and the time into its thread's own slot, under
  // that slot's lock, as it begins and as it ends its wait (the first
  // watched wait of a thread adds its slot to a process-wide registry);
  // each report costs a heavy barrier (a membarrier system call on Linux)
  // to read the running request's text.
  // The callback runs on the watcher thread, never on the data thread nor
  // at the same time as itself. It may Queue to this data thread and do
  // anything but: call SetStallReport on this data thread (that raises
  // rtl::Exception), free it (the program aborts with a message: freeing
  // waits for the callback), or wait for it (a Synchronize or Call waits
  // behind the stalled request, and no report comes meanwhile). What it
  // raises is reported through the debug callback (or the default
  // reporter) as "DebugInfo:stall report\r\nErrMsg:" + its message, and the
  // watch goes on. Freeing the data thread first stops and joins the
  // watcher, waiting for a callback that is running; no report comes
  // while the freeing waits for the running request.
  // Any thread but the watcher's.
  // Throws: rtl::Exception from the callback itself, for a threshold under
  // 1 ms with a callback, and, with a callback, once freeing has begun;
  // std::system_error when the watcher cannot be started (then none runs).
  void SetStallReport(std::chrono::steady_clock::duration AThreshold, TStallCallback ACallback);

 protected:
  // Only rtl::TThreadPtr frees the object (see Lifetime).
  ~TElegantThread() override;

  // TerminateAndWait; discard the pending requests; then the inherited
  // shutdown. Runs on the freeing thread.
  void BeforeDestruction() override;
  // The inherited loop, on the data thread; whichever way it ends, the list
  // is closed and the pending requests are discarded.
  void Execute() override;
  // The thread was terminated before its loop began: the list is closed and
  // what was sent is discarded all the same.
  void ExecuteSkipped() override;

  // Hands ProcessSyncRec to the loop. Any thread. A sender calls it when
  // the data thread went idle, or when a procedure of someone else's took
  // the slot; the data thread itself when a report raised.
  void TriggerProcess() noexcept;

 private:
  // Writes a claimed record's payload and text: a function and its state,
  // so that the claim itself need not be a template.
  struct TWriter {
    void (*Write)(void* AState, TSyncRec& ARec) noexcept;
    void* State;
  };

  // Runs on the data thread: runs the published requests in order, looking
  // before each whether freeing has begun or another procedure took the
  // slot; waits a moment for more when the list is empty, then goes idle.
  void ProcessSyncRec();
  // Waits for the next request: spins for a moment, then, when nothing is
  // claimed, marks the list idle and returns false.
  bool AwaitRequest();
  // Whether the data thread must stop taking requests.
  [[nodiscard]] bool StopTaking() const noexcept {
    // Freeing asks the running request to stop before it sets the
    // terminated flag, so a request that returns on the stop request would
    // otherwise be followed by the next one, in the moment before the loop
    // sees the flag.
    return FDestroying.load(std::memory_order_acquire) || Terminated();
  }
  // Runs one request taken from the list and completes it.
  void RunRequest(TSyncRec& ARec);
  // Reports E, raised by ARec, through the debug callback.
  void ReportRaised(const TSyncRec& ARec, const std::exception& E);
  // RunRequest with an observer set: the observer's calls around the
  // request's run, and the reports of what they raised.
  void RunObserved(TSyncRec& ARec);
  // Where the stall watch reports what its callback raised: DoDebugMsg.
  static void ReportStallError(void* AThread, const std::string& AReport);
  // A Synchronize record's contents, and how a sender writes them.
  struct TWaitingState;
  // What a send claims: a plain record; a withdrawable one (its sender is
  // counted inside until it has left); a drain's marker, withdrawable,
  // which refuses every later claim but a drain's.
  enum class TClaimKind : std::uint8_t { ckPlain, ckWithdrawable, ckDrain };
  // Claims AUnits units, writes them with AWriter, publishes and wakes the
  // data thread if needed; returns the record, or null when nothing may be
  // sent any more. Once it has claimed, nothing fails until the publish,
  // nor waits for another sender but for locks nobody holds for longer
  // than a few field writes: the growth lock (about once a chunk, to link
  // the next one), and the wake's (the slot lock, and a futex wake).
  [[nodiscard]] TSyncRec* Append(std::uint32_t AUnits, TWriter AWriter, TClaimKind AKind);
  template <typename TStored, typename TMake>
  void SendStored(TMake&& AMake, std::string_view ADebugInfo, const char* AWho);
  // What may end a waiting send before its request started: a deadline, a
  // stop token (one that can be stopped); either may be absent.
  struct TWaitLimits {
    const TDeadline* Deadline = nullptr;
#if defined(__cpp_lib_jthread)
    const std::stop_token* Token = nullptr;
#endif
    [[nodiscard]] bool Any() const noexcept {
#if defined(__cpp_lib_jthread)
      if (Token != nullptr) return true;
#endif
      return Deadline != nullptr;
    }
  };
  // Synchronize's and Call's body for any callable: a function is sent by
  // its address, an rtl method or closure by a procedure that runs nothing
  // when it is empty.
  template <typename TFunc>
  void SynchronizeAny(TFunc& AFunc, std::string_view ADebugInfo, TWaitLimits ALimits, const char* AWho);
  // Sends a request whose payload is ACallable and the waiter, then waits,
  // until the deadline or the stop of ALimits when given; raises
  // ESyncFailure, naming AWho, when it did not run or ended the loop.
  void SendAndWait(const TSyncRecOps& AOps, void* ACallable, std::string_view ADebugInfo, const char* AWho,
                   TWaitLimits ALimits);
  // The waiting of SendAndWait with limits: the outcome, soTimedOut once
  // withdrawn at the deadline (ARunning then says what ran), soCancelled
  // once withdrawn by a stop. Leaves the senders inside: from its return on,
  // the object may be gone.
  TSyncOutcome AwaitOrWithdraw(TSyncRec& ARec, TSyncWaiter& AWaiter, TWaitLimits ALimits,
                               TSyncRecList::TRunningText& ARunning) noexcept;
  // Sends an await's request, whose record points to AState; with ATimer
  // it is withdrawable and on the deadline thread's list. Returns false,
  // with AState.Outcome soNotSent, when it was refused; true once it is
  // published, after which it touches nothing of AState (the coroutine may
  // be running already).
  bool SendAwait(detail::TAwaitState& AState, std::string_view ADebugInfo, detail::TAwaitTimer* ATimer);
  // Closes the list and discards what it holds, telling waiting senders
  // AReason. Once it has run, nothing more is appended.
  void Discard(TSyncOutcome AReason) noexcept;
  // Raises the ESyncFailure for AOutcome, whose message names AWho (the
  // call) and ADebugInfo.
  [[noreturn]] static void ThrowFailure(TSyncOutcome AOutcome, const char* AWho, std::string_view ADebugInfo);
  // The same for a withdrawn request that had waited AWaited.
  [[noreturn]] static void ThrowTimedOut(const char* AWho, std::string_view ADebugInfo,
                                         std::chrono::steady_clock::duration AWaited,
                                         const TSyncRecList::TRunningText& ARunning);

  // Marks AWaiter's send, from a request running on the calling data
  // thread (whose node is ASelf), in the wait graph as a wait on this
  // thread; raises ESyncFailure (soWaitCycle), the mark cleared, when the
  // marks lead back to ASelf.
  void MarkWait(detail::TWaitNode& ASelf, TSyncWaiter& AWaiter, std::string_view ADebugInfo, const char* AWho);

  TSyncRecList FSyncRecList;
  // This thread's node in the wait graph (toolkit/src/uWaitGraph.h): from
  // the constructor to the destructor; the node itself is never freed.
  detail::TWaitNode* const FWaitNode;
  // Set when destruction begins: tells a loop end by destruction from one by
  // a plain Terminate.
  std::atomic<bool> FDestroying{false};
  // The observer, or null: the data thread's own, read before each request
  // and written only by SetObserver's request.
  std::unique_ptr<TRequestObserver> FObserver;
  // The stall reports' watcher.
  detail::TStallWatch FStallWatch{FSyncRecList, &TElegantThread::ReportStallError, this};
};

// --- The templates' definitions ------------------------------------------

namespace detail {

// What Call sends: it runs the caller's callable and keeps, in the caller's
// frame, what it returned or raised, so that nothing escapes to the data
// thread. Written on the data thread before the sender's signal is set,
// read by the sender after its wait.
template <typename TFunc>
class TCallFrame {
 public:
  using TResult = std::invoke_result_t<TFunc&>;
  static_assert(std::is_void_v<TResult> || std::is_reference_v<TResult> || std::is_move_constructible_v<TResult>,
                "Call returns its procedure's result by moving it: the result type must be movable");

  explicit TCallFrame(TFunc& AFunc) noexcept : FFunc(std::addressof(AFunc)) {}

  // On the data thread. Never raises: what the callable raises is kept.
  void operator()() noexcept {
    try {
      if constexpr (kIsRtlProc) {
        if (!FFunc->Assigned()) return;
      }
      if constexpr (std::is_void_v<TResult>) {
        std::invoke(*FFunc);
      } else if constexpr (std::is_reference_v<TResult>) {
        TResult Ref = std::invoke(*FFunc);  // a named reference: an lvalue, whatever kind it is
        FResult = std::addressof(Ref);
      } else {
        FResult.emplace(std::invoke(*FFunc));
      }
    } catch (...) {
      FError = std::current_exception();
    }
  }
  // On the sender, once the request has run: the result, or what was
  // raised, raised again.
  TResult Take() {
    if (FError != nullptr) std::rethrow_exception(FError);
    if constexpr (std::is_reference_v<TResult>) {
      return static_cast<TResult>(*FResult);
    } else if constexpr (!std::is_void_v<TResult>) {
      return std::move(*FResult);
    }
  }

 private:
  static constexpr bool kIsRtlProc = std::is_same_v<std::remove_cv_t<TFunc>, rtl::TThreadMethod> ||
                                     std::is_same_v<std::remove_cv_t<TFunc>, rtl::TThreadProcedure> ||
                                     std::is_same_v<std::remove_cv_t<TFunc>, rtl::TProcedure>;
  using TStored = std::conditional_t<
      std::is_void_v<TResult>, std::nullptr_t,
      std::conditional_t<std::is_reference_v<TResult>, std::remove_reference_t<TResult>*, std::optional<TResult>>>;

  TFunc* FFunc;
  TStored FResult{};
  std::exception_ptr FError;
};

// The procedures that a method or a closure is sent as: an empty one runs
// nothing.
struct TMethodCall {
  rtl::TThreadMethod Method;
  void operator()() const {
    if (Method.Assigned()) Method();
  }
};
struct TClosureCall {
  rtl::TThreadProcedure Procedure;
  void operator()() const {
    if (Procedure.Assigned()) Procedure.Invoke();
  }
};
template <typename TFunc>
struct TRunnable {
  using Type = TFunc;
};
template <>
struct TRunnable<rtl::TThreadMethod> {
  using Type = TMethodCall;
};
template <>
struct TRunnable<rtl::TThreadProcedure> {
  using Type = TClosureCall;
};
template <typename TFunc>
using TRunnableOf = typename TRunnable<TFunc>::Type;

#if defined(__cpp_lib_jthread)
// A queued callable that does not run once its token was stopped.
template <typename TFunc>
struct TStopChecked {
  TFunc Func;
  std::stop_token Token;
  void operator()() {
    if (!Token.stop_requested()) Func();
  }
};
#endif

}  // namespace detail

template <typename TStored, typename TMake>
void TElegantThread::SendStored(TMake&& AMake, std::string_view ADebugInfo, const char* AWho) {
  static_assert(std::is_nothrow_invocable_r_v<TStored, TMake&>);
  static_assert(detail::kStoredInline<TStored>);
  // Everything that can fail happens before the claim: once a place is
  // claimed, the data thread waits for its record.
  std::unique_ptr<char[]> HeapText;
  if (ADebugInfo.size() > TSyncRec::kInlineText) {
    HeapText = std::make_unique<char[]>(ADebugInfo.size());
    std::memcpy(HeapText.get(), ADebugInfo.data(), ADebugInfo.size());
  }
  struct TState {
    TMake& Make;
    std::string_view Text;
    char* HeapText = nullptr;
  } State{AMake, ADebugInfo, HeapText.get()};
  const std::uint32_t Units = 1 + TSyncRec::UnitsFor(sizeof(TStored)) + TSyncRec::TextUnitsFor(ADebugInfo.size());
  const TWriter Writer{[](void* AState, TSyncRec& ARec) noexcept {
                         TState& S = *static_cast<TState*>(AState);
                         ARec.FOps = &detail::TQueuedOps<TStored>::kOps;
                         ::new (ARec.Payload()) TStored(S.Make());
                         ARec.StoreText(S.Text, S.HeapText);
                       },
                       &State};
  if (Append(Units, Writer, TClaimKind::ckPlain) == nullptr) ThrowFailure(TSyncOutcome::soNotSent, AWho, ADebugInfo);
  (void)HeapText.release();  // the record owns it now (the analyzer does not follow the writer that stored it)
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)

template <Queueable F>
void TElegantThread::Queue(F&& AFunc, std::string_view ADebugInfo) {
  using TFunc = std::decay_t<F>;
  if constexpr (detail::kStoredInline<TFunc> && std::is_nothrow_constructible_v<TFunc, F&&>) {
    SendStored<TFunc>([&]() noexcept { return TFunc(std::forward<F>(AFunc)); }, ADebugInfo, "Queue");
  } else if constexpr (detail::kStoredInline<TFunc>) {
    TFunc Local(std::forward<F>(AFunc));  // a copy that may raise, before anything is claimed
    SendStored<TFunc>([&]() noexcept { return TFunc(std::move(Local)); }, ADebugInfo, "Queue");
  } else {
    using TStored = detail::THeapCallable<TFunc>;
    auto Heap = std::make_unique<TFunc>(std::forward<F>(AFunc));
    SendStored<TStored>([&]() noexcept { return TStored{std::move(Heap)}; }, ADebugInfo, "Queue");
  }
}

template <typename TFunc>
void TElegantThread::SynchronizeAny(TFunc& AFunc, std::string_view ADebugInfo, TWaitLimits ALimits, const char* AWho) {
  if constexpr (std::is_function_v<TFunc>) {
    TFunc* Pointer = &AFunc;  // a function is no object: send a pointer to it
    SynchronizeAny(Pointer, ADebugInfo, ALimits, AWho);
  } else if constexpr (std::is_same_v<std::remove_cv_t<TFunc>, rtl::TThreadMethod>) {
    detail::TMethodCall Procedure{AFunc};
    SynchronizeAny(Procedure, ADebugInfo, ALimits, AWho);
  } else if constexpr (std::is_same_v<std::remove_cv_t<TFunc>, rtl::TThreadProcedure>) {
    detail::TClosureCall Procedure{AFunc};
    SynchronizeAny(Procedure, ADebugInfo, ALimits, AWho);
  } else {
    void* const Callable = const_cast<void*>(static_cast<const void*>(std::addressof(AFunc)));
    if (!ALimits.Any())
      SendAndWait(detail::TWaitingOps<TFunc>::kOps, Callable, ADebugInfo, AWho, ALimits);
    else
      SendAndWait(detail::TWaitingOps<TFunc, true>::kOps, Callable, ADebugInfo, AWho, ALimits);
  }
}

template <CallableWithoutArguments F>
void TElegantThread::Synchronize(F&& AFunc, std::string_view ADebugInfo) {
  SynchronizeAny(AFunc, ADebugInfo, {}, "Synchronize");
}

template <CallableWithoutArguments F>
void TElegantThread::Synchronize(F&& AFunc, TDeadline ADeadline, std::string_view ADebugInfo) {
  SynchronizeAny(AFunc, ADebugInfo, {.Deadline = &ADeadline}, "Synchronize");
}

template <CallableWithoutArguments F>
decltype(auto) TElegantThread::Call(F&& AFunc, std::string_view ADebugInfo) {
  detail::TCallFrame<std::remove_reference_t<F>> Frame(AFunc);
  SynchronizeAny(Frame, ADebugInfo, {}, "Call");
  return Frame.Take();
}

template <CallableWithoutArguments F>
decltype(auto) TElegantThread::Call(F&& AFunc, TDeadline ADeadline, std::string_view ADebugInfo) {
  detail::TCallFrame<std::remove_reference_t<F>> Frame(AFunc);
  SynchronizeAny(Frame, ADebugInfo, {.Deadline = &ADeadline}, "Call");
  return Frame.Take();
}

#if defined(__cpp_lib_jthread)

template <Queueable F>
void TElegantThread::Queue(F&& AFunc, std::stop_token AToken, std::string_view ADebugInfo) {
  if (!AToken.stop_possible()) {
    Queue(std::forward<F>(AFunc), ADebugInfo);
    return;
  }
  using TRun = detail::TRunnableOf<std::decay_t<F>>;
  Queue(detail::TStopChecked<TRun>{TRun{std::forward<F>(AFunc)}, std::move(AToken)}, ADebugInfo);
}

template <CallableWithoutArguments F>
void TElegantThread::Synchronize(F&& AFunc, std::stop_token AToken, std::string_view ADebugInfo) {
  SynchronizeAny(AFunc, ADebugInfo, {.Token = AToken.stop_possible() ? &AToken : nullptr}, "Synchronize");
}

template <CallableWithoutArguments F>
void TElegantThread::Synchronize(F&& AFunc, TDeadline ADeadline, std::stop_token AToken, std::string_view ADebugInfo) {
  SynchronizeAny(AFunc, ADebugInfo, {&ADeadline, AToken.stop_possible() ? &AToken : nullptr}, "Synchronize");
}

template <CallableWithoutArguments F>
std::invoke_result_t<F&> TElegantThread::Call(F&& AFunc, std::stop_token AToken, std::string_view ADebugInfo) {
  detail::TCallFrame<std::remove_reference_t<F>> Frame(AFunc);
  SynchronizeAny(Frame, ADebugInfo, {.Token = AToken.stop_possible() ? &AToken : nullptr}, "Call");
  return Frame.Take();
}

template <CallableWithoutArguments F>
std::invoke_result_t<F&> TElegantThread::Call(F&& AFunc, TDeadline ADeadline, std::stop_token AToken,
                                              std::string_view ADebugInfo) {
  detail::TCallFrame<std::remove_reference_t<F>> Frame(AFunc);
  SynchronizeAny(Frame, ADebugInfo, {&ADeadline, AToken.stop_possible() ? &AToken : nullptr}, "Call");
  return Frame.Take();
}

#endif

inline void TElegantThread::SetObserver(TRequestObserver AObserver) {
  std::unique_ptr<TRequestObserver> Observer;
  if (AObserver) Observer = std::make_unique<TRequestObserver>(std::move(AObserver));
  // Swapped on the data thread: the one replaced stays in the request until
  // it is completed.
  Queue([this, Observer = std::move(Observer)]() mutable noexcept { std::swap(FObserver, Observer); }, "SetObserver");
}

// --- The awaitables --------------------------------------------------------

// What both awaitables share: the thread, the text, the await's state and,
// timed, its entry on the deadline thread's list.
template <bool ATimed>
class TElegantThread::TAwaitBase : protected detail::TAwaitState {
 public:
  TAwaitBase(const TAwaitBase&) = delete;
  TAwaitBase& operator=(const TAwaitBase&) = delete;
  ~TAwaitBase() = default;
  // Never ready: an await always sends its request. The coroutine's thread.
  [[nodiscard]] bool await_ready() const noexcept { return false; }

 protected:
  TAwaitBase(TElegantThread& AThread, std::string_view ADebugInfo) noexcept
      : FThread(&AThread), FDebugInfo(ADebugInfo) {}
  TAwaitBase(TElegantThread& AThread, TDeadline ADeadline, std::string_view ADebugInfo) noexcept
      : FThread(&AThread), FDebugInfo(ADebugInfo) {
    FTimer.At = ADeadline.At();
  }
  // await_suspend's body: sends the request; false when it was refused.
  bool Send(std::coroutine_handle<> AHandle, const char* AWho) {
    if (Handle)
      throw rtl::Exception(std::string(AWho) + ": this awaitable was awaited already; make one for each co_await");
    Handle = AHandle;
    if constexpr (ATimed) {
      if (FTimer.At != std::chrono::steady_clock::time_point::max())
        return FThread->SendAwait(*this, FDebugInfo, &FTimer);
    }
    return FThread->SendAwait(*this, FDebugInfo, nullptr);
  }
  // await_resume's beginning: raises the ESyncFailure of a request that did
  // not run.
  void RaiseIfFailed(const char* AWho) const {
    if (Outcome == TSyncOutcome::soPending || Outcome == TSyncOutcome::soDone) return;
    if constexpr (ATimed) {
      if (Outcome == TSyncOutcome::soTimedOut) ThrowTimedOut(AWho, FDebugInfo, FTimer.Waited, FTimer.Running);
    }
    ThrowFailure(Outcome, AWho, FDebugInfo);
  }

 private:
  struct TNoTimer {};
  TElegantThread* FThread;
  std::string_view FDebugInfo;
  [[no_unique_address]] std::conditional_t<ATimed, detail::TAwaitTimer, TNoTimer> FTimer;
};

template <bool ATimed>
class TElegantThread::TScheduleAwaiter : public TAwaitBase<ATimed> {
 public:
  // The coroutine's thread; what Schedule says.
  bool await_suspend(std::coroutine_handle<> AHandle) { return this->Send(AHandle, "Schedule"); }
  // Where the coroutine resumes; what Schedule says.
  void await_resume() const { this->RaiseIfFailed("Schedule"); }

 private:
  friend class TElegantThread;
  TScheduleAwaiter(TElegantThread& AThread, std::string_view ADebugInfo) noexcept
      : TAwaitBase<ATimed>(AThread, ADebugInfo) {}
  TScheduleAwaiter(TElegantThread& AThread, TDeadline ADeadline, std::string_view ADebugInfo) noexcept
      : TAwaitBase<ATimed>(AThread, ADeadline, ADebugInfo) {}
};

template <typename F, bool ATimed>
class TElegantThread::TAsyncAwaiter : public TAwaitBase<ATimed> {
  using TFunc = std::remove_reference_t<F>;

 public:
  // The coroutine's thread; what Async says.
  bool await_suspend(std::coroutine_handle<> AHandle) { return this->Send(AHandle, "Async"); }
  // Where the coroutine resumes; what Async says.
  std::invoke_result_t<TFunc&> await_resume() {
    this->RaiseIfFailed("Async");
    return FFrame.Take();
  }

 private:
  friend class TElegantThread;
  template <typename... A>
  explicit TAsyncAwaiter(F&& AFunc, A&&... AArgs)
      : TAwaitBase<ATimed>(std::forward<A>(AArgs)...), FFunc(std::forward<F>(AFunc)), FFrame(FFunc) {
    this->Body = &RunBody;
  }
  static void RunBody(detail::TAwaitState& AState) noexcept { static_cast<TAsyncAwaiter&>(AState).FFrame(); }

  F FFunc;  // a reference to an lvalue, the callable itself for an rvalue
  detail::TCallFrame<TFunc> FFrame;
};

inline TElegantThread::TScheduleAwaiter<false> TElegantThread::Schedule(std::string_view ADebugInfo) noexcept {
  return TScheduleAwaiter<false>(*this, ADebugInfo);
}

inline TElegantThread::TScheduleAwaiter<true> TElegantThread::Schedule(TDeadline ADeadline,
                                                                       std::string_view ADebugInfo) noexcept {
  return TScheduleAwaiter<true>(*this, ADeadline, ADebugInfo);
}

template <CallableWithoutArguments F>
TElegantThread::TAsyncAwaiter<F, false> TElegantThread::Async(F&& AFunc, std::string_view ADebugInfo) {
  return TAsyncAwaiter<F, false>(std::forward<F>(AFunc), *this, ADebugInfo);
}

template <CallableWithoutArguments F>
TElegantThread::TAsyncAwaiter<F, true> TElegantThread::Async(F&& AFunc, TDeadline ADeadline,
                                                             std::string_view ADebugInfo) {
  return TAsyncAwaiter<F, true>(std::forward<F>(AFunc), *this, ADeadline, ADebugInfo);
}

}  // namespace toolkit
