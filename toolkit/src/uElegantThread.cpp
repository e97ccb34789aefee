#include "toolkit/uElegantThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "rtl/Barrier.h"
#include "rtl/ScopeExit.h"
#include "rtl/Spin.h"
#include "rtl/SysUtils.h"
#include "rtl/testing/Shake.h"
#include "rtl/testing/ValgrindAnnotations.h"
#include "uRequestLanes.h"
#include "uWaitGraph.h"

namespace toolkit {

namespace {

// How long the data thread, having run out of requests, looks for the next
// one before it goes idle. A sender that waits for each request sends the
// next one well within it, so a stream of round trips never puts the thread
// to sleep; an isolated request costs the thread this much CPU after it ran.
constexpr std::chrono::nanoseconds kAwaitBudget{20000};

// What each failure says, after the call's name and before the sender's
// text.
const char* FailureText(TSyncOutcome AOutcome) noexcept {
  switch (AOutcome) {
    case TSyncOutcome::soRaisedOther:
      return "the request raised an object not derived from std::exception, which ended the data thread's loop";
    case TSyncOutcome::soDiscardedDestroyed:
      return "the request was discarded because the data thread was destroyed; its procedure never ran";
    case TSyncOutcome::soDiscardedTerminated:
      return "the request was discarded because the data thread was terminated; its procedure never ran";
    case TSyncOutcome::soDiscardedLoopEnded:
      return "the request was discarded because an object raised on the data thread ended its loop (its "
             "FatalException holds it); its procedure never ran";
    case TSyncOutcome::soNotSent:
      return "the data thread has been terminated or drained, is being destroyed or its loop has ended; the request "
             "was not sent, as it could never run";
    case TSyncOutcome::soNotSentOwnThread:
      return "called from a request running on this same data thread; the request would wait for ever behind the "
             "one that waits for it";
    case TSyncOutcome::soTimedOut:
      return "the request's deadline passed before it started; it was withdrawn and never ran";
    case TSyncOutcome::soCancelled: return "the request's stop token was stopped before it started; it never ran";
    case TSyncOutcome::soWaitCycle: return "a wait cycle across data threads; the request was not sent";
    case TSyncOutcome::soPending:
    case TSyncOutcome::soDone: break;
  }
  return "the request did not end as it should";
}

using detail::TClosureCall;
using detail::TMethodCall;

// The units of a Synchronize record: its header and its payload.
constexpr std::uint32_t kWaitingUnits = 1 + TSyncRec::UnitsFor(sizeof(TWaitingPayload));

}  // namespace

struct TElegantThread::TWaitingState {
  const TSyncRecOps* Ops;
  TWaitingPayload Payload;

  [[nodiscard]] TWriter Writer() const noexcept {
    return {[](void* AState, TSyncRec& ARec) noexcept {
              const TWaitingState& S = *static_cast<const TWaitingState*>(AState);
              ARec.FOps = S.Ops;
              ARec.FTextLength = 0;
              ::new (ARec.Payload()) TWaitingPayload(S.Payload);
            },
            const_cast<TWaitingState*>(this)};
  }
};

// --- TSyncRecList --------------------------------------------------------

// Units of 16 bytes, zero while unused: a record's state reads 0 until its
// sender publishes it. Next links the chunk that follows in the list (or
// the next spare chunk); Base is the tail word's unit of its first unit,
// written under the growth lock before the chunk is linked.
struct TSyncRecList::TChunk {
  alignas(rtl::kCacheLine) std::byte Bytes[kChunkUnits * TSyncRec::kUnit]{};
  std::atomic<TChunk*> Next{nullptr};
  std::uint64_t Base = 0;

  TSyncRec& At(std::uint32_t AUnit) noexcept {
    return *std::launder(reinterpret_cast<TSyncRec*>(Bytes + std::size_t{AUnit} * TSyncRec::kUnit));
  }
  static TChunk* New() { return new TChunk; }
};

TSyncRecList::TSyncRecList() : FAsymmetric(rtl::HeavyBarrierAvailable()) {
  static_assert(offsetof(TChunk, Bytes) == 0, "Peek finds a chunk's units at its beginning");
  static_assert(kChunkUnits / 2 > 128, "a straddling record's pad ends before the middle of its chunk");
  if (RequestPathInUse().Path == TRequestPath::rpLanes) {
    FLanes = FSenderLanes = new detail::TLaneSet;
    return;
  }
  std::unique_ptr<TChunk> First(TChunk::New());
  std::unique_ptr<TChunk> Spare(TChunk::New());
  FHeadChunk = First.get();
  const rtl::TLockGuard Lock(FGrowLock);
  FOldest = FLast = First.release();
  FSpare = Spare.release();
  FKept = 1;
  FSpareCount.store(1, std::memory_order_relaxed);
  FWindowChunk.store(FHeadChunk, std::memory_order_relaxed);
}

TSyncRecList::~TSyncRecList() {
  Close(TSyncOutcome::soDiscardedDestroyed);
  delete FLanes;
  const rtl::TLockGuard Lock(FGrowLock);
  // Closed and emptied: the reader's chunk and those linked ahead of it.
  for (TChunk* Chunk = FHeadChunk; Chunk != nullptr;)
    delete std::exchange(Chunk, Chunk->Next.load(std::memory_order_relaxed));
  while (FSpare != nullptr) delete std::exchange(FSpare, FSpare->Next.load(std::memory_order_relaxed));
}

// Inline: on every claim.
inline TSyncRecList::TChunk* TSyncRecList::ChunkAt(std::uint64_t ABase) noexcept {
  // A consistent window shows the chunk at Base (and maybe the next); the
  // caller's unpublished claim in it keeps it from being reused.
  const std::uint64_t Base = FWindowBase.load(std::memory_order_acquire);
  TChunk* const Chunk = FWindowChunk.load(std::memory_order_acquire);
  TChunk* const Next = FWindowNext.load(std::memory_order_acquire);
  if (FWindowBase.load(std::memory_order_acquire) == Base) {
    if (Base == ABase) return Chunk;
    if (Next != nullptr && ((Base + kChunkUnits) & kUnitMask) == ABase) return Next;
  }
  return ChunkAtSlow(ABase);
}

TSyncRecList::TClaim TSyncRecList::Claim(std::uint32_t AUnits) noexcept {
  if (FSenderLanes != nullptr) return FSenderLanes->Claim(AUnits);
  // Sequentially consistent: against Close's mark and EnterInside (a
  // sender inside either claimed before the mark or is refused), and the
  // reader's idle mark (a claim after it sees it). One locked instruction
  // on x86 whatever the order.
  std::uint64_t Old = FTail.fetch_add((std::uint64_t{AUnits} << kUnitShift) + kCountOne, std::memory_order_seq_cst);
  if ((Old & (kClosed | kDraining)) != 0) return {};  // refused: nothing else is touched
  bool Idle = false;
  for (;;) {
    Idle = Idle || (Old & kIdle) != 0;
    const std::uint64_t From = UnitsOf(Old);
    if (From + AUnits > kUnitMask) FUncounted.fetch_add(1, std::memory_order_relaxed);  // the units' carry
    const auto Offset = static_cast<std::uint32_t>(From % kChunkUnits);
    if (Offset + AUnits <= kChunkUnits) {
      TChunk* const Chunk = ChunkAt(From - Offset);
      if (Offset <= kChunkUnits / 2 && Offset + AUnits > kChunkUnits / 2) PrepareNext(Chunk);
      TClaim Claimed{&Chunk->At(Offset), false};
      // The first claim after the reader went idle clears the mark and
      // wakes it; others that saw the mark find it cleared.
      if (Idle) Claimed.Wake = (FTail.fetch_and(~kIdle, std::memory_order_seq_cst) & kIdle) != 0;
      return Claimed;
    }
    // It does not fit in its chunk: claims again (its units only: the
    // request is counted), while the units claimed keep Close waiting, then
    // fills those.
    const std::uint64_t Again = FTail.fetch_add(std::uint64_t{AUnits} << kUnitShift, std::memory_order_seq_cst);
    if ((Again & (kClosed | kDraining)) != 0) {
      FUncounted.fetch_add(1, std::memory_order_release);
      FillStraddle(From, (From + AUnits) & kUnitMask);
      return {};
    }
    FillStraddle(From, (From + AUnits) & kUnitMask);
    Old = Again;
  }
}

TSyncRecList::TClaim TSyncRecList::ClaimDrain(std::uint32_t AUnits) noexcept {
  if (FSenderLanes != nullptr) return FSenderLanes->ClaimDrain(AUnits);
  // Drains are claimed one at a time, and Close takes this lock too: only
  // here is FDrainEnd written, ahead of the exchange that makes it hold.
  const rtl::TLockGuard Lock(FDrainLock);
  const std::uint64_t LastDrainEnd = FDrainEnd.load(std::memory_order_relaxed);
  std::uint64_t Old = FTail.load(std::memory_order_relaxed);
  std::uint64_t From = 0, Start = 0;
  for (;;) {
    if ((Old & kClosed) != 0) return {};
    // Where the requests end: the tail, or, once draining, the last drain's
    // end (the units after it are those of refused claims, which move the
    // tail on: the exchange puts it back).
    const std::uint64_t Valid = (Old & kDraining) != 0 ? LastDrainEnd : Old & ~kMarks;
    From = UnitsOf(Valid);
    // A marker that would not fit in its chunk claims the rest of the chunk
    // with it and starts the next.
    const auto FromOffset = static_cast<std::uint32_t>(From % kChunkUnits);
    Start = FromOffset + AUnits <= kChunkUnits ? From : (From - FromOffset + kChunkUnits) & kUnitMask;
    const std::uint64_t End = ((Start + AUnits) & kUnitMask) << kUnitShift | (CountOf(Valid) + 1) << kCountShift;
    FDrainEnd.store(End, std::memory_order_relaxed);  // published by the exchange below
    if (FTail.compare_exchange_weak(Old, End | (Old & kMarks & ~kIdle) | kDraining, std::memory_order_seq_cst)) break;
  }
  if (Start != From) FillStraddle(From, Start);
  const auto Offset = static_cast<std::uint32_t>(Start % kChunkUnits);
  TChunk* const Chunk = ChunkAt(Start - Offset);
  return {&Chunk->At(Offset), (Old & kIdle) != 0};
}

void TSyncRecList::FillStraddle(std::uint64_t AFrom, std::uint64_t ATo) noexcept {
  const auto Offset = static_cast<std::uint32_t>(AFrom % kChunkUnits);
  const std::uint64_t Base = AFrom - Offset;
  const std::uint64_t NextBase = (Base + kChunkUnits) & kUnitMask;
  // The next chunk is linked before the skip tells the reader to go there.
  TChunk* const Next = ChunkAt(NextBase);
  if (ATo != NextBase) {
    TSyncRec& Pad = Next->At(0);
    Pad.FUnits = static_cast<std::uint16_t>((ATo - NextBase) & kUnitMask);
    RTL_HAPPENS_BEFORE(&Pad);
    Pad.State().store(TSyncRec::kPad, std::memory_order_release);
  }
  TSyncRec& Skip = ChunkAt(Base)->At(Offset);
  RTL_HAPPENS_BEFORE(&Skip);
  Skip.State().store(TSyncRec::kSkip, std::memory_order_release);
}

TSyncRecList::TChunk* TSyncRecList::ChunkAtSlow(std::uint64_t ABase) noexcept {
  for (int Round = 0;; ++Round) {
    {
      const rtl::TLockGuard Lock(FGrowLock);
      // Every chunk from the reader's to the last linked is alive here.
      for (;;) {
        if (FLast->Base == ABase) {
          MoveWindow(FLast);
          return FLast;
        }
        if (!After(ABase, FLast->Base)) {
          // Behind the last one (its sender was slow): found from the
          // reader's chunk on.
          TChunk* Chunk = FOldest;
          while (Chunk->Base != ABase) Chunk = Chunk->Next.load(std::memory_order_relaxed);
          MoveWindow(Chunk);
          return Chunk;
        }
        if (!LinkSpare()) break;
      }
    }
    // No spare: allocated outside the lock. Senders grow the list before
    // they claim when no spare is kept, so this is rare; should memory run
    // out, the claim waits for some, as it has claimed and cannot fail.
    auto* const Fresh = new (std::nothrow) TChunk;
    if (Fresh == nullptr) {
      Backoff(Round);
      continue;
    }
    const rtl::TLockGuard Lock(FGrowLock);
    Fresh->Next.store(FSpare, std::memory_order_relaxed);
    FSpare = Fresh;
    ++FKept;
    FSpareCount.store(FSpareCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

bool TSyncRecList::LinkSpare() noexcept {
  if (FSpare == nullptr) return false;
  TChunk* const Fresh = std::exchange(FSpare, FSpare->Next.load(std::memory_order_relaxed));
  --FKept;
  FSpareCount.store(FSpareCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  Fresh->Next.store(nullptr, std::memory_order_relaxed);
  Fresh->Base = (FLast->Base + kChunkUnits) & kUnitMask;
  // Release: the reader that follows the link sees it zeroed and its Base.
  FLast->Next.store(Fresh, std::memory_order_release);
  TChunk* const Before = std::exchange(FLast, Fresh);
  if (FWindowChunk.load(std::memory_order_relaxed) == Before) MoveWindow(Before);  // shows the new next
  return true;
}

void TSyncRecList::MoveWindow(TChunk* AChunk) noexcept {
  // Only ever forward (the window's chunk may have been reused since).
  const std::uint64_t Shown = FWindowBase.load(std::memory_order_relaxed);
  if (Shown != AChunk->Base && !After(AChunk->Base, Shown)) return;
  // A sender that reads the same base on both sides of its reads of the
  // chunks read them together (the chunk stores release the kNoBase before
  // them, the base store releases them).
  FWindowBase.store(kNoBase, std::memory_order_relaxed);
  FWindowChunk.store(AChunk, std::memory_order_release);
  FWindowNext.store(AChunk->Next.load(std::memory_order_relaxed), std::memory_order_release);
  FWindowBase.store(AChunk->Base, std::memory_order_release);
}

void TSyncRecList::PrepareNext(TChunk* AChunk) noexcept {
  const rtl::TLockGuard Lock(FGrowLock);
  if (FLast == AChunk) (void)LinkSpare();
  MoveWindow(AChunk);
}

void TSyncRecList::Grow() {
  if (FSenderLanes != nullptr) {
    FSenderLanes->Grow();
    return;
  }
  RTL_CHUNK_GROW_POINT();
  TChunk* const Fresh = TChunk::New();
  const rtl::TLockGuard Lock(FGrowLock);
  Fresh->Next.store(FSpare, std::memory_order_relaxed);
  FSpare = Fresh;
  ++FKept;
  FSpareCount.store(FSpareCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void TSyncRecList::Publish(TSyncRec& ARec) noexcept {
  RTL_HAPPENS_BEFORE(&ARec);
  ARec.State().store(TSyncRec::kRecord, std::memory_order_release);
}

std::uint64_t TSyncRecList::HeadUnits() const noexcept {
  return (FHeadChunk->Base + FHeadPos) & kUnitMask;
}

TSyncRec* TSyncRecList::PeekSlow() noexcept {
  for (;;) {
    if (FHeadPos < kChunkUnits) {
      TSyncRec& Rec = FHeadChunk->At(FHeadPos);
      const std::uint32_t State = Rec.State().load(std::memory_order_acquire);
      if (State == TSyncRec::kRecord) {
        RTL_HAPPENS_AFTER(&Rec);
        return &Rec;
      }
      if (State == 0) return nullptr;
      RTL_HAPPENS_AFTER(&Rec);
      if (State == TSyncRec::kPad) {
        FHeadPos += Rec.FUnits;
        continue;
      }
      // kSkip: the chunk ends here
    }
    if (!NextChunk()) return nullptr;
  }
}

bool TSyncRecList::NextChunk() noexcept {
  TChunk* const Next = FHeadChunk->Next.load(std::memory_order_acquire);
  if (Next == nullptr) return false;
  Recycle(std::exchange(FHeadChunk, Next));
  FHeadPos = 0;
  return true;
}

void TSyncRecList::Recycle(TChunk* AChunk) noexcept {
  // Every record in it was published and taken: no sender touches it any
  // more, and none finds it under the growth lock from here on. Kept ones
  // are zeroed here, on the reader, so that a sender gets them ready;
  // beyond the spares kept, it is freed without zeroing.
  bool Keep = false;
  {
    const rtl::TLockGuard Lock(FGrowLock);
    FOldest = FHeadChunk;
    Keep = FKept < kSpareChunks;
    if (Keep) ++FKept;  // its place among the spares, taken now
  }
  if (!Keep) {
    delete AChunk;
    return;
  }
  RTL_FORGET_ACCESSES(AChunk->Bytes, sizeof AChunk->Bytes);
  std::memset(AChunk->Bytes, 0, sizeof AChunk->Bytes);
  const rtl::TLockGuard Lock(FGrowLock);
  AChunk->Next.store(FSpare, std::memory_order_relaxed);
  FSpare = AChunk;
  FSpareCount.store(FSpareCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool TSyncRecList::GoIdleIfEmpty() noexcept {
  if (FLanes != nullptr) return FLanes->GoIdleIfEmpty();
  const std::uint64_t Head = HeadUnits();
  std::uint64_t Tail = FTail.load(std::memory_order_seq_cst);
  for (;;) {
    if ((Tail & kClosed) != 0) return true;  // nothing comes any more
    if ((Tail & kDraining) != 0) {
      // Only refused claims follow the drain's marker.
      if (UnitsOf(FDrainEnd.load(std::memory_order_relaxed)) != Head) return false;
      RTL_TEST_POINT(tpIdleWhileDraining);
      // A later drain's exchange made after the look above saw no mark, and
      // its marker lies past Head: this read, after the fetch_or (which
      // acquires it), finds it, and the reader waits for the marker. A
      // compare-and-swap would not do: a refused claim of the marker's size
      // leaves the tail word as the drain's exchange does.
      FTail.fetch_or(kIdle, std::memory_order_seq_cst);
      return UnitsOf(FDrainEnd.load(std::memory_order_relaxed)) == Head;
    }
    if (UnitsOf(Tail) != Head) return false;
    // No claim after the one the reader took last: a claim after this
    // exchange sees the mark, one before it makes it fail.
    if ((Tail & kIdle) != 0 || FTail.compare_exchange_weak(Tail, Tail | kIdle, std::memory_order_seq_cst)) return true;
  }
}

void TSyncRecList::Backoff(int& ARound) noexcept {
  // A sender back on a CPU publishes within a microsecond: the waiter must
  // see that soon, or a stream of requests piles up behind the wait.
  if (ARound < 64)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  if (ARound < 64) ++ARound;
}

void TSyncRecList::Close(TSyncOutcome AOutcome) noexcept {
  if (FLanes != nullptr) {
    CloseLanes(AOutcome);
    return;
  }
  std::uint64_t Old = 0;
  {
    // No drain is being claimed meanwhile: FDrainEnd holds.
    const rtl::TLockGuard Lock(FDrainLock);
    Old = FTail.fetch_or(kClosed, std::memory_order_seq_cst);
  }
  std::uint64_t End = 0;
  if ((Old & kClosed) != 0) {
    End = FCloseEnd.load(std::memory_order_acquire);
  } else {
    End = (Old & kDraining) != 0 ? FDrainEnd.load(std::memory_order_relaxed) : Old & ~kMarks;
    FCloseEnd.store(End, std::memory_order_release);
  }
  const std::uint64_t EndUnits = UnitsOf(End);
  int Round = 0;
  while (HeadUnits() != EndUnits) {
    TSyncRec* const Rec = Peek();
    if (Rec == nullptr) {
      // Claimed before the list closed and still being written: its sender
      // publishes it once it has written it and woken the thread, which
      // neither raises nor waits for another sender but for a moment.
      Backoff(Round);
      continue;
    }
    Round = 0;
    DiscardNext(*Rec, AOutcome);
  }
  // A sender growing the list finds it closed once it has its chunk; one
  // that waits with a deadline has just been released above, or withdrew.
  // Each leaves within a few instructions, unless preempted. Sequentially
  // consistent, as the fetch_or above and the sender's EnterInside and its
  // claim or look at the mark are (an acquire load could miss a sender that
  // counted itself inside before the mark and is refused after it, or a
  // stall watcher's count, whose Closed() is a load and no claim); it
  // acquires what a sender did before LeaveInside.
  while (FInside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void TSyncRecList::DiscardNext(TSyncRec& ARec, TSyncOutcome AOutcome) noexcept {
  Take(ARec);
  if (ARec.FOps->Withdrawable) {
    const TTake Decided = TakeWithdrawable(ARec);
    if (Decided == TTake::tkWithdrawn) return;  // its sender gave up and left
    if (Decided == TTake::tkCancelled) {
      ARec.FOps->Complete(ARec, TSyncOutcome::soCancelled);
      return;
    }
  }
  ARec.FOps->Complete(ARec, AOutcome);
}

TSyncRecList::TTake TSyncRecList::TakeWithdrawable(TSyncRec& ARec) noexcept {
  auto& Payload = *std::launder(static_cast<TWaitingPayload*>(ARec.Payload()));
  rtl::TScopedLock<rtl::TSpinLock> Lock(FWithdrawLock);
  if (Payload.Waiter == nullptr) return TTake::tkWithdrawn;
  Payload.Waiter->Taken = true;
#if defined(__cpp_lib_jthread)
  // A stop requested before this take cancels the request even when its
  // callback has not yet come to withdraw it: the stop's flag is set before
  // the callbacks run.
  if (const std::stop_token* const Token = Payload.Waiter->Token; Token != nullptr && Token->stop_requested())
    return TTake::tkCancelled;
#endif
  return TTake::tkRun;
}

void TSyncRecList::WaitOutWithdrawals() noexcept {
  const rtl::TScopedLock<rtl::TSpinLock> Lock(FWithdrawLock);
}

bool TSyncRecList::Withdraw(TSyncRec& ARec, TWithdrawState& AWaiter, TRunningText* ARunning) noexcept {
  auto& Payload = *std::launder(static_cast<TWaitingPayload*>(ARec.Payload()));
  // Between the sender's EnterInside and this read of FRunning (see
  // EndRunning). Should the system refuse the barrier, the data thread's
  // clear may not be seen yet, and the running request is not read.
  const bool Ordered = ARunning == nullptr || !FAsymmetric || rtl::HeavyBarrier();
  const rtl::TScopedLock<rtl::TSpinLock> Lock(FWithdrawLock);
  // Neither taken nor withdrawn: the reader has not reached the record,
  // which stays where it is until the reader passes it. Otherwise the record
  // may be gone: it is not touched.
  if (AWaiter.Taken || AWaiter.Withdrawn) return false;
  // The wait ends here: its mark in the wait graph goes first.
  if (AWaiter.WaitMark != nullptr) AWaiter.WaitMark->store(0, std::memory_order_release);
  AWaiter.Withdrawn = true;
  Payload.Waiter = nullptr;
  if (ARunning == nullptr) return true;
  if (!Ordered) {
    ARunning->Unknown = true;
  } else if (const TSyncRec* const Running = FRunning.load(std::memory_order_seq_cst); Running != nullptr) {
    // Its text lives until the reader has left EndRunning, which waits for
    // this lock.
    const std::string_view Text = Running->FOps->DebugInfo(*Running);
    ARunning->Running = true;
    ARunning->Cut = Text.size() > TRunningText::kCapacity;
    ARunning->Length = ARunning->Cut ? TRunningText::kCapacity : Text.size();
    if (ARunning->Length != 0) std::memcpy(ARunning->Text, Text.data(), ARunning->Length);
  }
  return true;
}

std::uint64_t TSyncRecList::PendingCount() noexcept {
  if (FLanes != nullptr) return FLanes->PendingCount();
  const std::uint64_t Tail = FTail.load(std::memory_order_seq_cst);
  std::uint64_t End = Tail;
  if ((Tail & kClosed) != 0 && FCloseEnd.load(std::memory_order_acquire) != kNoBase)
    End = FCloseEnd.load(std::memory_order_acquire);
  else if ((Tail & kDraining) != 0)
    End = FDrainEnd.load(std::memory_order_relaxed);  // the claims after it were refused
  const std::uint64_t Claimed = CountOf(End) - FUncounted.load(std::memory_order_acquire);
  const std::uint64_t Pending = (Claimed - FTaken.load(std::memory_order_relaxed)) & kCountMask;
  // A moment below zero, while a none-request is being taken back.
  return Pending > kCountMask / 2 ? 0 : Pending;
}

// --- The deadline thread of timed awaits -----------------------------------

namespace {

using TClock = std::chrono::steady_clock;

// The timed awaits of the whole process, in the order of their deadlines,
// and the thread that withdraws each whose deadline passes before its
// request started and then resumes its coroutine. Started by the first
// timed await; never stopped nor destroyed (an await may still be pending
// when the program ends).
//
// An entry (detail::TAwaitTimer, in the awaitable) is added by its sender
// between the claim and the publish of its request, and leaves the list in
// one of two ways. At its deadline the thread takes it off, marks it Firing
// and, outside the lock, tries to withdraw the request; then it clears
// Firing, and resumes the coroutine if it withdrew it. Or the reader takes
// the request first and calls Release, which unlinks the entry, or, when it
// is Firing, waits until the thread has decided it (the withdrawal failed,
// the request being taken). So the reader never resumes a coroutine whose
// entry the thread still reads, the thread touches an entry it did not
// withdraw only while it is Firing, and exactly one of the two resumes.
//
// Memory order: the lock orders an entry's links and marks, and what its
// sender wrote before adding it; a withdrawal and a take are ordered by the
// withdraw lock of the request's list.
class TDeadlineQueue {
 public:
  // The queue, its thread started on the first call. Any thread.
  // Throws: std::bad_alloc, std::system_error when no thread can be
  // started (a later call tries again).
  static TDeadlineQueue& Get() {
    static TDeadlineQueue* const Instance = Start();
    return *Instance;
  }
  // The same, once Get has returned on some thread whose work happened
  // before the call (the entry's sender, before its publish). Never fails.
  static TDeadlineQueue& Started() noexcept { return *gStarted.load(std::memory_order_acquire); }

  // Adds ATimer, whose fields are all written, to the list. Any thread.
  void Add(detail::TAwaitTimer& ATimer) noexcept RTL_EXCLUDES(FLock);
  // Takes ATimer off the list, or waits until the thread has decided it.
  // The reader that took ATimer's request calls it, before it resumes the
  // coroutine; from its return on the thread never touches ATimer.
  void Release(detail::TAwaitTimer& ATimer) noexcept RTL_EXCLUDES(FLock);

 private:
  TDeadlineQueue() = default;
  static TDeadlineQueue* Start();
  [[noreturn]] void Run() noexcept RTL_EXCLUDES(FLock);
  void Unlink(detail::TAwaitTimer& ATimer) noexcept RTL_REQUIRES(FLock);

  static inline std::atomic<TDeadlineQueue*> gStarted{nullptr};

  // Guards the list, and each entry's links, Linked and Firing.
  rtl::TLock FLock;
  std::condition_variable_any FChanged;  // an entry became the first
  std::condition_variable_any FDecided;  // entries that were Firing are decided
  detail::TAwaitTimer* FFirst RTL_GUARDED_BY(FLock) = nullptr;
  detail::TAwaitTimer* FLast RTL_GUARDED_BY(FLock) = nullptr;
};

TDeadlineQueue* TDeadlineQueue::Start() {
  std::unique_ptr<TDeadlineQueue> Queue(new TDeadlineQueue);
  std::thread([Self = Queue.get()] { Self->Run(); }).detach();
  gStarted.store(Queue.get(), std::memory_order_release);
  return Queue.release();
}

void TDeadlineQueue::Add(detail::TAwaitTimer& ATimer) noexcept {
  bool First = false;
  {
    const rtl::TLockGuard Lock(FLock);
    // Looked for from the end: deadlines mostly come in the order sent.
    detail::TAwaitTimer* After = FLast;
    while (After != nullptr && After->At > ATimer.At) After = After->Prev;
    ATimer.Prev = After;
    ATimer.Next = After != nullptr ? After->Next : FFirst;
    if (ATimer.Next != nullptr)
      ATimer.Next->Prev = &ATimer;
    else
      FLast = &ATimer;
    if (After != nullptr)
      After->Next = &ATimer;
    else
      FFirst = &ATimer;
    ATimer.Linked = true;
    First = FFirst == &ATimer;
  }
  if (First) FChanged.notify_one();
}

void TDeadlineQueue::Unlink(detail::TAwaitTimer& ATimer) noexcept {
  if (ATimer.Prev != nullptr)
    ATimer.Prev->Next = ATimer.Next;
  else
    FFirst = ATimer.Next;
  if (ATimer.Next != nullptr)
    ATimer.Next->Prev = ATimer.Prev;
  else
    FLast = ATimer.Prev;
  ATimer.Linked = false;
}

void TDeadlineQueue::Release(detail::TAwaitTimer& ATimer) noexcept {
  const rtl::TLockGuard Lock(FLock);
  if (ATimer.Linked) {
    Unlink(ATimer);  // the thread may wake for it and find a later first entry: harmless
    return;
  }
  while (ATimer.Firing) FDecided.wait(FLock);
}

void TDeadlineQueue::Run() noexcept {
  for (;;) {
    // The entries whose deadline passed, chained by Next while they are
    // Firing.
    detail::TAwaitTimer* Due = nullptr;
    {
      const rtl::TLockGuard Lock(FLock);
      TClock::time_point Now = TClock::now();
      while (FFirst == nullptr || FFirst->At > Now) {
        if (FFirst == nullptr) {
          FChanged.wait(FLock);
        } else {
          // A copy: the wait reads its deadline while the lock is free, and
          // the entry may leave and be freed meanwhile.
          const TClock::time_point Until = FFirst->At;
          FChanged.wait_until(FLock, Until);
        }
        Now = TClock::now();
      }
      while (FFirst != nullptr && FFirst->At <= Now) {
        detail::TAwaitTimer& Timer = *FFirst;
        Unlink(Timer);
        Timer.Firing = true;
        Timer.Next = Due;
        Due = &Timer;
      }
    }
    // Decided outside the lock: a withdrawal takes a heavy barrier and the
    // list's withdraw lock.
    for (detail::TAwaitTimer* Timer = Due; Timer != nullptr; Timer = Timer->Next) {
      Timer->Withdrawn = Timer->List->Withdraw(*Timer->Rec, *Timer->State, &Timer->Running);
      if (Timer->Withdrawn) Timer->Waited = TClock::now() - Timer->Sent;
    }
    detail::TAwaitTimer* Withdrawn = nullptr;
    {
      const rtl::TLockGuard Lock(FLock);
      while (Due != nullptr) {
        detail::TAwaitTimer& Timer = *std::exchange(Due, Due->Next);
        // One not withdrawn is its reader's once the lock is free: untouched
        // from then on.
        Timer.Firing = false;
        if (Timer.Withdrawn) {
          Timer.Next = Withdrawn;
          Withdrawn = &Timer;
        }
      }
    }
    FDecided.notify_all();
    while (Withdrawn != nullptr) {
      detail::TAwaitTimer& Timer = *std::exchange(Withdrawn, Withdrawn->Next);
      detail::TAwaitState& State = *Timer.State;
      Timer.List->LeaveInside();  // the last touch of that data thread: it may be freed from here on
      State.Outcome = TSyncOutcome::soTimedOut;
      State.Handle.resume();  // the last touch of the entry: the coroutine may end and free it
    }
  }
}

// The operations of an await's record, whose payload points to the await's
// state (twice: as the callable, and as the waiter a withdrawal decides
// on). Timed, the record is withdrawable and its entry on the deadline
// thread's list.
template <bool ATimed>
struct TAwaitOps {
  static detail::TAwaitState* State(const TSyncRec& ARec) noexcept {
    return static_cast<detail::TAwaitState*>(
        std::launder(static_cast<const TWaitingPayload*>(ARec.Payload()))->Callable);
  }
  // The reader took the request: a timed one's entry leaves the deadline
  // thread's list, and the count of senders inside that it held.
  static void Taken(detail::TAwaitState& AState) noexcept {
    if constexpr (ATimed) {
      detail::TAwaitTimer& Timer = *AState.Timer;
      TDeadlineQueue::Started().Release(Timer);
      Timer.List->LeaveInside();  // the list is the reader's own: it lives on
    }
  }
  static void Run(TSyncRec& ARec) {
    detail::TAwaitState& Await = *State(ARec);
    Taken(Await);
    if (Await.Body != nullptr) Await.Body(Await);
    Await.Handle.resume();  // the last touch of the frame; what the resume raises is the request's
  }
  static void Complete(TSyncRec& ARec, TSyncOutcome AOutcome) noexcept {
    detail::TAwaitState* const Await = State(ARec);
    ARec.FreeText();
    if (AOutcome == TSyncOutcome::soDone || AOutcome == TSyncOutcome::soRaisedOther) return;  // ran: resumed already
    // Discarded unrun: resumed here, on the discarding thread.
    Taken(*Await);
    Await->Outcome = AOutcome;
    Await->Handle.resume();  // the last touch of the frame
  }
  static std::string_view DebugInfo(const TSyncRec& ARec) noexcept { return ARec.StoredText(); }
  static constexpr TSyncRecOps kOps{&Run, &Complete, &DebugInfo, ATimed};
};

}  // namespace

bool TElegantThread::SendAwait(detail::TAwaitState& AState, std::string_view ADebugInfo, detail::TAwaitTimer* ATimer) {
  // Everything that can fail happens before the claim: once a place is
  // claimed, the data thread waits for its record.
  std::unique_ptr<char[]> HeapText;
  if (ADebugInfo.size() > TSyncRec::kInlineText) {
    HeapText = std::make_unique<char[]>(ADebugInfo.size());
    std::memcpy(HeapText.get(), ADebugInfo.data(), ADebugInfo.size());
  }
  TDeadlineQueue* const Deadlines = ATimer != nullptr ? &TDeadlineQueue::Get() : nullptr;
  if (ATimer != nullptr) {
    ATimer->List = &FSyncRecList;
    ATimer->State = &AState;
    ATimer->Sent = TClock::now();
    AState.Timer = ATimer;
  }
  struct TState {
    detail::TAwaitState& Await;
    std::string_view Text;
    char* HeapText;
    TDeadlineQueue* Deadlines;
  } State{AState, ADebugInfo, HeapText.get(), Deadlines};
  const std::uint32_t Units = kWaitingUnits + TSyncRec::TextUnitsFor(ADebugInfo.size());
  const TWriter Writer{[](void* AWriterState, TSyncRec& ARec) noexcept {
                         TState& S = *static_cast<TState*>(AWriterState);
                         ARec.FOps = S.Deadlines != nullptr ? &TAwaitOps<true>::kOps : &TAwaitOps<false>::kOps;
                         ::new (ARec.Payload()) TWaitingPayload{&S.Await, &S.Await};
                         ARec.StoreText(S.Text, S.HeapText);
                         if (S.Deadlines != nullptr) {
                           // Watched from here on; the deadline thread may
                           // withdraw the record before it is published.
                           S.Await.Timer->Rec = &ARec;
                           S.Deadlines->Add(*S.Await.Timer);
                         }
                       },
                       &State};
  if (Append(Units, Writer, ATimer != nullptr ? TClaimKind::ckWithdrawable : TClaimKind::ckPlain) == nullptr) {
    AState.Outcome = TSyncOutcome::soNotSent;  // nothing was sent: the state is still this call's
    return false;
  }
  (void)HeapText.release();  // the record owns it now (the analyzer does not follow the writer that stored it)
  return true;               // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
}

// --- TElegantThread ------------------------------------------------------

TElegantThread::TElegantThread(bool AAllowedActiveX)
    : TSimpleThread(AAllowedActiveX), FWaitNode(&detail::AcquireWaitNode(*this)) {}

TElegantThread::~TElegantThread() {
  detail::ReleaseWaitNode(*FWaitNode);
}

void TElegantThread::BeforeDestruction() {
  // The watcher first: it reads the list, and its callback may still send.
  FStallWatch.Shutdown();
  FDestroying.store(true, std::memory_order_release);
  TerminateAndWait();
  // The loop has ended and discarded what it held, unless its body never
  // ran; either way the list is closed from here on.
  Discard(TSyncOutcome::soDiscardedDestroyed);
  TSimpleThread::BeforeDestruction();
}

void TElegantThread::ExecuteSkipped() {
  Discard(FDestroying.load(std::memory_order_acquire) ? TSyncOutcome::soDiscardedDestroyed
                                                      : TSyncOutcome::soDiscardedTerminated);
}

void TElegantThread::Execute() {
  const detail::TWaitScope InWaitGraph(*FWaitNode);  // a send from a request here is marked in the wait graph
  // Whichever way the loop ends, the list is closed and what it holds is
  // discarded; a raise that ends it leaves the reason as it is.
  TSyncOutcome Reason = TSyncOutcome::soDiscardedLoopEnded;
  const rtl::TScopeExit OnExit([&]() noexcept { Discard(Reason); });
  TSimpleThread::Execute();
  Reason = FDestroying.load(std::memory_order_acquire) ? TSyncOutcome::soDiscardedDestroyed
                                                       : TSyncOutcome::soDiscardedTerminated;
}

void TElegantThread::Queue(rtl::TThreadMethod AMethod, std::string_view ADebugInfo) {
  SendStored<TMethodCall>([&]() noexcept { return TMethodCall{AMethod}; }, ADebugInfo, "Queue");
}

void TElegantThread::Queue(rtl::TThreadProcedure AProcedure, std::string_view ADebugInfo) {
  SendStored<TClosureCall>([&]() noexcept { return TClosureCall{std::move(AProcedure)}; }, ADebugInfo, "Queue");
}

void TElegantThread::Synchronize(rtl::TThreadMethod AMethod, std::string_view ADebugInfo) {
  TMethodCall Procedure{AMethod};
  SynchronizeAny(Procedure, ADebugInfo, {}, "Synchronize");
}

void TElegantThread::Synchronize(rtl::TThreadProcedure AProcedure, std::string_view ADebugInfo) {
  TClosureCall Procedure{std::move(AProcedure)};
  SynchronizeAny(Procedure, ADebugInfo, {}, "Synchronize");
}

void TElegantThread::Synchronize(rtl::TThreadMethod AMethod, TDeadline ADeadline, std::string_view ADebugInfo) {
  TMethodCall Procedure{AMethod};
  SynchronizeAny(Procedure, ADebugInfo, {.Deadline = &ADeadline}, "Synchronize");
}

void TElegantThread::Synchronize(rtl::TThreadProcedure AProcedure, TDeadline ADeadline, std::string_view ADebugInfo) {
  TClosureCall Procedure{std::move(AProcedure)};
  SynchronizeAny(Procedure, ADebugInfo, {.Deadline = &ADeadline}, "Synchronize");
}

TDrainResult TElegantThread::Drain(TDeadline ADeadline) {
  static constexpr std::string_view kText = "Drain";
  if (rtl::TThread::CurrentThread() == this) ThrowFailure(TSyncOutcome::soNotSentOwnThread, "Drain", kText);
  // The marker: an empty request, claimed after everything sent before and
  // together with the refusal of everything sent after.
  TMethodCall Nothing{};
  TSyncWaiter Waiter(kText);
  const TWaitingState State{&detail::TWaitingOps<TMethodCall, true>::kOps, {&Nothing, &Waiter}};
  const detail::TStallWatch::TWaitEntry Listed(FStallWatch, kText);  // as a Synchronize is
  TSyncRec* const Rec = Append(kWaitingUnits, State.Writer(), TClaimKind::ckDrain);
  if (Rec == nullptr) return TDrainResult::drEnded;
  TSyncRecList::TRunningText Running;
  switch (AwaitOrWithdraw(*Rec, Waiter, {.Deadline = &ADeadline}, Running)) {
    case TSyncOutcome::soDone: return TDrainResult::drDrained;
    case TSyncOutcome::soTimedOut: return TDrainResult::drTimedOut;
    default: return TDrainResult::drEnded;
  }
}

std::int32_t TElegantThread::PendingCount() noexcept {
  const std::uint64_t Count = FSyncRecList.PendingCount();
  return Count > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(Count);
}

void TElegantThread::TriggerProcess() noexcept {
  RepeatHandIn(rtl::MethodOf<&TElegantThread::ProcessSyncRec>(this));
}

void TElegantThread::ThrowFailure(TSyncOutcome AOutcome, const char* AWho, std::string_view ADebugInfo) {
  throw ESyncFailure(AOutcome,
                     std::string(AWho) + ": " + FailureText(AOutcome) + " (DebugInfo:" + std::string(ADebugInfo) + ")");
}

void TElegantThread::ThrowTimedOut(const char* AWho, std::string_view ADebugInfo,
                                   std::chrono::steady_clock::duration AWaited,
                                   const TSyncRecList::TRunningText& ARunning) {
  const auto Tenths = std::chrono::duration_cast<std::chrono::microseconds>(AWaited).count() / 100;
  std::string Message = std::string(AWho) + ": the request's deadline passed after waiting " +
                        std::to_string(Tenths / 10) + "." + std::to_string(Tenths % 10) +
                        " ms, before it started, while the data thread was running ";
  if (ARunning.Unknown)
    Message.append("a request it could not name");
  else if (ARunning.Running)
    Message.append("\"").append(ARunning.View()).append(ARunning.Cut ? "...\"" : "\"");
  else
    Message.append("no request");
  Message.append("; it was withdrawn and never ran (DebugInfo:").append(ADebugInfo).append(")");
  throw ESyncFailure(TSyncOutcome::soTimedOut, std::move(Message));
}

TSyncRec* TElegantThread::Append(std::uint32_t AUnits, TWriter AWriter, TClaimKind AKind) {
  // Refused at once once terminated; a claim racing the termination is
  // refused by the list's close, or discarded by it.
  if (Terminated()) return nullptr;
  // Counted among the senders inside while growing the list without a
  // claim, so that a Close meanwhile waits for this call to claim or be
  // refused (a claimed record keeps Close waiting by itself); a sender that
  // may withdraw its record stays inside until it has left. Leaving is the
  // last touch of the object when the claim was refused, or when the growth
  // raises.
  bool Inside = false;
  const rtl::TScopeExit LeaveIfInside([&]() noexcept {
    if (Inside) FSyncRecList.LeaveInside();
  });
  if (AKind != TClaimKind::ckPlain || FSyncRecList.NeedsGrowth()) {
    FSyncRecList.EnterInside();
    Inside = true;
    // Grown before the claim, so that the claim need not allocate: a
    // growth that raises has claimed nothing.
    if (FSyncRecList.NeedsGrowth() && !FSyncRecList.Closed()) FSyncRecList.Grow();
  }
  RTL_SHAKE();  // widens the moment between the look at the termination and the claim
  const TSyncRecList::TClaim Claimed =
      AKind == TClaimKind::ckDrain ? FSyncRecList.ClaimDrain(AUnits) : FSyncRecList.Claim(AUnits);
  TSyncRec* const Rec = Claimed.Rec;
  if (Rec == nullptr) return nullptr;  // refused: leaving, if inside, is the last touch
  if (AKind == TClaimKind::ckPlain && Inside) {
    Inside = false;
    FSyncRecList.LeaveInside();  // the claimed record keeps Close waiting from here on
  }
  Inside = false;  // a withdrawable record's sender leaves once it has waited (AwaitOrWithdraw)
  // From the claim to the publish nothing raises, nor waits for another
  // sender: the reader, and a Close, wait for this record.
  RTL_SHAKE();
  RTL_TEST_POINT(tpAfterClaim);
  Rec->FUnits = static_cast<std::uint16_t>(AUnits);
  AWriter.Write(AWriter.State, *Rec);
  // Wake before publishing: once the record is published, the thread may
  // run it, and a discard may complete it and free the object, so the
  // publish is this call's last touch. A thread woken before it waits for
  // it (the claim keeps it from going idle). The thread is woken when it
  // went idle, and when a procedure of someone else's took its slot.
  if (Claimed.Wake || !SlotHoldsRepeated()) TriggerProcess();
  RTL_SHAKE();
  TSyncRecList::Publish(*Rec);
  return Rec;
}

void TElegantThread::SendAndWait(const TSyncRecOps& AOps, void* ACallable, std::string_view ADebugInfo,
                                 const char* AWho, TWaitLimits ALimits) {
  if (rtl::TThread::CurrentThread() == this) ThrowFailure(TSyncOutcome::soNotSentOwnThread, AWho, ADebugInfo);
#if defined(__cpp_lib_jthread)
  // Stopped already: nothing is sent, nor marked in the wait graph.
  if (ALimits.Token != nullptr && ALimits.Token->stop_requested())
    ThrowFailure(TSyncOutcome::soCancelled, AWho, ADebugInfo);
#endif
  // The waiter belongs to this call and lives on its stack: the request
  // only points to it.
  TSyncWaiter Waiter(ADebugInfo);
  // Sent from a request on another data thread: marked in the wait graph
  // first, and not sent when it would close a cycle of waits; the mark is
  // cleared on every way out (a withdrawal clears it as it decides).
  detail::TWaitNode* const Self = detail::tCurrentWaitNode;
  const rtl::TScopeExit EndWait([Self]() noexcept {
    if (Self != nullptr) [[unlikely]]
      detail::EndWait(*Self);
  });
  // A send already sure to be refused marks nothing: no thread would wait
  // behind that mark, and a follower that found it would see a cycle of
  // waits where there is none. (One refused by a termination or a drain
  // that comes after this look is still marked for a moment.)
  if (Self != nullptr && !Terminated() && !FSyncRecList.Refuses()) [[unlikely]]
    MarkWait(*Self, Waiter, ADebugInfo, AWho);
  const TWaitingState State{&AOps, {ACallable, &Waiter}};
  // Listed in the stall reports, when they are set, until the call leaves
  // (the entry is the thread's own: it may outlive the data thread).
  const detail::TStallWatch::TWaitEntry Listed(FStallWatch, ADebugInfo);
  if (!ALimits.Any()) {
    if (Append(kWaitingUnits, State.Writer(), TClaimKind::ckPlain) == nullptr)
      ThrowFailure(TSyncOutcome::soNotSent, AWho, ADebugInfo);
    Waiter.Signal.WaitFor(rtl::INFINITE);
  } else {
#if defined(__cpp_lib_jthread)
    Waiter.Token = ALimits.Token;
#endif
    const auto Start = std::chrono::steady_clock::now();
    TSyncRec* const Rec = Append(kWaitingUnits, State.Writer(), TClaimKind::ckWithdrawable);
    if (Rec == nullptr) ThrowFailure(TSyncOutcome::soNotSent, AWho, ADebugInfo);
    TSyncRecList::TRunningText Running;
    if (AwaitOrWithdraw(*Rec, Waiter, ALimits, Running) == TSyncOutcome::soTimedOut)
      ThrowTimedOut(AWho, ADebugInfo, std::chrono::steady_clock::now() - Start, Running);
  }
  // From here on touch nothing of the thread object: a sender released by a
  // discard may wake while its owner frees it.
  if (Waiter.Outcome != TSyncOutcome::soPending && Waiter.Outcome != TSyncOutcome::soDone)
    ThrowFailure(Waiter.Outcome, AWho, ADebugInfo);
}

void TElegantThread::MarkWait(detail::TWaitNode& ASelf, TSyncWaiter& AWaiter, std::string_view ADebugInfo,
                              const char* AWho) {
  // The calling data thread's own running record: its text lives until the
  // record completes, after this send.
  const auto& Caller = static_cast<const TElegantThread&>(*rtl::TThread::CurrentThread());
  const TSyncRec* const Running = Caller.FSyncRecList.RunningRecord();
  const std::string_view RunningText = Running != nullptr ? Running->FOps->DebugInfo(*Running) : std::string_view{};
  const std::string Cycle = detail::MarkAndFollow(ASelf, *FWaitNode, RunningText, AWaiter.Signal);
  if (!Cycle.empty())
    throw ESyncFailure(TSyncOutcome::soWaitCycle, std::string(AWho) + ": a wait cycle across data threads: " + Cycle +
                                                      "; the request was not sent, as no thread of the cycle could "
                                                      "go on (DebugInfo:" +
                                                      std::string(ADebugInfo) + ")");
  AWaiter.WaitMark = &ASelf.Mark;
}

namespace {

#if defined(__cpp_lib_jthread)
// What a waiting sender's stop callback does, on the thread that stops the
// token: withdraws the request unless the reader took it (or it was
// withdrawn at its deadline meanwhile), and then releases the sender. The
// sender is counted inside, and destroys the callback (which waits for one
// that is running) before it leaves: the list and the waiter are alive
// here; the record is touched only when it was neither taken nor withdrawn.
struct TCancelOnStop {
  TSyncRecList* List;
  TSyncRec* Rec;
  TSyncWaiter* Waiter;
  void operator()() const noexcept {
    if (!List->Withdraw(*Rec, *Waiter, nullptr)) return;
    Waiter->Outcome = TSyncOutcome::soCancelled;
    Waiter->Signal.SetEvent();
  }
};
#endif

}  // namespace

TSyncOutcome TElegantThread::AwaitOrWithdraw(TSyncRec& ARec, TSyncWaiter& AWaiter, TWaitLimits ALimits,
                                             TSyncRecList::TRunningText& ARunning) noexcept {
  TSyncOutcome Outcome = TSyncOutcome::soTimedOut;
  {
#if defined(__cpp_lib_jthread)
    // Runs at once, here, when the token was stopped since the look before
    // the send.
    std::optional<std::stop_callback<TCancelOnStop>> OnStop;
    if (ALimits.Token != nullptr) OnStop.emplace(*ALimits.Token, TCancelOnStop{&FSyncRecList, &ARec, &AWaiter});
#endif
    const auto Deadline =
        ALimits.Deadline != nullptr ? ALimits.Deadline->At() : std::chrono::steady_clock::time_point::max();
    if (AWaiter.Signal.WaitUntil(Deadline) == rtl::TWaitResult::wrSignaled) {
      Outcome = AWaiter.Outcome;
    } else if (!FSyncRecList.Withdraw(ARec, AWaiter, &ARunning)) {
      // It started (or is being discarded), or a stop withdrew it, before
      // the deadline's withdrawal: it ends, or the stop releases it.
      AWaiter.Signal.WaitFor(rtl::INFINITE);
      Outcome = AWaiter.Outcome;
    }
  }  // a stop callback that is running is waited for here
  RTL_SHAKE();
  FSyncRecList.LeaveInside();  // the last touch: from here on the object may be gone
  return Outcome;
}

void TElegantThread::Discard(TSyncOutcome AReason) noexcept {
  // Completing a discarded request runs its callable's destructor, outside
  // the list's lock.
  FSyncRecList.Close(AReason);
}

void TElegantThread::ProcessSyncRec() {
  for (;;) {
    // Looked at before every request: once freeing or termination has begun
    // no further request starts, and a procedure handed in by someone else
    // runs after the request that is running now.
    if (StopTaking() || SlotWrittenSinceRun()) return;
    TSyncRec* const Rec = FSyncRecList.Peek();
    if (Rec == nullptr) {
      if (!AwaitRequest()) return;  // idle: the next sender wakes the loop
      continue;
    }
    RTL_TEST_POINT(tpBeforeTake);
    FSyncRecList.Take(*Rec);
    RTL_SHAKE();
    if (Rec->FOps->Withdrawable) {
      const TSyncRecList::TTake Decided = FSyncRecList.TakeWithdrawable(*Rec);
      if (Decided == TSyncRecList::TTake::tkWithdrawn) continue;  // withdrawn: skipped
      if (Decided == TSyncRecList::TTake::tkCancelled) {
        Rec->FOps->Complete(*Rec, TSyncOutcome::soCancelled);  // stopped before it started: never runs
        continue;
      }
    }
    RunRequest(*Rec);
  }
}

bool TElegantThread::AwaitRequest() {
  const auto Arrived = [this] { return FSyncRecList.Peek() != nullptr || StopTaking() || SlotWrittenSinceRun(); };
  if (rtl::SpinFor(Arrived, kAwaitBudget)) return true;
  RTL_SHAKE();
  if (FSyncRecList.GoIdleIfEmpty()) return false;
  // A sender has claimed a place and is writing its record; should it have
  // been preempted, this thread sleeps a little at a time until it is back.
  for (int Round = 0; !Arrived();) TSyncRecList::Backoff(Round);
  return true;
}

void TElegantThread::RunRequest(TSyncRec& ARec) {
  // Apart, so that the path without an observer stays as it was.
  if (FObserver != nullptr) [[unlikely]] {
    RunObserved(ARec);
    return;
  }
  // Completes the request on every way out of this call: its sender is
  // released whatever escapes, the request itself or the debug callback
  // while reporting it.
  TSyncOutcome Outcome = TSyncOutcome::soRaisedOther;
  FSyncRecList.BeginRunning(ARec);
  const rtl::TScopeExit Complete([&]() noexcept {
    FSyncRecList.EndRunning();
    ARec.FOps->Complete(ARec, Outcome);
  });
  // Anything but a std::exception passes through and ends the loop
  // (soRaisedOther); Execute discards what is pending.
  try {
    ARec.FOps->Run(ARec);
    Outcome = TSyncOutcome::soDone;
  } catch (const std::exception& E) {
    Outcome = TSyncOutcome::soDone;
    ReportRaised(ARec, E);
  }
}

namespace {

// Calls AObserver; returns what it raised, or null.
std::exception_ptr Observe(const TRequestObserver& AObserver, TRequestPhase APhase, std::string_view AText) noexcept {
  try {
    AObserver(APhase, AText);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The report of what an observer raised at APhase of the request named
// AText.
std::string ObserverErrorText(std::string_view AText, TRequestPhase APhase, const std::exception_ptr& AError) {
  std::string Text = std::string("DebugInfo:").append(AText).append("\r\nErrMsg:the observer raised ");
  Text.append(APhase == TRequestPhase::rpBefore ? "before" : "after").append(" the request: ");
  try {
    std::rethrow_exception(AError);
  } catch (const std::exception& E) {
    Text.append(E.what());
  } catch (...) {
    Text.append("an object not derived from std::exception");
  }
  return Text;
}

}  // namespace

void TElegantThread::RunObserved(TSyncRec& ARec) {
  // The observer of the request's start sees its end too: one that this
  // request replaces (SetObserver's) lives in the request until it is
  // completed.
  const TRequestObserver& Observer = *FObserver;
  // Completed on every way out, as in RunRequest.
  TSyncOutcome Outcome = TSyncOutcome::soRaisedOther;
  FSyncRecList.BeginRunning(ARec);
  const rtl::TScopeExit Complete([&]() noexcept {
    FSyncRecList.EndRunning();
    ARec.FOps->Complete(ARec, Outcome);
  });
  const std::string_view Text = ARec.FOps->DebugInfo(ARec);
  const std::exception_ptr BeforeError = Observe(Observer, TRequestPhase::rpBefore, Text);
  std::exception_ptr RequestError;  // a std::exception of the request
  try {
    ARec.FOps->Run(ARec);
  } catch (const std::exception&) {
    RequestError = std::current_exception();
  } catch (...) {
    // It ends the loop, and leaves with it (soRaisedOther); the observer
    // is told first, and what it raised reported (by the default reporter
    // when the debug callback raises: the loop ends with the request's
    // object).
    const std::exception_ptr AfterError = Observe(Observer, TRequestPhase::rpAfter, Text);
    const std::pair<TRequestPhase, const std::exception_ptr*> Errors[] = {{TRequestPhase::rpBefore, &BeforeError},
                                                                          {TRequestPhase::rpAfter, &AfterError}};
    for (const auto& [Phase, Error] : Errors) {
      if (*Error == nullptr) continue;
      try {
        const std::string Report = ObserverErrorText(Text, Phase, *Error);
        try {
          DoDebugMsg(Report);
        } catch (...) {
          rtl::ReportByDefault(Report);
        }
      } catch (...) {  // NOLINT(bugprone-empty-catch): nobody is left to tell
      }
    }
    throw;
  }
  Outcome = TSyncOutcome::soDone;
  const std::exception_ptr AfterError = Observe(Observer, TRequestPhase::rpAfter, Text);
  // Each report is made, even when one raises (a raising debug callback);
  // the first raise then leaves as ReportRaised's does.
  std::exception_ptr ReportError;
  const auto Deliver = [&](const std::string& AReport) noexcept {
    try {
      DoDebugMsg(AReport);
    } catch (...) {
      if (ReportError == nullptr) ReportError = std::current_exception();
    }
  };
  if (RequestError != nullptr) {
    try {
      std::rethrow_exception(RequestError);
    } catch (const std::exception& E) {
      try {
        ReportRaised(ARec, E);
      } catch (...) {
        ReportError = std::current_exception();
      }
    }
  }
  try {
    if (BeforeError != nullptr) Deliver(ObserverErrorText(Text, TRequestPhase::rpBefore, BeforeError));
    if (AfterError != nullptr) Deliver(ObserverErrorText(Text, TRequestPhase::rpAfter, AfterError));
  } catch (...) {  // std::bad_alloc, making a report's text
    if (ReportError == nullptr) ReportError = std::current_exception();
  }
  if (ReportError != nullptr) {
    TriggerProcess();  // as after a raising report: the requests still pending run
    std::rethrow_exception(ReportError);
  }
}

void TElegantThread::SetStallReport(std::chrono::steady_clock::duration AThreshold, TStallCallback ACallback) {
  FStallWatch.Set(AThreshold, std::move(ACallback));
}

void TElegantThread::ReportStallError(void* AThread, const std::string& AReport) {
  static_cast<TElegantThread*>(AThread)->DoDebugMsg(AReport);
}

void TElegantThread::ReportRaised(const TSyncRec& ARec, const std::exception& E) {
  try {
    DoDebugMsg(std::string("DebugInfo:").append(ARec.FOps->DebugInfo(ARec)).append("\r\nErrMsg:").append(E.what()));
  } catch (...) {
    // After a raising report the loop reports that and goes on: hand the
    // processing in again for the requests still pending.
    TriggerProcess();
    throw;
  }
}

}  // namespace toolkit
