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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtl/SyncObjs.h"
#include "rtl/ThreadAnnotations.h"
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
  TSyncRec* FSingleRec = nullptr;
  TLane* FRepeek = nullptr;  // the lane taken from last, to look at again in the round
  TLane* FLastTaken = nullptr;

  rtl::TLock FDrainLock;  // serialises drains and the close
  // Every lane but the drain's; guarded also by the reclaim lock for
  // removals.
  rtl::TLock FRegistryLock;
  std::vector<TLane*> FRegistry RTL_GUARDED_BY(FRegistryLock);
};

}  // namespace toolkit::detail
