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
//     "DebugInfo:" + the sender's text + "\r\n" + "ErrMsg:" + the message;
//     the request counts as done, a waiting sender returns normally, and the
//     thread goes on with the next request;
//   - any other raised object releases a waiting sender (whose Synchronize
//     raises an ESyncFailure saying so) and then ends the loop: it ends up
//     in FatalException(); requests still pending are discarded.
// A request sent by Call hands whatever it raises back to its sender, who
// raises it again; the data thread reports nothing and goes on.
//
// Lifetime. Requires: the owner holds it in an rtl::TThreadPtr (made by
// rtl::MakeThread<TElegantThread>()) and frees it from another thread.
// Guarantees, when it is freed (and likewise when its loop ends):
//   - the request that is running, if any, runs to its end and its sender is
//     released; no further request starts;
//   - every pending request is discarded unrun: a queued request's callable
//     is destroyed at that moment; a waiting sender is released and its
//     Synchronize or Call raises an ESyncFailure;
//   - a Queue, Synchronize or Call made from then on raises an ESyncFailure
//     at once instead of sending a request that could never run.
//
// Do not hand it procedures of your own with ExeProcInThread: its loop runs
// ProcessSyncRec, and a hand-in of something else replaces that until the
// next Queue, Synchronize or Call puts it back. The request that is running when
// the hand-in comes runs to its end first; the rest wait for that send.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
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

#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "rtl/Spin.h"
#include "rtl/SyncObjs.h"
#include "rtl/SysUtils.h"
#include "rtl/ThreadAnnotations.h"
#include "toolkit/uSimpleThread.h"
#include "toolkit/uSyncObjs.h"

namespace toolkit {

// How a waiting request ended, as its sender is told; the last two are the
// requests that were never sent.
enum class TSyncOutcome : std::uint8_t {
  soPending,              // not ended yet
  soDone,                 // ran (or had nothing to run); a std::exception it raised was reported
  soRaisedOther,          // raised an object not derived from std::exception, which ended the loop
  soDiscardedDestroyed,   // never ran: the data thread was destroyed first
  soDiscardedTerminated,  // never ran: the data thread was terminated first
  soDiscardedLoopEnded,   // never ran: the loop ended on an object not derived from std::exception
  soNotSent,              // not sent: the data thread was terminated, being destroyed, or its loop had ended
  soNotSentOwnThread,     // not sent: a wait from a request on this same data thread would never end
};

// ESyncFailure: what Queue, Synchronize and Call raise when their request
// did not run (it was discarded, or never sent) or when it ended the data
// thread's loop. Outcome() says which; the message says it in words, with
// the sender's text.
// Memory order: none of its own; it is raised on the sender's thread.
// Lifetime: a value, like rtl::Exception: copies are independent, and one
// object may be read by several threads at once.
class ESyncFailure : public rtl::Exception {
 public:
  // Any thread; never fails (the message is moved in).
  ESyncFailure(TSyncOutcome AOutcome, std::string AMessage) : rtl::Exception(std::move(AMessage)), FOutcome(AOutcome) {}
  // How the request ended: never soPending nor soDone.
  [[nodiscard]] TSyncOutcome Outcome() const noexcept { return FOutcome; }

 private:
  TSyncOutcome FOutcome;
};

struct TSyncRec;
using PSyncRec = TSyncRec*;

// What a stored request knows how to do; one constant table per kind of
// callable.
struct TSyncRecOps {
  // Runs the request's procedure. What it raises reaches the caller.
  void (*Run)(TSyncRec& ARec);
  // Ends the request, run or not: destroys what it stores (a queued
  // callable and its text) or tells its waiting sender AOutcome and sets
  // its signal, after which the sender may be gone.
  void (*Complete)(TSyncRec& ARec, TSyncOutcome AOutcome) noexcept;
  // The sender's text; valid until Complete.
  std::string_view (*DebugInfo)(const TSyncRec& ARec) noexcept;
};

// A waiting sender's side of a Synchronize request, on its own stack: its
// text, the completion signal and the place where it learns how the request
// ended. The data thread touches nothing of it after setting the signal.
struct TSyncWaiter {
  std::string_view DebugInfo;
  TSyncOutcome Outcome = TSyncOutcome::soPending;
  TSuperEvent Signal;
};

// One pending request, stored by value in the request list: this header,
// then the callable (or, for Synchronize, a pointer to its TSyncWaiter),
// then the sender's text, each rounded up to whole units of 16 bytes.
struct alignas(16) TSyncRec {
  static constexpr std::size_t kUnit = 16;
  // A queued callable up to this size, movable without throwing, is stored
  // in the record; a larger one is kept on the heap.
  static constexpr std::size_t kInlineCallable = 48;
  // A text up to this length is stored in the record; a longer one is kept
  // on the heap.
  static constexpr std::size_t kInlineText = 1024;

  // 0 until the sender has written the record, then kRecord; kSkip marks
  // the rest of a chunk unused. Read and written through State() only.
  std::uint32_t FState;
  std::uint16_t FUnits;  // units the record takes, this header included
  // Bytes of its text, stored in its last units; kTextOnHeap when those
  // hold a pointer to the text and its length instead.
  std::uint16_t FTextLength;
  const TSyncRecOps* FOps;

  [[nodiscard]] std::atomic_ref<std::uint32_t> State() noexcept { return std::atomic_ref<std::uint32_t>(FState); }

  static constexpr std::uint16_t kTextOnHeap = 0xFFFF;
  struct THeapText {
    char* Text;
    std::size_t Length;
  };

  [[nodiscard]] void* Payload() noexcept { return this + 1; }
  [[nodiscard]] const void* Payload() const noexcept { return this + 1; }
  [[nodiscard]] static std::uint32_t TextUnitsFor(std::size_t ALength) noexcept {
    return ALength > kInlineText ? UnitsFor(sizeof(THeapText)) : UnitsFor(ALength);
  }
  // Where the text (or its THeapText) starts: in the record's last units.
  [[nodiscard]] const char* TextArea() const noexcept {
    const std::uint32_t TextUnits = FTextLength == kTextOnHeap ? UnitsFor(sizeof(THeapText)) : UnitsFor(FTextLength);
    return reinterpret_cast<const char*>(this) + (FUnits - TextUnits) * kUnit;
  }
  [[nodiscard]] char* TextArea() noexcept { return const_cast<char*>(std::as_const(*this).TextArea()); }
  [[nodiscard]] std::string_view StoredText() const noexcept {
    if (FTextLength != kTextOnHeap) return {TextArea(), FTextLength};
    THeapText Heap{};
    std::memcpy(&Heap, TextArea(), sizeof Heap);
    return {Heap.Text, Heap.Length};
  }
  // Frees the text, when it was kept on the heap.
  void FreeText() noexcept {
    if (FTextLength != kTextOnHeap) return;
    THeapText Heap{};
    std::memcpy(&Heap, TextArea(), sizeof Heap);
    delete[] Heap.Text;
  }

  static constexpr std::uint32_t kRecord = 1, kSkip = 2;
  static constexpr std::uint32_t UnitsFor(std::size_t ABytes) noexcept {
    return static_cast<std::uint32_t>((ABytes + kUnit - 1) / kUnit);
  }
};
static_assert(sizeof(TSyncRec) == TSyncRec::kUnit);

// The data thread's list of pending requests, in chunks: a sender claims
// its place under the list's lock, then writes and publishes its record
// outside it; one reader (the data thread, or whoever discards the requests
// once it has ended) takes them in order without the lock. How the path
// works: docs/design.md, "The data thread's request path".
//
// Memory order: a record's publish happens before the reader's Peek that
// returns it.
//
class TSyncRecList {
 public:
  static constexpr std::uint32_t kChunkUnits = 2048;
  static constexpr std::size_t kSpareChunks = 32;

  // An open, empty list with its first chunk. Throws: std::bad_alloc.
  TSyncRecList();
  // Discards what is still held (telling waiting senders the thread was
  // destroyed), then frees the chunks. Requires: no thread sends to it any
  // more.
  ~TSyncRecList();
  TSyncRecList(const TSyncRecList&) = delete;
  TSyncRecList& operator=(const TSyncRecList&) = delete;

  // Holds the list's lock for a scope: senders claim under it. Any thread;
  // hold it only for a claim.
  class RTL_SCOPED_CAPABILITY TClaimLock {
   public:
    explicit TClaimLock(TSyncRecList& AList) noexcept RTL_ACQUIRE(AList.FLock) : FLock(AList.FLock) { FLock.Enter(); }
    ~TClaimLock() RTL_RELEASE() { FLock.Exit(); }
    TClaimLock(const TClaimLock&) = delete;
    TClaimLock& operator=(const TClaimLock&) = delete;

   private:
    rtl::TSpinLock& FLock;
  };

  // --- Senders, holding the lock ---------------------------------------
  // Whether Close has run: nothing may be claimed any more.
  [[nodiscard]] bool Closed() const RTL_REQUIRES(FLock) { return FClosed; }
  // Claims room for a record of AUnits units at the end of the list, in
  // the order of the claims. Returns null when the last chunk has no room
  // and no spare chunk is kept: call Grow without the lock, then try again.
  // The caller then writes the record and calls Publish, without the lock
  // and without fail: the reader waits for every claimed record.
  // Requires: 2 <= AUnits <= kChunkUnits; the list is not closed.
  [[nodiscard]] PSyncRec TryClaim(std::uint32_t AUnits) RTL_REQUIRES(FLock);
  // Whether the reader went idle since the last call (a sender must then
  // wake it); clears the mark.
  [[nodiscard]] bool TakeIdle() RTL_REQUIRES(FLock) { return std::exchange(FIdle, false); }
  // Adds one spare chunk. Without the lock. Throws: std::bad_alloc.
  void Grow() RTL_EXCLUDES(FLock);
  // Publishes a claimed record that the caller has written in full
  // (FUnits as claimed, FOps, FTextLength, the payload and the text).
  static void Publish(TSyncRec& ARec) noexcept;

  // --- The reader ------------------------------------------------------
  // The first published record not taken yet, or null.
  [[nodiscard]] PSyncRec Peek() noexcept {
    if (FHeadPos < kChunkUnits) {
      // A chunk's units start at its beginning.
      auto* const Rec = std::launder(reinterpret_cast<TSyncRec*>(reinterpret_cast<std::byte*>(FHeadChunk) +
                                                                 std::size_t{FHeadPos} * TSyncRec::kUnit));
      if (Rec->State().load(std::memory_order_acquire) == TSyncRec::kRecord) {
        RTL_HAPPENS_AFTER(Rec);
        return Rec;
      }
    }
    return PeekSlow();
  }
  // Takes ARec, the record Peek returned: it no longer counts as pending
  // and stays valid until the next Peek.
  void Take(TSyncRec& ARec) noexcept {
    FHeadPos += ARec.FUnits;
    FTaken.store(FTaken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Under the lock: when nothing is claimed beyond what the reader took,
  // marks the reader idle (the next claim's TakeIdle reports it) and
  // returns true; otherwise some claimed record is about to be published.
  [[nodiscard]] bool GoIdleIfEmpty() RTL_EXCLUDES(FLock);
  // Closes the list (nothing more is claimed), then takes and completes
  // every record still in it with AOutcome, waiting for those claimed but
  // not yet published. Harmless when repeated.
  void Close(TSyncOutcome AOutcome) noexcept RTL_EXCLUDES(FLock);

  // Requests claimed and not yet taken. Any thread; may be stale at once.
  [[nodiscard]] std::uint64_t PendingCount() RTL_EXCLUDES(FLock);

 private:
  struct TChunk;
  // Peek across a chunk's end, or of a record not yet published.
  PSyncRec PeekSlow() noexcept;
  // Moves the reader to the next chunk once the current one is done.
  // Returns false when there is none yet.
  bool NextChunk() noexcept;
  void Recycle(TChunk* AChunk) noexcept RTL_EXCLUDES(FLock);

  // Senders' side, on a line of its own.
  alignas(rtl::kCacheLine) rtl::TSpinLock FLock;
  TChunk* FTailChunk RTL_GUARDED_BY(FLock) = nullptr;
  std::uint32_t FTailPos RTL_GUARDED_BY(FLock) = 0;  // units used in FTailChunk
  bool FIdle RTL_GUARDED_BY(FLock) = true;           // the reader sleeps, or is about to
  bool FClosed RTL_GUARDED_BY(FLock) = false;
  std::uint64_t FClaimed RTL_GUARDED_BY(FLock) = 0;  // requests claimed, ever
  TChunk* FSpare RTL_GUARDED_BY(FLock) = nullptr;    // zeroed chunks, linked by Next
  std::size_t FSpareCount RTL_GUARDED_BY(FLock) = 0;

  // The reader's side: its own, but for FTaken, which PendingCount reads.
  alignas(rtl::kCacheLine) TChunk* FHeadChunk = nullptr;
  std::uint32_t FHeadPos = 0;
  std::atomic<std::uint64_t> FTaken{0};  // requests taken, ever; written by the reader only
};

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
  template <typename F>
  requires std::invocable < std::decay_t<F>
  & > void Queue(F&& AFunc, std::string_view ADebugInfo = {});
  void Queue(rtl::TThreadMethod AMethod, std::string_view ADebugInfo = {});
  void Queue(rtl::TThreadProcedure AProcedure, std::string_view ADebugInfo = {});

  // The same, then wait (no timeout, no messages served) until the request
  // has run. AFunc is run where it is, not copied. Returns normally also
  // when the procedure raised a std::exception (which went to the debug
  // callback). Costs no allocation.
  // Any thread except the data thread itself.
  // Throws, after the wait: ESyncFailure when the request was discarded
  // unrun (the thread was destroyed or terminated, or its loop ended first:
  // soDiscarded...), or when it raised an object not derived from
  // std::exception (soRaisedOther).
  // Throws at once, with nothing sent: ESyncFailure (soNotSentOwnThread)
  // when called from a request on this same data thread (it would wait for
  // ever behind itself), and as Queue does.
  template <typename F>
  requires std::invocable<F&> && std::is_object_v<std::remove_reference_t<F>>
  void Synchronize(F&& AFunc, std::string_view ADebugInfo = {});
  void Synchronize(rtl::TThreadMethod AMethod, std::string_view ADebugInfo = {});
  void Synchronize(rtl::TThreadProcedure AProcedure, std::string_view ADebugInfo = {});

  // Runs AFunc (any callable without arguments) on the data thread, in the
  // same order and with the same wait as Synchronize, and returns what it
  // returned: a value (moved out, so a move-only one too), a reference, or
  // nothing. What AFunc raises, a std::exception or any other object, is
  // raised again here, the same object; the debug callback is not told and
  // the data thread goes on with the next request. AFunc runs where it is,
  // not copied; an empty method or closure runs nothing. Costs no
  // allocation (but what AFunc does).
  // Any thread except the data thread itself.
  // Throws: what AFunc raised, after the wait; ESyncFailure when the
  // request was discarded unrun (soDiscarded...), after the wait; at once,
  // with nothing sent, as Synchronize does.
  // (Only a callable AFunc has a result type: the return type is the
  // constraint.)
  template <typename F>
  std::invoke_result_t<F&> Call(F&& AFunc, std::string_view ADebugInfo = {});

  // How many requests wait to run (sent and not started). For tests and
  // diagnostics; the answer may be stale by the time it is read. Any thread.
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

  // Hands ProcessSyncRec to the loop. Any thread. A sender calls it when
  // the data thread went idle, or when a procedure of someone else's took
  // the slot; the data thread itself when a report raised.
  void TriggerProcess();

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
  // Claims AUnits units, writes them with AWriter, publishes and wakes the
  // data thread if needed. Returns false when nothing may be sent any more.
  [[nodiscard]] bool Append(std::uint32_t AUnits, TWriter AWriter);
  template <typename TStored, typename TMake>
  void SendStored(TMake&& AMake, std::string_view ADebugInfo, const char* AWho);
  // Sends a request whose payload is ACallable and the waiter, then waits;
  // raises ESyncFailure, naming AWho, when it did not run or ended the loop.
  void SendAndWait(const TSyncRecOps& AOps, void* ACallable, std::string_view ADebugInfo, const char* AWho);
  // Closes the list and discards what it holds, telling waiting senders
  // AReason. Once it has run, nothing more is appended.
  void Discard(TSyncOutcome AReason) noexcept;
  // Raises the ESyncFailure for AOutcome, whose message names AWho (the
  // call) and ADebugInfo.
  [[noreturn]] static void ThrowFailure(TSyncOutcome AOutcome, const char* AWho, std::string_view ADebugInfo);

  TSyncRecList FSyncRecList;
  // Set when destruction begins: tells a loop end by destruction from one by
  // a plain Terminate.
  std::atomic<bool> FDestroying{false};
};

// --- Queue's templates -----------------------------------------------------

namespace detail {

// The operations of a queued record that stores a TStored in its payload.
template <typename TStored>
struct TQueuedOps {
  static TStored& Stored(TSyncRec& ARec) noexcept { return *std::launder(static_cast<TStored*>(ARec.Payload())); }
  static void Run(TSyncRec& ARec) { Stored(ARec)(); }
  static void Complete(TSyncRec& ARec, TSyncOutcome /*AOutcome*/) noexcept {
    Stored(ARec).~TStored();
    ARec.FreeText();
  }
  static std::string_view DebugInfo(const TSyncRec& ARec) noexcept { return ARec.StoredText(); }
  static constexpr TSyncRecOps kOps{&Run, &Complete, &DebugInfo};
};

// The operations of a Synchronize record: its payload points to the
// callable, which stays where the waiting sender has it, and to the
// sender's TSyncWaiter.
struct TWaitingPayload {
  void* Callable;
  TSyncWaiter* Waiter;
};
template <typename TFunc>
struct TWaitingOps {
  static const TWaitingPayload& Payload(const TSyncRec& ARec) noexcept {
    return *std::launder(static_cast<const TWaitingPayload*>(ARec.Payload()));
  }
  static void Run(TSyncRec& ARec) { std::invoke(*static_cast<TFunc*>(Payload(ARec).Callable)); }
  static void Complete(TSyncRec& ARec, TSyncOutcome AOutcome) noexcept {
    TSyncWaiter& Waiter = *Payload(ARec).Waiter;
    Waiter.Outcome = AOutcome;
    Waiter.Signal.SetEvent();  // the last touch: the sender may be gone from here on
  }
  static std::string_view DebugInfo(const TSyncRec& ARec) noexcept { return Payload(ARec).Waiter->DebugInfo; }
  static constexpr TSyncRecOps kOps{&Run, &Complete, &DebugInfo};
};

// A callable kept on the heap, for one too large or not safe to move.
template <typename TFunc>
struct THeapCallable {
  std::unique_ptr<TFunc> Func;
  void operator()() { (*Func)(); }
};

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

template <typename TFunc>
constexpr bool FitsInline() noexcept {
  if constexpr (sizeof(TFunc) > TSyncRec::kInlineCallable) return false;
  if constexpr (alignof(TFunc) > TSyncRec::kUnit) return false;
  return std::is_nothrow_move_constructible_v<TFunc>;
}
template <typename TFunc>
inline constexpr bool kStoredInline = FitsInline<TFunc>();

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
                         if (S.HeapText != nullptr) {
                           ARec.FTextLength = TSyncRec::kTextOnHeap;
                           const TSyncRec::THeapText Heap{S.HeapText, S.Text.size()};
                           std::memcpy(ARec.TextArea(), &Heap, sizeof Heap);
                         } else {
                           ARec.FTextLength = static_cast<std::uint16_t>(S.Text.size());
                           if (!S.Text.empty()) std::memcpy(ARec.TextArea(), S.Text.data(), S.Text.size());
                         }
                       },
                       &State};
  if (!Append(Units, Writer)) ThrowFailure(TSyncOutcome::soNotSent, AWho, ADebugInfo);
  (void)HeapText.release();  // the record owns it now
}

template <typename F>
requires std::invocable < std::decay_t<F>
& > void TElegantThread::Queue(F&& AFunc, std::string_view ADebugInfo) {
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

template <typename F>
requires std::invocable<F&> && std::is_object_v<std::remove_reference_t<F>>
void TElegantThread::Synchronize(F&& AFunc, std::string_view ADebugInfo) {
  using TFunc = std::remove_reference_t<F>;
  SendAndWait(detail::TWaitingOps<TFunc>::kOps, const_cast<void*>(static_cast<const void*>(std::addressof(AFunc))),
              ADebugInfo, "Synchronize");
}

template <typename F>
std::invoke_result_t<F&> TElegantThread::Call(F&& AFunc, std::string_view ADebugInfo) {
  using TFrame = detail::TCallFrame<std::remove_reference_t<F>>;
  TFrame Frame(AFunc);
  SendAndWait(detail::TWaitingOps<TFrame>::kOps, &Frame, ADebugInfo, "Call");
  return Frame.Take();
}

}  // namespace toolkit
