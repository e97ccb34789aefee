// The data thread's lane path: a lane per (sender thread, data thread), a
// single-producer chunk list of TSyncRec records whose own tail word carries
// its closed, draining and idle marks; a record is stamped with the
// time-stamp counter when its sender saw another lane active, and the reader
// merges the lanes in rounds below a horizon it read from the same counter.
// TSyncRecList holds a TLaneSet when the process runs the lane path
// (RequestPathInUse) and hands it its claims and takes; the set-level parts
// (senders inside, the running record, withdrawals, the taken count) stay in
// TSyncRecList. How and why it keeps the order: docs/design.md, "The lane
// path".
//
// Memory order: a record's publish (release) happens before the reader's look
// that takes it; a lane's activation (the claim that found it idle) is
// sequentially consistent with every sender's read of the active count;
// across lanes, a record stamped below the horizon was stamped before the
// reader read it (a synchronised counter, read in order on x86-64).
//
// Lifetime: a lane is shared by its sender's thread-local cache and its data
// thread's set; whichever lets go last frees it, under the process's reclaim
// lock. The set outlives every claim it accepted (TSyncRecList::Close).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "rtl/SyncObjs.h"
#include "rtl/ThreadAnnotations.h"
#include "rtl/testing/ValgrindAnnotations.h"
#include "toolkit/uSyncRecList.h"

namespace toolkit::detail {

struct TLane;

// The choice RequestPathInUse makes, given TOOLKIT_REQUEST_PATH's value
// (or null) and why the time-stamp counter is not trusted (or null).
// Throws: std::bad_alloc.
[[nodiscard]] TRequestPathChoice ChooseRequestPath(const char* AForced, const char* AUntrusted);
// Why this machine's time-stamp counter is not trusted across its CPUs, or
// null when it is (x86-64, an invariant counter, the kernel's clock source
// tsc).
[[nodiscard]] const char* CounterUntrusted() noexcept;

class TLaneSet {
 public:
  // An open set without lanes. Throws: std::bad_alloc.
  TLaneSet();
  // Frees the lanes whose senders have exited and disowns the others (their
  // senders free them). Requires: closed, and every record taken.
  ~TLaneSet();
  TLaneSet(const TLaneSet&) = delete;
  TLaneSet& operator=(const TLaneSet&) = delete;

  // --- Senders (as TSyncRecList's of the same names) ----------------------
  [[nodiscard]] TSyncRecList::TClaim Claim(std::uint32_t AUnits) noexcept;
  [[nodiscard]] TSyncRecList::TClaim ClaimDrain(std::uint32_t AUnits) noexcept RTL_EXCLUDES(FDrainLock, FRegistryLock);
  // Whether the calling thread has no lane here yet, or its lane has no
  // room for a record of the largest size and no chunk ready (the reader's
  // spare one, when there is, is made ready here).
  [[nodiscard]] bool NeedsGrowth() const noexcept;
  // Makes the calling thread's lane (registered here, with the set's marks)
  // or a chunk ready for it. Counted inside. Throws: std::bad_alloc.
  void Grow() RTL_EXCLUDES(FRegistryLock);
  [[nodiscard]] bool Closed() const noexcept { return (FMarks.load(std::memory_order_seq_cst) & kClosed) != 0; }
  [[nodiscard]] bool Refuses() const noexcept {
    return (FMarks.load(std::memory_order_relaxed) & (kClosed | kDraining)) != 0;
  }

  // --- The reader --------------------------------------------------------
  // The next record in the merged order, or null; the same until taken.
  // (Inline, defined beside TSyncRecList's calls of them only.)
  [[nodiscard]] inline TSyncRec* Peek() noexcept;
  // Takes ARec, the record Peek returned; it stays valid until the next Peek.
  inline void Take(TSyncRec& ARec) noexcept;
  // As TSyncRecList::GoIdleIfEmpty: marks empty lanes idle, and the reader
  // idle when no lane holds a claim.
  [[nodiscard]] bool GoIdleIfEmpty() noexcept;
  // Closes the set and every lane: no claim is accepted from here on.
  void MarkClosed() noexcept RTL_EXCLUDES(FDrainLock, FRegistryLock);
  // Whether every record accepted has been taken (a closed set's end).
  [[nodiscard]] bool AllTaken() noexcept RTL_EXCLUDES(FRegistryLock);

  // Requests claimed and not yet taken. Any thread; may be stale at once.
  [[nodiscard]] std::uint64_t PendingCount() noexcept RTL_EXCLUDES(FRegistryLock);

  // Senders' lanes alive in the process, a statistic (the tests check that
  // reclaim keeps it bounded). Any thread.
  [[nodiscard]] static std::size_t LiveLanes() noexcept;

  static constexpr std::uint64_t kClosed = 1, kDraining = 2;

 private:
  friend struct TLaneCache;
  struct THeapEntry {
    std::uint64_t Stamp;
    std::uint64_t Id;
    TLane* Lane;
    TSyncRec* Rec;
  };

  // The calling thread's lane here, or null.
  [[nodiscard]] TLane* Mine() const noexcept;
  [[nodiscard]] TSyncRecList::TClaim ClaimIn(TLane& ALane, std::uint32_t AUnits, std::uint64_t ARefused) noexcept;
  // The first lane of a word of FActivated.
  [[nodiscard]] static TLane* LaneOf(std::uintptr_t AWord) noexcept;
  // Pushes ALane, just activated, for the reader; true when it was idle.
  bool PushActivated(TLane& ALane) noexcept;
  // Moves the activated lanes into the reader's array.
  void PopActivated() noexcept;
  // Marks ALane idle when it holds nothing claimed; true when it did.
  bool Deactivate(TLane& ALane) noexcept;
  void RemoveFromArray(std::size_t AIndex) noexcept;
  // Peek but for a lone lane's next record: the round's next, or a new
  // round, or the drains' marker.
  [[nodiscard]] TSyncRec* PeekRound() noexcept;
  // A merged round below a fresh horizon.
  void StartRound() noexcept;
  void PushHeap(TLane& ALane) noexcept;
  // Whether the drain's markers may be taken: every other lane marked and
  // taken to its end.
  [[nodiscard]] bool DrainReady() noexcept RTL_EXCLUDES(FRegistryLock);
  // Frees the idle, empty lanes whose threads have exited.
  void Reclaim() noexcept RTL_EXCLUDES(FRegistryLock);

  static constexpr std::uintptr_t kReaderIdle = 1;

  // Never reused: the key of the senders' caches.
  const std::uint64_t FId;
  // The set's marks (kClosed, kDraining), copied into every lane made later.
  std::atomic<std::uint64_t> FMarks{0};
  // The drains' markers, claimed one at a time under FDrainLock.
  TLane* const FDrainLane;

  // Lanes activated and not yet seen by the reader (linked by their
  // PushNext), or kReaderIdle when the reader has gone idle.
  alignas(rtl::kCacheLine) std::atomic<std::uintptr_t> FActivated{0};
  // Lanes active: from the claim that found one idle until the reader marked
  // it idle again.
  alignas(rtl::kCacheLine) std::atomic<std::uint32_t> FActive{0};
  // Lanes whose senders exited, not yet reclaimed.
  std::atomic<std::uint32_t> FOrphans{0};

  // The reader's own.
  alignas(rtl::kCacheLine) std::vector<TLane*> FArray;  // the lanes active that it knows
  std::vector<THeapEntry> FHeap;                        // this round's heads below the horizon
  std::uint64_t FHorizon = 0;                           // this round's horizon, 0 between rounds
  TLane* FSingle = nullptr;                             // the lane of a record Peek chose alone
  // The lone lane while Peek takes it alone: set there, with no round on,
  // and cleared wherever the array changes or a round starts; while set,
  // every record Peek returns is its own.
  TLane* FLone = nullptr;
  TSyncRec* FSingleRec = nullptr;
  TLane* FRepeek = nullptr;  // the lane taken from last, to look at again in the round
  TLane* FLastTaken = nullptr;

  rtl::TLock FDrainLock;  // serialises drains and the close
  // Every lane but the drain's; guarded also by the reclaim lock for
  // removals.
  rtl::TLock FRegistryLock;
  std::vector<TLane*> FRegistry RTL_GUARDED_BY(FRegistryLock);
};

// --- The reader's path from one request to the next, inline in
// TSyncRecList::Peek and Take (which only this library's sources call) ---

// A lane's chunk: its first is small (256 units of 16 bytes), one made for
// a lane whose reader is a chunk or more behind large (2048). A stamped
// record takes one unit more than it claims, before it: a unit whose state
// is kStampUnit, and the stamp in its second half. kSkip sends the reader to
// the next chunk, as does a place with room for no record (fewer than 2
// units left). Allocated zeroed, with its units after the header.
inline constexpr std::uint32_t kSmallUnits = 256;
inline constexpr std::uint32_t kLargeUnits = 2048;
inline constexpr std::uint32_t kMaxRecordUnits = 128;
inline constexpr std::uint32_t kLeast = 2;
inline constexpr std::uint32_t kStampUnit = 4;
static_assert(kStampUnit != TSyncRec::kRecord && kStampUnit != TSyncRec::kSkip && kStampUnit != TSyncRec::kPad);

struct alignas(rtl::kCacheLine) TLaneChunk {
  std::atomic<TLaneChunk*> Next{nullptr};
  const std::uint32_t Units;

  explicit TLaneChunk(std::uint32_t AUnits) noexcept : Units(AUnits) {}
  TLaneChunk(const TLaneChunk&) = delete;
  TLaneChunk& operator=(const TLaneChunk&) = delete;
  ~TLaneChunk() = default;

  // A chunk of AUnits zeroed units, or null when memory is out.
  static TLaneChunk* New(std::uint32_t AUnits) noexcept {
    void* const Memory = ::operator new (sizeof(TLaneChunk) + std::size_t{AUnits} * TSyncRec::kUnit,
                                         std::align_val_t{alignof(TLaneChunk)}, std::nothrow);
    if (Memory == nullptr) return nullptr;
    std::memset(Memory, 0, sizeof(TLaneChunk) + std::size_t{AUnits} * TSyncRec::kUnit);
    return ::new (Memory) TLaneChunk(AUnits);
  }
  // The same, or std::bad_alloc.
  static TLaneChunk* NewOrThrow(std::uint32_t AUnits) {
    TLaneChunk* const Chunk = New(AUnits);
    if (Chunk == nullptr) throw std::bad_alloc();
    return Chunk;
  }
  static void Free(TLaneChunk* AChunk) noexcept {
    if (AChunk == nullptr) return;
    AChunk->~TLaneChunk();
    ::operator delete (AChunk, std::align_val_t{alignof(TLaneChunk)});
  }
  std::byte* Bytes() noexcept { return reinterpret_cast<std::byte*>(this + 1); }
  const std::byte* Bytes() const noexcept { return reinterpret_cast<const std::byte*>(this + 1); }
  // Zeroes its units for reuse (the reader, once every record was taken).
  void Clear() noexcept {
    RTL_FORGET_ACCESSES(Bytes(), std::size_t{Units} * TSyncRec::kUnit);
    std::memset(Bytes(), 0, std::size_t{Units} * TSyncRec::kUnit);
    Next.store(nullptr, std::memory_order_relaxed);
  }
  TSyncRec& At(std::uint32_t AUnit) noexcept {
    return *std::launder(reinterpret_cast<TSyncRec*>(Bytes() + std::size_t{AUnit} * TSyncRec::kUnit));
  }
  // A stamp unit at AUnit: the stamp, then the state that says so (the
  // record's publish after it publishes both).
  void WriteStamp(std::uint32_t AUnit, std::uint64_t AStamp) noexcept {
    std::memcpy(Bytes() + std::size_t{AUnit} * TSyncRec::kUnit + 8, &AStamp, sizeof AStamp);
    At(AUnit).State().store(kStampUnit, std::memory_order_relaxed);
  }
  std::uint64_t ReadStamp(std::uint32_t AUnit) const noexcept {
    std::uint64_t Stamp = 0;
    std::memcpy(&Stamp, Bytes() + std::size_t{AUnit} * TSyncRec::kUnit + 8, sizeof Stamp);
    return Stamp;
  }
  // The unit where ARec, a record in this chunk, starts.
  std::uint32_t UnitOf(const TSyncRec& ARec) const noexcept {
    return static_cast<std::uint32_t>((reinterpret_cast<const std::byte*>(&ARec) - Bytes()) / TSyncRec::kUnit);
  }
};

// The tail word of a lane: the marks, then the claims accepted ever.
inline constexpr std::uint64_t kIdle = 4, kOne = 8;
constexpr std::uint64_t CountOf(std::uint64_t ATail) noexcept {
  return ATail >> 3;
}

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): the producer's, the claims' and the reader's lines apart
struct TLane {
  // A sender's lane of ASet, or (ASet null) a set's drains' lane.
  TLane(TLaneSet* ASet, std::uint64_t AMarks);
  ~TLane();
  TLane(const TLane&) = delete;
  TLane& operator=(const TLane&) = delete;

  // The producer's (its sender thread, or a drain under the drain lock).
  TLaneChunk* Chunk;
  std::uint32_t Pos = 0;
  TLaneChunk* Ready = nullptr;  // a chunk made ready before a claim (Grow)
  const std::uint64_t Id;
  const bool Counted;         // a sender's lane (LiveLanes)
  TLane* PushNext = nullptr;  // the next lane activated, while on the set's list

  // The marks and the claims: the producer's claims, the reader's idle mark,
  // the close's and the drains' marks.
  alignas(rtl::kCacheLine) std::atomic<std::uint64_t> Tail;

  // The reader's own, but for Taken (PendingCount) and Spare (the producer
  // takes it).
  alignas(rtl::kCacheLine) TLaneChunk* HeadChunk = nullptr;
  std::uint32_t HeadPos = 0;
  bool InArray = false;
  std::uint32_t EmptyRounds = 0;  // rounds running that found it empty
  std::atomic<std::uint64_t> Taken{0};
  std::atomic<TLaneChunk*> Spare{nullptr};  // a zeroed chunk, put by the reader, taken by the producer

  // Guarded by the reclaim lock: the set (null once it has let go), and
  // whether the sender's thread has exited.
  TLaneSet* Set = nullptr;
  bool Orphaned = false;
  std::atomic<bool> Disowned{false};  // Set became null (read by the cache without the lock)

  // The first record not taken, with its stamp, or null; moves past the
  // chunks done (the record taken last must have been completed).
  [[gnu::always_inline]] TSyncRec* Head(std::uint64_t& AStamp) noexcept {
    if (HeadPos + kLeast <= HeadChunk->Units) {
      TSyncRec& First = HeadChunk->At(HeadPos);
      if (First.State().load(std::memory_order_acquire) == TSyncRec::kRecord) {
        RTL_HAPPENS_AFTER(&First);
        AStamp = 0;
        return &First;
      }
    }
    return HeadSlow(AStamp);
  }
  // Head past a stamp unit, a skip or a chunk's end.
  [[gnu::noinline]] TSyncRec* HeadSlow(std::uint64_t& AStamp) noexcept {
    for (;;) {
      if (HeadPos + kLeast <= HeadChunk->Units) {
        TSyncRec& First = HeadChunk->At(HeadPos);
        const std::uint32_t State = First.State().load(std::memory_order_acquire);
        if (State == TSyncRec::kRecord) {
          RTL_HAPPENS_AFTER(&First);
          AStamp = 0;
          return &First;
        }
        if (State == kStampUnit) {
          // Its record follows; once published, so is the stamp.
          TSyncRec& Rec = HeadChunk->At(HeadPos + 1);
          if (Rec.State().load(std::memory_order_acquire) != TSyncRec::kRecord) return nullptr;
          RTL_HAPPENS_AFTER(&Rec);
          AStamp = HeadChunk->ReadStamp(HeadPos);
          return &Rec;
        }
        if (State != TSyncRec::kSkip) return nullptr;
        RTL_HAPPENS_AFTER(&First);
      }
      TLaneChunk* const Next = HeadChunk->Next.load(std::memory_order_acquire);
      if (Next == nullptr) return nullptr;
      Recycle(std::exchange(HeadChunk, Next));
      HeadPos = 0;
    }
  }
  void Recycle(TLaneChunk* AChunk) noexcept {
    if (Spare.load(std::memory_order_relaxed) != nullptr) {
      TLaneChunk::Free(AChunk);
      return;
    }
    AChunk->Clear();
    TLaneChunk* Expected = nullptr;
    if (!Spare.compare_exchange_strong(Expected, AChunk, std::memory_order_release)) TLaneChunk::Free(AChunk);
  }
  // Frees the spare chunk (the reader, as the lane goes idle).
  void FreeSpare() noexcept { TLaneChunk::Free(Spare.exchange(nullptr, std::memory_order_acquire)); }
  // The producer: moves to the next chunk. False when no memory is left.
  bool NextChunk() noexcept {
    TLaneChunk* Fresh = std::exchange(Ready, nullptr);
    if (Fresh == nullptr) Fresh = Spare.exchange(nullptr, std::memory_order_acquire);
    if (Fresh == nullptr) Fresh = TLaneChunk::New(kLargeUnits);
    if (Fresh == nullptr) return false;
    // Linked before the skip sends the reader there; the old chunk is the
    // reader's once either is seen (it may be recycled at once when no skip
    // fits): nothing of it is read after the link.
    const bool SkipFits = Pos + kLeast <= Chunk->Units;
    Chunk->Next.store(Fresh, std::memory_order_release);
    if (SkipFits) {
      TSyncRec& Skip = Chunk->At(Pos);
      RTL_HAPPENS_BEFORE(&Skip);
      Skip.State().store(TSyncRec::kSkip, std::memory_order_release);
    }
    Chunk = Fresh;
    Pos = 0;
    return true;
  }
  [[nodiscard]] bool Empty() const noexcept {
    return CountOf(Tail.load(std::memory_order_seq_cst)) == Taken.load(std::memory_order_relaxed);
  }
};

// The heap's order: the smallest (stamp, lane) on top.
inline constexpr auto kLater = [](const auto& A, const auto& B) {
  return A.Stamp != B.Stamp ? A.Stamp > B.Stamp : A.Id > B.Id;
};

// Inline in TSyncRecList::Peek: the lone lane's next record is the
// reader's path from one request to the next.
[[gnu::always_inline]] inline TSyncRec* TLaneSet::Peek() noexcept {
  if (TLane* const Lone = FLone) [[likely]] {
    // What the single-lane path below does, known to apply (one lane, not
    // the drains', no round on): its next record in place, unstamped, taken
    // alone when no lane was activated before it was published (looked at
    // after acquiring it, as below). Else the path below decides.
    if (Lone->HeadPos + kLeast <= Lone->HeadChunk->Units) [[likely]] {
      TSyncRec& First = Lone->HeadChunk->At(Lone->HeadPos);
      if (First.State().load(std::memory_order_acquire) == TSyncRec::kRecord &&
          (FActivated.load(std::memory_order_seq_cst) & ~kReaderIdle) == 0) [[likely]] {
        RTL_HAPPENS_AFTER(&First);
        return &First;
      }
    }
  }
  if (FSingleRec != nullptr) return FSingleRec;
  if (FArray.size() == 1 && FArray.front() != FDrainLane) {
    // One lane active: its next record goes alone when no other lane was
    // activated before it was published (looked at after the record, which
    // it acquired). A round that was going on ends here.
    TLane& Only = *FArray.front();
    std::uint64_t Stamp = 0;
    TSyncRec* const Rec = Only.Head(Stamp);
    if ((FActivated.load(std::memory_order_seq_cst) & ~kReaderIdle) == 0) {
      if (FHorizon != 0) [[unlikely]] {
        FHorizon = 0;
        FHeap.clear();
        FRepeek = nullptr;
      }
      if (Rec == nullptr) return nullptr;
      FLone = &Only;
      FSingle = &Only;
      FSingleRec = Rec;
      return Rec;
    }
  }
  return PeekRound();
}

[[gnu::always_inline]] inline void TLaneSet::Take(TSyncRec& ARec) noexcept {
  TLane* Lane = FLone;  // while set, Peek's record is its own
  if (Lane != nullptr) [[likely]] {
    FSingleRec = nullptr;
  } else if (FSingleRec != nullptr) {
    Lane = std::exchange(FSingle, nullptr);
    FSingleRec = nullptr;
  } else {
    std::pop_heap(FHeap.begin(), FHeap.end(), kLater);
    Lane = FHeap.back().Lane;
    FHeap.pop_back();
    FRepeek = Lane;  // looked at again by the next Peek, once this record is done
  }
  Lane->HeadPos = Lane->HeadChunk->UnitOf(ARec) + ARec.FUnits;
  Lane->Taken.store(Lane->Taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  FLastTaken = Lane;
}

}  // namespace toolkit::detail

namespace toolkit {

[[gnu::always_inline]] inline TSyncRec* TSyncRecList::LanesPeek() noexcept {
  return FLanes->Peek();
}
[[gnu::always_inline]] inline void TSyncRecList::LanesTake(TSyncRec& ARec) noexcept {
  FLanes->Take(ARec);
}

[[gnu::always_inline]] inline TSyncRec* TSyncRecList::Peek() noexcept {
  if (FLanes != nullptr) return LanesPeek();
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
[[gnu::always_inline]] inline void TSyncRecList::Take(TSyncRec& ARec) noexcept {
  if (FLanes != nullptr)
    LanesTake(ARec);
  else
    FHeadPos += ARec.FUnits;
  FTaken.store(FTaken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace toolkit
