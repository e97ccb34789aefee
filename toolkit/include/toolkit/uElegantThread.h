// TElegantThread: a data thread. Any thread may send it a procedure; it runs
// them one at a time, first in first out, on its own thread. The sender
// either waits until its procedure has run (Synchronize) or goes on at once
// (Queue). Data that only such procedures touch needs no lock of its own.
//
// Progress: the thread hands ProcessSyncRec in again after every request it
// ran, until it finds the list empty and goes idle (blocked, no timeout).
// An append to an empty list is followed, under the list lock, by a hand-in
// of it; an append behind pending requests needs none, as the thread runs
// those first and looks again after each. From one pending request to the
// next it makes no system call and never sleeps, and a sender that appends
// behind others writes nothing of it but the list.
//
// Errors of a request:
//   - a std::exception it raises is reported through the debug callback as
//     "DebugInfo:" + the sender's text + "\r\n" + "ErrMsg:" + the message;
//     the request counts as done, a waiting sender returns normally, and the
//     thread goes on with the next request;
//   - any other raised object releases a waiting sender (whose Synchronize
//     raises an rtl::Exception saying so) and then ends the loop: it ends up
//     in FatalException(); requests still pending are discarded.
//
// Lifetime. Requires: the owner holds it in an rtl::TThreadPtr (made by
// rtl::MakeThread<TElegantThread>(false)) and frees it from another thread.
// Guarantees, when it is freed (and likewise when its loop ends):
//   - the request that is running, if any, runs to its end and its sender is
//     released; no further request starts;
//   - every pending request is discarded unrun: a queued request is freed
//     and its closure released at that moment; a waiting sender is released
//     and its Synchronize raises an rtl::Exception; each sender owns its
//     completion signal and alone frees it;
//   - a Queue or Synchronize made from then on raises an rtl::Exception at
//     once instead of sending a request that could never run.
//
// Do not hand it procedures of your own with ExeProcInThread: its loop runs
// ProcessSyncRec, and a hand-in of something else would replace it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "rtl/ThreadAnnotations.h"
#include "toolkit/uSimpleList.h"
#include "toolkit/uSimpleThread.h"
#include "toolkit/uSyncObjs.h"

namespace toolkit {

// How a Synchronize request ended, as its waiting sender is told.
enum class TSyncOutcome : std::uint8_t {
  soPending,              // not ended yet
  soDone,                 // ran (or had nothing to run); a std::exception it raised was reported
  soRaisedOther,          // raised an object not derived from std::exception, which ended the loop
  soDiscardedDestroyed,   // never ran: the data thread was destroyed first
  soDiscardedTerminated,  // never ran: the data thread was terminated first
  soDiscardedLoopEnded,   // never ran: the loop ended on an object not derived from std::exception
};

struct TSyncRec;
using PSyncRec = TSyncRec*;

// One pending request. Made by the sending call (TSyncRec::New, one
// allocation holding the record and its text) and freed by whoever takes it
// out of the list: the data thread after running it, or the list when it is
// discarded. The fields are written by the sender before the request is
// appended and read by the data thread after it is popped, both under the
// list lock.
struct TSyncRec {
  TSyncRec(const TSyncRec&) = delete;
  TSyncRec& operator=(const TSyncRec&) = delete;

  rtl::TThreadMethod FMethod;        // the method to run; empty when the request carries a closure
  rtl::TThreadProcedure FProcedure;  // the closure to run, one reference held; empty when it carries a method
  // Synchronize only (null for Queue): the waiting sender's completion
  // signal and the place where it learns how the request ended. Both belong
  // to the sender, on its stack; the request never frees them.
  TSuperEvent* FSignal = nullptr;
  TSyncOutcome* FOutcome = nullptr;
  bool Queued = false;  // True for Queue, False for Synchronize

  // The sender's text, shown in the error report. Valid while the request
  // lives.
  [[nodiscard]] std::string_view DebugInfo() const noexcept {
    return {reinterpret_cast<const char*>(this) + sizeof(TSyncRec), FDebugInfoLength};
  }

  // A request carrying AMethod or AProcedure (either may be empty), with a
  // copy of ADebugInfo. ASignal and AOutcome: both null for Queue, both set
  // for Synchronize. Throws: std::bad_alloc (AProcedure is then untouched).
  static PSyncRec New(rtl::TThreadMethod AMethod, rtl::TThreadProcedure&& AProcedure, TSuperEvent* ASignal,
                      TSyncOutcome* AOutcome, std::string_view ADebugInfo);
  // Frees ARec (its closure reference and its text), then, for Synchronize,
  // stores AOutcome for the sender and sets its signal. After that the
  // sender may be gone: nothing of it is touched again. Called once per
  // request, by whoever took it out of the list (or never appended it), on
  // any thread, without the list lock (releasing the closure may run user
  // code).
  static void Complete(PSyncRec ARec, TSyncOutcome AOutcome) noexcept;

 private:
  TSyncRec() = default;
  ~TSyncRec() = default;
  std::size_t FDebugInfoLength = 0;  // the text follows the record in its block
};

// The data thread's queue of pending requests. A request freed through
// FreeItem (discarded unrun) releases its waiting sender with the discard
// outcome.
class TSyncRecList : public TSimpleList<PSyncRec> {
 public:
  TSyncRecList() = default;
  // Discards what is still held (ClearAndFreeAllItems), releasing each
  // waiting sender. Requires: the lock is not held and no other thread uses
  // the list.
  ~TSyncRecList() override;

  // What a waiting sender of a request discarded here is told;
  // soDiscardedDestroyed after construction. Any thread holding the lock.
  void SetDiscardOutcome(TSyncOutcome AValue) noexcept { FDiscardOutcome = AValue; }

 protected:
  void FreeItem(PSyncRec Item) override;

 private:
  TSyncOutcome FDiscardOutcome = TSyncOutcome::soDiscardedDestroyed;  // guarded like the entries
};

class TElegantThread : public TSimpleThread {
 public:
  // The thread body starts once rtl::MakeThread has built the whole object:
  // rtl::MakeThread<TElegantThread>(false), from any thread. The debug
  // callback (SetOnDebugMsg) receives the error reports of requests.
  explicit TElegantThread(bool AAllowedActiveX);

  // Send AMethod or AProcedure to run on the data thread after every request
  // sent before it, and return at once. ADebugInfo names the request in an
  // error report. An empty method or closure is sent and runs nothing.
  // Any thread, including the data thread from inside a request.
  // Throws: rtl::Exception when the thread has been terminated, is being
  // destroyed or its loop has ended (nothing is sent); std::bad_alloc when
  // memory runs out (nothing is sent, nothing leaks).
  void Queue(rtl::TThreadMethod AMethod, const std::string& ADebugInfo);
  void Queue(rtl::TThreadProcedure AProcedure, const std::string& ADebugInfo);

  // The same, then wait (no timeout, no messages served) until the request
  // has run. Returns normally also when the procedure raised a
  // std::exception (which went to the debug callback).
  // Any thread except the data thread itself.
  // Throws, after the wait: rtl::Exception when the request was discarded
  // unrun (the thread was destroyed or terminated, or its loop ended first),
  // or when it raised an object not derived from std::exception.
  // Throws at once, with nothing sent: rtl::Exception when called from a
  // request on this same data thread (it would wait for ever behind
  // itself), and as Queue does.
  void Synchronize(rtl::TThreadMethod AMethod, const std::string& ADebugInfo);
  void Synchronize(rtl::TThreadProcedure AProcedure, const std::string& ADebugInfo);

  // How many requests wait to run. For tests and diagnostics; the answer
  // may be stale by the time it is read. Any thread.
  [[nodiscard]] std::int32_t PendingCount();

 protected:
  // Only rtl::TThreadPtr frees the object (see Lifetime).
  ~TElegantThread() override;

  // TerminateAndWait; discard the pending requests; then the inherited
  // shutdown. Runs on the freeing thread.
  void BeforeDestruction() override;
  // The inherited loop, on the data thread; whichever way it ends, the list
  // is closed and the pending requests are discarded.
  void Execute() override;

  // The request list's monitor (re-entrant). Any thread; hold it only for a
  // few list operations, never while running a request.
  void LockList() RTL_ACQUIRE(FSyncRecList) { FSyncRecList.Lock(); }
  // Requires: the calling thread holds the list lock.
  void UnlockList() RTL_RELEASE(FSyncRecList) { FSyncRecList.Unlock(); }
  // Hands ProcessSyncRec to the loop. Syscall-free while the thread runs.
  // Any thread. The data thread calls it after every request it ran; a
  // sender, under the list lock, after appending to an empty list.
  void TriggerProcess();

 private:
  enum class TListState : std::uint8_t { lsOpen, lsClosed };

  // Runs on the data thread: pops the first request, runs it, releases its
  // sender, frees it and triggers again; goes idle when the list is empty.
  void ProcessSyncRec();
  // Appends ARec and triggers, under the lock. Returns false, with ARec
  // freed, when the list is closed; frees ARec and rethrows when the append
  // fails.
  [[nodiscard]] bool TryAppend(PSyncRec ARec);
  void Send(rtl::TThreadMethod AMethod, rtl::TThreadProcedure&& AProcedure, const std::string& ADebugInfo);
  void SendAndWait(rtl::TThreadMethod AMethod, rtl::TThreadProcedure&& AProcedure, const std::string& ADebugInfo);
  // Closes the list and discards what it holds, telling waiting senders
  // AReason. Once it has run, nothing more is appended.
  void Discard(TSyncOutcome AReason);

  TSyncRecList FSyncRecList;
  TListState FListState RTL_GUARDED_BY(FSyncRecList) = TListState::lsOpen;
  // Set when destruction begins: tells a loop end by destruction from one by
  // a plain Terminate.
  std::atomic<bool> FDestroying{false};
};

}  // namespace toolkit
