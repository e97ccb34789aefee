// The data thread's pending requests: how a request ends (TSyncOutcome),
// the record each request is stored in, by value, and the list of records
// that senders append to and the data thread takes from. TElegantThread
// (toolkit/uElegantThread.h) holds the list and is its only user; these
// types are public only because TElegantThread's templates write records.
// How the path works: docs/design.md, "The data thread's request path".
#pragma once

#include "rtl/Version.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <version>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

#include "rtl/Barrier.h"
#include "rtl/CheckPoints.h"
#include "rtl/Spin.h"
#include "rtl/SyncObjs.h"
#include "rtl/ThreadAnnotations.h"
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
  soDiscardedLoopEnded,   // never ran: an object raised on the data thread ended the loop (see FatalException)
  soNotSent,              // not sent: the data thread was terminated, drained, being destroyed, or its loop had ended
  soNotSentOwnThread,     // not sent: a wait from a request on this same data thread would never end
  soTimedOut,             // never ran: its deadline passed before it started, and it was withdrawn
  soCancelled,            // never ran: its stop token was stopped before it started
  soWaitCycle,            // not sent: a wait from a request on a data thread would close a cycle of waits
};

struct TSyncRec;

// Which request path the data threads of this process take: one list that
// every sender claims in (shared), or a lane per sender thread, merged by
// the time-stamp counter (lanes: only where that counter is trusted across
// CPUs).
enum class TRequestPath : std::uint8_t { rpShared, rpLanes };
struct TRequestPathChoice {
  TRequestPath Path;
  std::string Reason;  // why: the environment variable, or what was found of the counter
};
// The path, chosen once, at the first call: lanes on x86-64 when CPUID says
// the time-stamp counter is invariant and the kernel's clock source is tsc,
// else shared; TOOLKIT_REQUEST_PATH=shared forces the shared path, =lanes
// asks for the lanes (still shared where the counter is not trusted). Any
// thread; throws nothing (a failure to make the text at the first call ends
// the program).
[[nodiscard]] const TRequestPathChoice& RequestPathInUse() noexcept;

namespace detail {
class TLaneSet;
}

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
  // Whether its sender may withdraw it (a send with a deadline): the
  // reader then takes it through TSyncRecList::TakeWithdrawable, and skips
  // it, never completing it, when it was withdrawn.
  bool Withdrawable;
};

// What decides between a withdrawable request's withdrawal (by its sender,
// when its deadline passes or its stop token is stopped) and the reader's
// take of it. It lives with the sender (its stack, or the awaiting
// coroutine's frame); Taken and Withdrawn are guarded by the list's
// withdraw lock, and read there before the record is touched: once either
// is set, the record may be gone.
struct TWithdrawState {
  bool Taken = false;      // the reader took the request (to run, cancel or discard it)
  bool Withdrawn = false;  // its sender withdrew it: the reader skips it
  // The sender's mark in the wait graph (a send from a request on a data
  // thread), or null: a withdrawal clears it as it decides. Written before
  // the publish.
  std::atomic<std::uint64_t>* WaitMark = nullptr;
#if defined(__cpp_lib_jthread)
  // The request's stop token, or null; written before the publish, read by
  // the reader when it takes the request: a stopped one is not run.
  const std::stop_token* Token = nullptr;
#endif
};

// A waiting sender's side of a Synchronize request, on its own stack: its
// text, the completion signal and the place where it learns how the request
// ended. The data thread touches nothing of it after setting the signal.
struct TSyncWaiter : TWithdrawState {
  explicit TSyncWaiter(std::string_view ADebugInfo) noexcept : DebugInfo(ADebugInfo) {}
  std::string_view DebugInfo;
  TSyncOutcome Outcome = TSyncOutcome::soPending;
  TSuperEvent Signal;
};

// The payload of a Synchronize record: the callable, which stays where the
// waiting sender has it, and the sender's TSyncWaiter (an await's record
// holds its await state twice, the second time as its TWithdrawState). In a
// withdrawable record a null Waiter marks it withdrawn; that field is then
// written and read under the list's withdraw lock until the reader has
// taken it.
struct TWaitingPayload {
  void* Callable;
  TWithdrawState* Waiter;
};

namespace detail {
// A record's state word, reached atomically in chunk memory that holds no
// atomic object: std::atomic_ref where the standard library has it; where
// it does not (libc++ before 19), the compiler's atomic built-ins that
// std::atomic_ref is made of, behind the part of its interface used here.
#if defined(__cpp_lib_atomic_ref)
using TStateRef = std::atomic_ref<std::uint32_t>;
#else
class TStateRef {
 public:
  explicit TStateRef(std::uint32_t& AWord) noexcept : FWord(&AWord) {}
  [[nodiscard]] std::uint32_t load(std::memory_order AOrder) const noexcept {
    return __atomic_load_n(FWord, Builtin(AOrder));
  }
  void store(std::uint32_t AValue, std::memory_order AOrder) const noexcept {
    __atomic_store_n(FWord, AValue, Builtin(AOrder));
  }

 private:
  static constexpr int Builtin(std::memory_order AOrder) noexcept {
    switch (AOrder) {
      case std::memory_order_relaxed: return __ATOMIC_RELAXED;
      case std::memory_order_consume: return __ATOMIC_CONSUME;
      case std::memory_order_acquire: return __ATOMIC_ACQUIRE;
      case std::memory_order_release: return __ATOMIC_RELEASE;
      case std::memory_order_acq_rel: return __ATOMIC_ACQ_REL;
      case std::memory_order_seq_cst: break;
    }
    return __ATOMIC_SEQ_CST;
  }
  std::uint32_t* FWord;
};
#endif
}  // namespace detail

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
  // the rest of a chunk unused, kPad units to step over. Read and written through State() only. The
  // other fields, the payload and the text are written by the sender
  // before it publishes FState and read by the reader after it saw it:
  // nobody writes them in between.
  std::uint32_t FState;
  std::uint16_t FUnits;  // units the record takes, this header included
  // Bytes of its text, stored in its last units; kTextOnHeap when those
  // hold a pointer to the text and its length instead.
  std::uint16_t FTextLength;
  const TSyncRecOps* FOps;

  [[nodiscard]] detail::TStateRef State() noexcept { return detail::TStateRef(FState); }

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
  // Stores the text AText: in the record, or, with AHeapText (a copy of it
  // on the heap, which the record then owns), a pointer to that. The record's
  // FUnits must leave TextUnitsFor(AText.size()) units for it.
  // NOLINTNEXTLINE(readability-non-const-parameter): the record keeps it, to free it
  void StoreText(std::string_view AText, char* AHeapText) noexcept {
    if (AHeapText != nullptr) {
      FTextLength = kTextOnHeap;
      const THeapText Heap{AHeapText, AText.size()};
      std::memcpy(TextArea(), &Heap, sizeof Heap);
    } else {
      FTextLength = static_cast<std::uint16_t>(AText.size());
      if (!AText.empty()) std::memcpy(TextArea(), AText.data(), AText.size());
    }
  }
  // Frees the text, when it was kept on the heap.
  void FreeText() noexcept {
    if (FTextLength != kTextOnHeap) return;
    THeapText Heap{};
    std::memcpy(&Heap, TextArea(), sizeof Heap);
    delete[] Heap.Text;
  }

  // kPad: FUnits units the reader steps over, at the start of a chunk, the
  // rest of a record that did not fit in the chunk before.
  static constexpr std::uint32_t kRecord = 1, kSkip = 2, kPad = 3;
  static constexpr std::uint32_t UnitsFor(std::size_t ABytes) noexcept {
    return static_cast<std::uint32_t>((ABytes + kUnit - 1) / kUnit);
  }
};
static_assert(sizeof(TSyncRec) == TSyncRec::kUnit);

// The data thread's list of pending requests, in chunks: a sender claims
// its place with one fetch_add on the list's tail word, which also carries
// the closed, draining and idle marks, then writes and publishes its record;
// one reader (the data thread, or whoever discards the requests once it has
// ended) takes them in order without a lock. A chunk is linked, and a spare
// one prepared, under the growth lock, about once in a chunk; a claim finds
// its chunk through a window (the chunk being filled and the next one) read
// without a lock.
//
// Memory order: a record's publish happens before the reader's Peek that
// returns it; the claims' order on the tail word is the run order.
//
// Lifetime: Close refuses every later claim and returns once no sender is
// inside: every record claimed has been published and completed, and every
// sender counted inside (one growing the list, one waiting with a deadline)
// has left. A sender's last touch of the list is its publish (a refused
// claim's fetch_add, when it was refused), or, when it was counted inside,
// LeaveInside. Destroy the list only after a Close made once nothing could
// start a send any more.
class TSyncRecList {
 public:
  static constexpr std::uint32_t kChunkUnits = 2048;
  static constexpr std::size_t kSpareChunks = 32;

  // An open, empty list with its first chunk and one spare. Throws:
  // std::bad_alloc.
  TSyncRecList();
  // Discards what is still held (telling waiting senders the thread was
  // destroyed), then frees the chunks. Requires: no thread sends to it any
  // more.
  ~TSyncRecList();
  TSyncRecList(const TSyncRecList&) = delete;
  TSyncRecList& operator=(const TSyncRecList&) = delete;

  // --- Senders -----------------------------------------------------------
  // A claimed place, or none (Rec null) when the claim was refused: the
  // list is closed, or draining and the claim is not the drain's.
  struct TClaim {
    TSyncRec* Rec = nullptr;
    bool Wake = false;  // the reader had gone idle: this sender must wake it
  };
  // Claims room for a record of AUnits units at the end of the list, in
  // the order of the claims, or refuses. The caller then writes the record
  // and calls Publish without fail: the reader waits for every claimed
  // record. Never waits for another sender but for a moment under the
  // growth lock, once in a chunk. A refused claim touches nothing more.
  // Requires: 2 <= AUnits <= 128. Any thread.
  [[nodiscard]] TClaim Claim(std::uint32_t AUnits) noexcept;
  // The same for a drain's marker: refused only when closed or draining
  // already; from its claim on, every claim but a drain's is refused.
  [[nodiscard]] TClaim ClaimDrain(std::uint32_t AUnits) noexcept RTL_EXCLUDES(FDrainLock, FGrowLock);
  // Whether no spare chunk is kept: a sender should then grow the list
  // (counted inside) before it claims, so that the claim need not allocate.
  [[nodiscard]] bool NeedsGrowth() const noexcept {
    if (FSenderLanes != nullptr) return LanesNeedGrowth();
    return FSpareCount.load(std::memory_order_relaxed) == 0;
  }
  // Whether Close has begun. Any thread.
  [[nodiscard]] bool Closed() const noexcept {
    if (FSenderLanes != nullptr) return LanesClosed();
    return (FTail.load(std::memory_order_seq_cst) & kClosed) != 0;
  }
  // Whether every claim from now on is refused: the list is closed or
  // draining (neither mark is ever taken back). Any thread.
  [[nodiscard]] bool Refuses() const noexcept {
    if (FSenderLanes != nullptr) return LanesRefuse();
    return (FTail.load(std::memory_order_relaxed) & (kClosed | kDraining)) != 0;
  }
  // Counts the caller among the senders inside, whom Close waits for: one
  // about to grow the list, or one that waits with a deadline and may
  // withdraw its record. Each EnterInside is matched by one LeaveInside,
  // the caller's last touch of the list. Sequentially consistent with
  // Close's mark: either Close sees the sender inside, or the sender's
  // later claim is refused.
  void EnterInside() noexcept { FInside.fetch_add(1, std::memory_order_seq_cst); }
  // Adds one spare chunk. Counted inside (EnterInside). Throws:
  // std::bad_alloc.
  void Grow() RTL_EXCLUDES(FGrowLock);
  // Any thread counted inside: its last touch of the list, after which
  // Close may return and the list go.
  void LeaveInside() noexcept { FInside.fetch_sub(1, std::memory_order_release); }

  // --- A sender whose deadline passed ------------------------------------
  // What the data thread was running when a sender withdrew its request:
  // the start of that request's text, copied, or nothing.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): Text is read only up to Length
  struct TRunningText {
    static constexpr std::size_t kCapacity = 200;
    bool Running = false;  // a request was running
    bool Unknown = false;  // the system refused the barrier that reading it needs
    std::size_t Length = 0;
    bool Cut = false;      // the text was longer than kCapacity
    char Text[kCapacity];  // only its first Length bytes are ever read
    [[nodiscard]] std::string_view View() const noexcept { return {Text, Length}; }
  };
  // Withdraws ARec, published with the waiter AWaiter, unless the reader
  // has taken it or it was withdrawn already: then returns false, and the
  // caller waits for its completion as usual (or for whoever withdrew it).
  // On true the record never runs and is never completed, and *ARunning,
  // when given, tells what the data thread was running (a heavy barrier's
  // cost; without ARunning the withdrawal costs only the lock).
  // Requires: the caller, or the sender it acts for, is counted inside
  // (EnterInside) and its request has not been completed.
  [[nodiscard]] bool Withdraw(TSyncRec& ARec, TWithdrawState& AWaiter, TRunningText* ARunning) noexcept
      RTL_EXCLUDES(FWithdrawLock);
  // Publishes a claimed record that the caller has written in full
  // (FUnits as claimed, FOps, FTextLength, the payload and the text).
  static void Publish(TSyncRec& ARec) noexcept;

  // --- The reader ------------------------------------------------------
  // The first published record not taken yet, or null. (Inline, defined
  // in toolkit/src/uRequestLanes.h: only this library's sources call it.)
  [[nodiscard]] inline TSyncRec* Peek() noexcept;
  // Takes ARec, the record Peek returned: it no longer counts as pending
  // and stays valid until the next Peek.
  inline void Take(TSyncRec& ARec) noexcept;
  // What the reader does with a taken withdrawable record.
  enum class TTake : std::uint8_t {
    tkRun,        // runs it (or discards it, when closing)
    tkWithdrawn,  // skips it: its sender withdrew it; neither run nor completed
    tkCancelled,  // completes it unrun with soCancelled: its stop token was stopped
  };
  // For a taken withdrawable record: whether its sender withdrew it;
  // otherwise it can no longer be withdrawn.
  [[nodiscard]] TTake TakeWithdrawable(TSyncRec& ARec) noexcept RTL_EXCLUDES(FWithdrawLock);
  // Around the run of a taken record: a sender withdrawing its own request
  // meanwhile reads this one's text. EndRunning returns once no sender
  // reads it any more, so the caller may then complete the record.
  void BeginRunning(const TSyncRec& ARec) noexcept { FRunning.store(&ARec, std::memory_order_release); }
  // The record the reader is running, or null. The reader only.
  [[nodiscard]] const TSyncRec* RunningRecord() const noexcept { return FRunning.load(std::memory_order_relaxed); }
  void EndRunning() noexcept RTL_EXCLUDES(FWithdrawLock) {
    // Dekker's handshake with a withdrawing sender, which counted itself
    // inside (EnterInside) before it reads FRunning (Withdraw): this side
    // clears FRunning, then reads FInside. Either this read sees the sender
    // inside and WaitOutWithdrawals waits until it has copied the text, or
    // the sender's read comes after the clearing and finds no request
    // running. The store and the load are ordered by the sender's heavy
    // barrier where the system has one, which keeps a fence off every
    // request, or else by both being sequentially consistent.
    std::uint32_t Inside = 0;
    if (FAsymmetric) {
      FRunning.store(nullptr, std::memory_order_relaxed);
      rtl::LightBarrier();
      // Acquire: a sender that copied the text and left (LeaveInside,
      // release) is seen done before the completion frees the text.
      Inside = FInside.load(std::memory_order_acquire);
    } else {
      FRunning.store(nullptr, std::memory_order_seq_cst);
      Inside = FInside.load(std::memory_order_seq_cst);
    }
    if (Inside != 0) [[unlikely]]
      WaitOutWithdrawals();
  }
  // When nothing is claimed beyond what the reader took, marks the reader
  // idle in the tail word (the next claim reports it, and its sender wakes
  // the reader) and returns true; otherwise some claimed record is about to
  // be published, and the reader waits for it (Backoff).
  [[nodiscard]] bool GoIdleIfEmpty() noexcept;
  // One turn of a wait for a record claimed and not yet published (its
  // sender may have been preempted): yields at first, then sleeps 50 us at
  // a time, so that the sender gets the CPU.
  static void Backoff(int& ARound) noexcept;
  // Closes the list (nothing more is claimed), then takes and completes
  // every record still in it with AOutcome, waiting for those claimed but
  // not yet published, and then for every sender inside to leave.
  // Harmless when repeated.
  void Close(TSyncOutcome AOutcome) noexcept;

  // Requests claimed and not yet taken. Any thread; may be stale at once.
  [[nodiscard]] std::uint64_t PendingCount() noexcept;

  // --- A watcher (stall reports: toolkit/uStallWatch.h) --------------------
  // The requests taken so far, the reader's sequence number: one relaxed
  // store per take, which a request running keeps as it is. Any thread;
  // may be stale.
  [[nodiscard]] std::uint64_t TakenCount() const noexcept { return FTaken.load(std::memory_order_relaxed); }
  // Whether a request runs; may be stale, and the request may be gone:
  // for sampling only. Any thread.
  [[nodiscard]] bool RunningNow() const noexcept { return FRunning.load(std::memory_order_relaxed) != nullptr; }
  // Reads in order what a withdrawing sender reads: counted inside for the
  // call, a heavy barrier, then, under the withdraw lock, the running
  // request's text into ARunning and the count taken at that moment into
  // ATaken (a request read running is the one taken as that count: no
  // later take comes before the text is copied). APending: the requests
  // pending.
  // Returns false, with nothing read but APending, once the list is closed
  // (nothing runs any more). Any thread but the reader's.
  bool ReadRunning(TRunningText& ARunning, std::uint64_t& ATaken, std::uint64_t& APending) noexcept
      RTL_EXCLUDES(FWithdrawLock);

 private:
  struct TChunk;

  // The tail word: the marks in its low bits, then the units claimed ever
  // (modulo 2^kUnitBits: a chunk's place is its first unit's), then the
  // requests claimed ever (modulo 2^kCountBits). A claim adds its units and
  // one request; a carry out of the units (once in 2^34 units) and a
  // straddling claim refused on its second try count a request that is
  // none, which FUncounted takes back.
  static constexpr std::uint64_t kClosed = 1, kDraining = 2, kIdle = 4, kMarks = 7;
  static constexpr unsigned kUnitShift = 3, kUnitBits = 34, kCountShift = kUnitShift + kUnitBits;
  static constexpr std::uint64_t kUnitMask = (std::uint64_t{1} << kUnitBits) - 1;
  static constexpr std::uint64_t kCountOne = std::uint64_t{1} << kCountShift;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << (64 - kCountShift)) - 1;
  static constexpr std::uint64_t kNoBase = ~std::uint64_t{0};
  static constexpr std::uint64_t UnitsOf(std::uint64_t ATail) noexcept { return (ATail >> kUnitShift) & kUnitMask; }
  static constexpr std::uint64_t CountOf(std::uint64_t ATail) noexcept { return ATail >> kCountShift; }
  // Whether unit A lies after unit B (modulo the units' span).
  static constexpr bool After(std::uint64_t A, std::uint64_t B) noexcept {
    const std::uint64_t Diff = (A - B) & kUnitMask;
    return Diff != 0 && Diff < (kUnitMask >> 1);
  }

  // The lane path's side of the calls of the same names
  // (toolkit/src/uRequestLanes.h).
  [[nodiscard]] bool LanesNeedGrowth() const noexcept;
  [[nodiscard]] bool LanesClosed() const noexcept;
  [[nodiscard]] bool LanesRefuse() const noexcept;
  [[nodiscard]] inline TSyncRec* LanesPeek() noexcept;
  inline void LanesTake(TSyncRec& ARec) noexcept;
  void CloseLanes(TSyncOutcome AOutcome) noexcept;

  // Where the reader is, as a unit of the tail word.
  [[nodiscard]] std::uint64_t HeadUnits() const noexcept;
  // Close's end of ARec, the record Peek returned: takes it and completes
  // it with AOutcome, unless its sender withdrew it (skipped) or its stop
  // token was stopped (soCancelled).
  void DiscardNext(TSyncRec& ARec, TSyncOutcome AOutcome) noexcept RTL_EXCLUDES(FWithdrawLock);
  // Peek across a chunk's end, a pad, or a record not yet published.
  TSyncRec* PeekSlow() noexcept;
  // Moves the reader to the next chunk once the current one is done.
  // Returns false when there is none yet.
  bool NextChunk() noexcept;
  void Recycle(TChunk* AChunk) noexcept RTL_EXCLUDES(FGrowLock);
  // Takes and gives back the withdraw lock: a sender that read FRunning
  // under it has copied the text once it returns.
  void WaitOutWithdrawals() noexcept RTL_EXCLUDES(FWithdrawLock);

  // The chunk whose first unit is ABase, for a sender whose claim (not yet
  // published) lies in it, which keeps it alive: from the window, or else
  // under the growth lock, linking it first when it is not yet there.
  TChunk* ChunkAt(std::uint64_t ABase) noexcept RTL_EXCLUDES(FGrowLock);
  TChunk* ChunkAtSlow(std::uint64_t ABase) noexcept RTL_EXCLUDES(FGrowLock);
  // Links a spare chunk after FLast, when one is kept.
  bool LinkSpare() noexcept RTL_REQUIRES(FGrowLock);
  // Shows AChunk and the chunk linked after it in the window, unless the
  // window shows a later chunk already.
  void MoveWindow(TChunk* AChunk) noexcept RTL_REQUIRES(FGrowLock);
  // For the claim that holds the middle unit of AChunk (whose first unit is
  // ABase): links the next chunk ahead, from the spares, and shows both.
  void PrepareNext(TChunk* AChunk) noexcept RTL_EXCLUDES(FGrowLock);
  // Fills a claim [AFrom, ATo) that crosses the end of its chunk: a pad in
  // the next chunk up to ATo, then a skip where it starts. Its last touch
  // when its second try was refused.
  void FillStraddle(std::uint64_t AFrom, std::uint64_t ATo) noexcept;

  // Senders' side: the one word every claim changes, on a line of its own.
  alignas(rtl::kCacheLine) std::atomic<std::uint64_t> FTail{kIdle};

  // Read by every claim, written about once in a chunk: the window (the
  // chunk being filled, the one after it or null, and the first unit of
  // the first; kNoBase while it changes, so that a reader who sees the same
  // base before and after reading the chunks has read one window), and the
  // number of spare chunks.
  alignas(rtl::kCacheLine) std::atomic<std::uint64_t> FWindowBase{0};
  std::atomic<TChunk*> FWindowChunk{nullptr};
  std::atomic<TChunk*> FWindowNext{nullptr};
  std::atomic<std::uint32_t> FSpareCount{0};  // chunks in FSpare; written under FGrowLock
  // The lanes, on the lane path (else null), for the senders: on this line,
  // which their claims read anyway (the tail word's is written by every
  // claim). Owned as FLanes; never changes.
  detail::TLaneSet* FSenderLanes = nullptr;

  // Chunk growth and reuse.
  alignas(rtl::kCacheLine) rtl::TLock FGrowLock;
  TChunk* FOldest RTL_GUARDED_BY(FGrowLock) = nullptr;  // the reader's chunk: the first one alive
  TChunk* FLast RTL_GUARDED_BY(FGrowLock) = nullptr;    // the last chunk linked
  TChunk* FSpare RTL_GUARDED_BY(FGrowLock) = nullptr;   // zeroed chunks, linked by Next
  std::size_t FKept RTL_GUARDED_BY(FGrowLock) = 0;      // spares, and chunks being zeroed to be
  // The reader's side: its own, but for FTaken, which PendingCount reads,
  // and FRunning, which a withdrawing sender reads under FWithdrawLock.
  alignas(rtl::kCacheLine) TChunk* FHeadChunk = nullptr;
  std::uint32_t FHeadPos = 0;
  // The lanes, on the lane path (else null), owned; never changes. The
  // shared path's chunks, tail and window are then unused.
  detail::TLaneSet* FLanes = nullptr;
  std::atomic<std::uint64_t> FTaken{0};  // requests taken, ever; written by the reader only
  // The record the reader runs, or null; written by the reader only.
  std::atomic<const TSyncRec*> FRunning{nullptr};
  // Whether a withdrawing sender's heavy barrier orders EndRunning.
  const bool FAsymmetric;

  // Senders inside and withdrawals: written seldom, read by the reader after
  // every request, so on a line of their own.
  alignas(rtl::kCacheLine) std::atomic<std::uint32_t> FInside{0};
  // Orders a withdrawal against the reader's take of the same record, and a
  // withdrawing sender's read of the running record's text against its
  // completion. Guards each withdrawable record's Waiter and its waiter's
  // Taken and Withdrawn until the reader has taken the record.
  rtl::TSpinLock FWithdrawLock;
  // Drains and the ends of the requests, written seldom.
  // Serialises drains, the only writers of FDrainEnd.
  rtl::TLock FDrainLock;
  // The tail word just after the drain's marker (marks cleared): where the
  // requests end once the list drains. Written before the claim that sets
  // kDraining, read after seeing it.
  std::atomic<std::uint64_t> FDrainEnd{0};
  // The tail word where Close found the end (marks cleared), or kNoBase.
  std::atomic<std::uint64_t> FCloseEnd{kNoBase};
  // Requests counted in the tail word that are none (see the tail word).
  std::atomic<std::uint64_t> FUncounted{0};
};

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
  static constexpr TSyncRecOps kOps{&Run, &Complete, &DebugInfo, false};
};

// The operations of a Synchronize record (TWaitingPayload); withdrawable
// when its sender waits with a deadline.
template <typename TFunc, bool AWithdrawable = false>
struct TWaitingOps {
  static const TWaitingPayload& Payload(const TSyncRec& ARec) noexcept {
    return *std::launder(static_cast<const TWaitingPayload*>(ARec.Payload()));
  }
  static void Run(TSyncRec& ARec) { std::invoke(*static_cast<TFunc*>(Payload(ARec).Callable)); }
  static TSyncWaiter& Waiter(const TSyncRec& ARec) noexcept { return *static_cast<TSyncWaiter*>(Payload(ARec).Waiter); }
  static void Complete(TSyncRec& ARec, TSyncOutcome AOutcome) noexcept {
    TSyncWaiter& Waiter = TWaitingOps::Waiter(ARec);
    Waiter.Outcome = AOutcome;
    Waiter.Signal.SetEvent();  // the last touch: the sender may be gone from here on
  }
  static std::string_view DebugInfo(const TSyncRec& ARec) noexcept { return Waiter(ARec).DebugInfo; }
  static constexpr TSyncRecOps kOps{&Run, &Complete, &DebugInfo, AWithdrawable};
};

// A callable kept on the heap, for one too large or not safe to move.
template <typename TFunc>
struct THeapCallable {
  std::unique_ptr<TFunc> Func;
  void operator()() { (*Func)(); }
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

}  // namespace toolkit
