#include "uRequestLanes.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "rtl/CheckPoints.h"
#include "rtl/testing/Shake.h"
#include "rtl/testing/ValgrindAnnotations.h"

namespace toolkit {

// --- Which path ------------------------------------------------------------

namespace detail {

TRequestPathChoice ChooseRequestPath(const char* AForced, const char* AUntrusted) {
  const std::string_view Forced = AForced != nullptr ? AForced : "";
  if (Forced == "shared") return {TRequestPath::rpShared, "TOOLKIT_REQUEST_PATH=shared"};
  std::string Asked;
  if (Forced == "lanes")
    Asked = "TOOLKIT_REQUEST_PATH=lanes; ";
  else if (!Forced.empty())
    Asked = "TOOLKIT_REQUEST_PATH=" + std::string(Forced) + " is neither shared nor lanes, and is ignored; ";
  if (AUntrusted != nullptr) return {TRequestPath::rpShared, Asked + AUntrusted};
  return {TRequestPath::rpLanes, Asked + "the time-stamp counter is invariant and the kernel's clock source is tsc"};
}

const char* CounterUntrusted() noexcept {
#if defined(__x86_64__)
  unsigned A = 0, B = 0, C = 0, D = 0;
  if (__get_cpuid(0x80000000U, &A, &B, &C, &D) == 0 || A < 0x80000007U)
    return "the processor does not tell whether its time-stamp counter is invariant";
  if (__get_cpuid(0x80000007U, &A, &B, &C, &D) == 0 || (D & (1U << 8)) == 0)
    return "the processor's time-stamp counter is not invariant";
  std::FILE* const File = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (File == nullptr) return "the kernel's clock source cannot be read";
  char Name[32] = {};
  const bool Read = std::fgets(Name, sizeof Name, File) != nullptr;
  (void)std::fclose(File);
  if (!Read || std::string_view(Name).substr(0, 4) != "tsc\n") return "the kernel's clock source is not tsc";
  return nullptr;
#else
  return "not x86-64: no time-stamp counter to trust";
#endif
}

}  // namespace detail

const TRequestPathChoice& RequestPathInUse() noexcept {
  // The environment is read once, under the static's guard; nothing of
  // this library changes it.
  static const TRequestPathChoice Choice =
      detail::ChooseRequestPath(std::getenv("TOOLKIT_REQUEST_PATH"),  // NOLINT(concurrency-mt-unsafe): see above
                                detail::CounterUntrusted());
  return Choice;
}

namespace detail {

namespace {

// Rounds running in which the reader finds a lane empty before that lane
// leaves the scan (all leave when the reader goes idle).
constexpr std::uint32_t kIdleRounds = 64;

std::atomic<std::uint64_t> gNextId{1};
std::atomic<std::size_t> gLiveLanes{0};

// Guards each lane's Set and Orphaned: the hand-over of a lane between its
// sender's cache and its set.
rtl::TLock& ReclaimLock() noexcept {
  // Never destroyed: a data thread freed among the statics ends a thread
  // whose exit hands its lanes over here.
  alignas(rtl::TLock) static std::byte Storage[sizeof(rtl::TLock)];
  static rtl::TLock* const Lock = ::new (static_cast<void*>(Storage)) rtl::TLock;
  return *Lock;
}

std::uint64_t ReadCounter() noexcept {
#if defined(__x86_64__)
  unsigned Aux = 0;
  return __rdtscp(&Aux);
#else
  return 0;
#endif
}

// A stamp: read after the claim (rdtscp waits for the instructions before
// it, the claim's locked exchange among them), never 0.
std::uint64_t Stamp() noexcept {
  return std::max<std::uint64_t>(ReadCounter(), 1);
}

// The horizon: the loads after it are not made before it is read.
std::uint64_t Horizon() noexcept {
  const std::uint64_t H = ReadCounter();
#if defined(__x86_64__)
  _mm_lfence();
#endif
  return H;
}

}  // namespace

TLane::TLane(TLaneSet* ASet, std::uint64_t AMarks)
    : Chunk(TLaneChunk::NewOrThrow(kSmallUnits)),
      Id(gNextId.fetch_add(1)),
      Counted(ASet != nullptr),
      Tail(kIdle | AMarks) {
  HeadChunk = Chunk;
  Set = ASet;
  if (Counted) gLiveLanes.fetch_add(1, std::memory_order_relaxed);
}
TLane::~TLane() {
  for (TLaneChunk* C = HeadChunk; C != nullptr;)
    TLaneChunk::Free(std::exchange(C, C->Next.load(std::memory_order_relaxed)));
  TLaneChunk::Free(Ready);
  TLaneChunk::Free(Spare.load(std::memory_order_acquire));
  if (Counted) gLiveLanes.fetch_sub(1, std::memory_order_relaxed);
}

// A sender thread's lanes, by their set's id; its destructor (the thread's
// exit) hands each to its set, or frees it when the set has let go.
struct TLaneCache {
  struct TEntry {
    std::uint64_t SetId;
    TLane* Lane;
  };
  std::vector<TEntry> Entries;
  TLaneCache() = default;
  TLaneCache(const TLaneCache&) = delete;
  TLaneCache& operator=(const TLaneCache&) = delete;
  ~TLaneCache();
  // Frees the lanes whose sets are gone.
  void Prune() noexcept;
};

namespace {
thread_local std::uint64_t tLastSet = 0;
thread_local TLane* tLastLane = nullptr;

// The calling thread's cache, on the heap, held by a key whose destructor
// runs at the thread's exit after every thread_local's: a thread_local's
// destructor may still send. Should a later key's destructor send, a new
// cache is made and the system runs this destructor again.
pthread_key_t CacheKey() noexcept {
  static const pthread_key_t Key = [] {
    pthread_key_t Made{};
    if (pthread_key_create(&Made, [](void* ACache) { delete static_cast<TLaneCache*>(ACache); }) != 0) {
      std::fputs("toolkit: no thread-specific key is left for the data threads' lanes\n", stderr);
      std::abort();
    }
    return Made;
  }();
  return Key;
}

TLaneCache* FoundCache() noexcept {
  return static_cast<TLaneCache*>(pthread_getspecific(CacheKey()));
}

// The calling thread's cache, made on its first use. Throws: std::bad_alloc.
TLaneCache& Cache() {
  if (TLaneCache* const Found = FoundCache(); Found != nullptr) return *Found;
  auto Fresh = std::make_unique<TLaneCache>();
  if (pthread_setspecific(CacheKey(), Fresh.get()) != 0) throw std::bad_alloc();
  return *Fresh.release();
}
}  // namespace

TLaneCache::~TLaneCache() {
  tLastSet = 0;
  tLastLane = nullptr;
  const rtl::TLockGuard Lock(ReclaimLock());
  for (const TEntry& E : Entries) {
    if (E.Lane->Set == nullptr) {
      delete E.Lane;
    } else {
      E.Lane->Orphaned = true;
      E.Lane->Set->FOrphans.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void TLaneCache::Prune() noexcept {
  for (std::size_t I = Entries.size(); I-- > 0;) {
    if (!Entries[I].Lane->Disowned.load(std::memory_order_acquire)) continue;
    {
      const rtl::TLockGuard Lock(ReclaimLock());
      delete Entries[I].Lane;
    }
    Entries[I] = Entries.back();
    Entries.pop_back();
  }
  tLastSet = 0;
  tLastLane = nullptr;
}

// --- The set ---------------------------------------------------------------

TLaneSet::TLaneSet() : FId(gNextId.fetch_add(1)), FDrainLane(new TLane(nullptr, 0)) {
  FArray.reserve(4);
  FHeap.reserve(4);
}

TLaneSet::~TLaneSet() {
  const rtl::TLockGuard Reclaim(ReclaimLock());
  const rtl::TLockGuard Lock(FRegistryLock);
  for (TLane* const Lane : FRegistry) {
    if (Lane->Orphaned) {
      delete Lane;
    } else {
      Lane->Set = nullptr;
      Lane->Disowned.store(true, std::memory_order_release);
    }
  }
  delete FDrainLane;
}

std::size_t TLaneSet::LiveLanes() noexcept {
  return gLiveLanes.load(std::memory_order_relaxed);
}

TLane* TLaneSet::Mine() const noexcept {
  if (tLastSet == FId) return tLastLane;
  const TLaneCache* const Lanes = FoundCache();
  if (Lanes == nullptr) return nullptr;
  for (const TLaneCache::TEntry& E : Lanes->Entries) {
    if (E.SetId == FId) {
      tLastSet = FId;
      tLastLane = E.Lane;
      return E.Lane;
    }
  }
  return nullptr;
}

bool TLaneSet::NeedsGrowth() const noexcept {
  TLane* const Lane = Mine();
  if (Lane == nullptr) return true;
  if (Lane->Pos + kMaxRecordUnits + 1 <= Lane->Chunk->Units || Lane->Ready != nullptr) return false;
  // Its next chunk: the spare one when the reader has put one there (taken
  // now, so that the claims do not read the reader's line), else grown.
  Lane->Ready = Lane->Spare.exchange(nullptr, std::memory_order_acquire);
  return Lane->Ready == nullptr;
}

void TLaneSet::Grow() {
  if (TLane* const Lane = Mine(); Lane != nullptr) {
    RTL_CHUNK_GROW_POINT();
    // The reader is a chunk or more behind (none came back): a large one.
    if (Lane->Ready == nullptr) Lane->Ready = TLaneChunk::NewOrThrow(kLargeUnits);
    return;
  }
  TLaneCache& Lanes = Cache();
  Lanes.Prune();
  Lanes.Entries.reserve(Lanes.Entries.size() + 1);
  std::unique_ptr<TLane> Fresh;
  {
    const rtl::TLockGuard Lock(FRegistryLock);
    // The marks under the lock that the close and the drains take to mark
    // every lane: this one has them, or is marked with the others.
    Fresh = std::make_unique<TLane>(this, FMarks.load(std::memory_order_relaxed));
    FRegistry.push_back(Fresh.get());
  }
  Lanes.Entries.push_back({FId, Fresh.release()});
  tLastSet = 0;
}

TSyncRecList::TClaim TLaneSet::Claim(std::uint32_t AUnits) noexcept {
  TLane* const Lane = Mine();
  if (Lane == nullptr) return {};  // none made: the set was closed meanwhile
  return ClaimIn(*Lane, AUnits, kClosed | kDraining);
}

TSyncRecList::TClaim TLaneSet::ClaimIn(TLane& ALane, std::uint32_t AUnits, std::uint64_t ARefused) noexcept {
  // The set's marks first: the close and the drains set them before they
  // mark the lanes one by one, so a send that begins after another was
  // refused (which acquired its lane's mark) is refused too, whichever lane
  // the marking has reached.
  if ((FMarks.load(std::memory_order_acquire) & ARefused) != 0) return {};
  const std::uint32_t Need = AUnits + 1;  // with a stamp unit
  for (int Round = 0; ALane.Pos + Need > ALane.Chunk->Units && !ALane.NextChunk();) {
    // Out of memory: refused when that is the answer anyway, else waits.
    if ((ALane.Tail.load(std::memory_order_seq_cst) & ARefused) != 0) return {};
    TSyncRecList::Backoff(Round);
  }
  // Sequentially consistent: against the close's and the drain's marks (a
  // claim before one is counted in that lane's end, one after it is
  // refused), the reader's idle mark, and the active count read below.
  // A refusal acquires the mark (and so the set's marks, set before it).
  std::uint64_t Old = ALane.Tail.load(std::memory_order_acquire);
  bool Wake = false;
  do {
    if ((Old & ARefused) != 0) return {};  // refused: nothing else is touched
  } while (!ALane.Tail.compare_exchange_weak(Old, (Old + kOne) & ~kIdle, std::memory_order_seq_cst,
                                             std::memory_order_acquire));
  TLaneChunk* const Chunk = ALane.Chunk;
  std::uint32_t Pos = ALane.Pos;
  if ((Old & kIdle) != 0) {
    // Activated: counted, then handed to the reader.
    FActive.fetch_add(1, std::memory_order_seq_cst);
    Wake = PushActivated(ALane);
  }
  RTL_SHAKE();
  // Another lane active: a send that returned before this one began may
  // still be pending there, and the reader must merge by time.
  if (FActive.load(std::memory_order_seq_cst) > 1) Chunk->WriteStamp(Pos++, Stamp());
  ALane.Pos = Pos + AUnits;
  return {&Chunk->At(Pos), Wake};
}

TLane* TLaneSet::LaneOf(std::uintptr_t AWord) noexcept {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the word is a lane's address and the reader's idle mark
  return reinterpret_cast<TLane*>(AWord & ~kReaderIdle);
}

bool TLaneSet::PushActivated(TLane& ALane) noexcept {
  std::uintptr_t Old = FActivated.load(std::memory_order_relaxed);
  do {
    ALane.PushNext = LaneOf(Old);
  } while (!FActivated.compare_exchange_weak(Old, reinterpret_cast<std::uintptr_t>(&ALane), std::memory_order_seq_cst,
                                             std::memory_order_relaxed));
  return (Old & kReaderIdle) != 0;
}

TSyncRecList::TClaim TLaneSet::ClaimDrain(std::uint32_t AUnits) noexcept {
  const rtl::TLockGuard Drains(FDrainLock);
  if (Closed()) return {};
  {
    // From here on every lane refuses all but the drains' claims; a lane
    // made later starts marked.
    const rtl::TLockGuard Lock(FRegistryLock);
    FMarks.fetch_or(kDraining, std::memory_order_seq_cst);
    for (TLane* const Lane : FRegistry) Lane->Tail.fetch_or(kDraining, std::memory_order_seq_cst);
  }
  // The drains' own lane; its producer is whoever holds the drain lock.
  return ClaimIn(*FDrainLane, AUnits, kClosed);
}

void TLaneSet::MarkClosed() noexcept {
  const rtl::TLockGuard Drains(FDrainLock);
  {
    const rtl::TLockGuard Lock(FRegistryLock);
    FMarks.fetch_or(kClosed, std::memory_order_seq_cst);
    for (TLane* const Lane : FRegistry) Lane->Tail.fetch_or(kClosed, std::memory_order_seq_cst);
  }
  FDrainLane->Tail.fetch_or(kClosed, std::memory_order_seq_cst);
}

bool TLaneSet::AllTaken() noexcept {
  if (!FDrainLane->Empty()) return false;
  const rtl::TLockGuard Lock(FRegistryLock);
  return std::all_of(FRegistry.begin(), FRegistry.end(), [](const TLane* ALane) { return ALane->Empty(); });
}

std::uint64_t TLaneSet::PendingCount() noexcept {
  const auto Pending = [](const TLane& ALane) {
    const std::uint64_t Claimed = CountOf(ALane.Tail.load(std::memory_order_seq_cst));
    const std::uint64_t Taken = ALane.Taken.load(std::memory_order_relaxed);
    return Claimed > Taken ? Claimed - Taken : 0;
  };
  std::uint64_t Sum = Pending(*FDrainLane);
  const rtl::TLockGuard Lock(FRegistryLock);
  for (const TLane* const Lane : FRegistry) Sum += Pending(*Lane);
  return Sum;
}

// --- The reader ------------------------------------------------------------

void TLaneSet::PopActivated() noexcept {
  if ((FActivated.load(std::memory_order_acquire) & ~kReaderIdle) == 0) return;
  const std::uintptr_t Top = FActivated.exchange(0, std::memory_order_acquire);
  FLone = nullptr;  // the array changes
  std::size_t Count = 0;
  for (TLane* Lane = LaneOf(Top); Lane != nullptr; Lane = Lane->PushNext) ++Count;
  // Room for every lane in the heap too, so that no take allocates; should
  // memory run out, the reader waits for some.
  for (int Round = 0;;) {
    try {
      FArray.reserve(FArray.size() + Count);
      FHeap.reserve(FArray.size() + Count);
      break;
    } catch (const std::bad_alloc&) {
      TSyncRecList::Backoff(Round);
    }
  }
  for (TLane* Lane = LaneOf(Top); Lane != nullptr; Lane = Lane->PushNext) {
    Lane->InArray = true;
    FArray.push_back(Lane);
  }
}

bool TLaneSet::Deactivate(TLane& ALane) noexcept {
  std::uint64_t Tail = ALane.Tail.load(std::memory_order_seq_cst);
  if (CountOf(Tail) != ALane.Taken.load(std::memory_order_relaxed)) return false;
  // A claim after this exchange sees the mark (and activates the lane
  // again); one before it makes it fail.
  if (!ALane.Tail.compare_exchange_strong(Tail, Tail | kIdle, std::memory_order_seq_cst)) return false;
  ALane.InArray = false;
  ALane.EmptyRounds = 0;
  FActive.fetch_sub(1, std::memory_order_seq_cst);
  ALane.FreeSpare();  // an idle lane keeps one chunk
  return true;
}

void TLaneSet::RemoveFromArray(std::size_t AIndex) noexcept {
  FLone = nullptr;
  FArray[AIndex] = FArray.back();
  FArray.pop_back();
}

void TLaneSet::PushHeap(TLane& ALane) noexcept {
  std::uint64_t Stamp = 0;
  TSyncRec* const Rec = ALane.Head(Stamp);
  if (Rec == nullptr || Stamp >= FHorizon) return;  // the next round's
  FHeap.push_back({Stamp, ALane.Id, &ALane, Rec});  // reserved: no allocation
  std::push_heap(FHeap.begin(), FHeap.end(), kLater);
}

void TLaneSet::StartRound() noexcept {
  // The horizon first, then the lanes activated: one whose activation came
  // before a record stamped below the horizon is seen in this round.
  FHorizon = Horizon();
  FLone = nullptr;
  PopActivated();
  if (FOrphans.load(std::memory_order_relaxed) != 0) Reclaim();
  FHeap.clear();
  for (std::size_t I = FArray.size(); I-- > 0;) {
    TLane& Lane = *FArray[I];
    if (&Lane == FDrainLane) continue;
    const std::size_t Before = FHeap.size();
    PushHeap(Lane);
    if (FHeap.size() != Before) {
      Lane.EmptyRounds = 0;
      continue;
    }
    // Found empty in kIdleRounds rounds running: it leaves the scan, unless
    // it is the only lane, or the one taken from last (a sender that waits
    // for each request). A sender that is only slow, or preempted, keeps its
    // lane active meanwhile, so that it does not activate it again (two
    // shared lines) at every send.
    if (++Lane.EmptyRounds < kIdleRounds) continue;
    if (FArray.size() > 1 && &Lane != FLastTaken && Deactivate(Lane)) RemoveFromArray(I);
  }
}

bool TLaneSet::DrainReady() noexcept {
  const rtl::TLockGuard Lock(FRegistryLock);
  return std::all_of(FRegistry.begin(), FRegistry.end(), [](const TLane* ALane) {
    return (ALane->Tail.load(std::memory_order_acquire) & (kClosed | kDraining)) != 0 && ALane->Empty();
  });
}

TSyncRec* TLaneSet::PeekRound() noexcept {
  if (FHorizon != 0) {
    if (FRepeek != nullptr) PushHeap(*std::exchange(FRepeek, nullptr));
    if (!FHeap.empty()) return FHeap.front().Rec;
    FHorizon = 0;  // the round is over
  }
  FRepeek = nullptr;
  if (FArray.empty() && (FActivated.load(std::memory_order_acquire) & ~kReaderIdle) == 0) return nullptr;
  StartRound();
  if (!FHeap.empty()) {
    std::make_heap(FHeap.begin(), FHeap.end(), kLater);
    return FHeap.front().Rec;
  }
  FHorizon = 0;
  // The drains' markers: once every lane is marked and taken to its end.
  if (FDrainLane->InArray) {
    std::uint64_t Stamp = 0;
    TSyncRec* const Rec = FDrainLane->Head(Stamp);
    if (Rec != nullptr && DrainReady()) {
      FSingle = FDrainLane;
      FSingleRec = Rec;
      return Rec;
    }
  }
  return nullptr;
}

bool TLaneSet::GoIdleIfEmpty() noexcept {
  if (Closed()) return true;  // nothing comes any more
  PopActivated();
  if (FOrphans.load(std::memory_order_relaxed) != 0) Reclaim();
  bool Empty = true;
  for (std::size_t I = FArray.size(); I-- > 0;) {
    if (Deactivate(*FArray[I]))
      RemoveFromArray(I);
    else
      Empty = false;
  }
  FLastTaken = nullptr;
  if (!Empty) return false;  // a claimed record is about to be published
  if ((FMarks.load(std::memory_order_relaxed) & kDraining) != 0) RTL_TEST_POINT(tpIdleWhileDraining);
  // Fails when a lane was activated since the look above: its record comes.
  // Marked already (a run woken once more after the reader went idle):
  // idle, as it was.
  std::uintptr_t Expected = 0;
  return FActivated.compare_exchange_strong(Expected, kReaderIdle, std::memory_order_seq_cst) ||
         Expected == kReaderIdle;
}

void TLaneSet::Reclaim() noexcept {
  const rtl::TLockGuard Reclaiming(ReclaimLock());
  const rtl::TLockGuard Lock(FRegistryLock);
  for (std::size_t I = FRegistry.size(); I-- > 0;) {
    TLane* const Lane = FRegistry[I];
    // Its thread has exited: every record it claimed was published.
    if (!Lane->Orphaned || !Lane->Empty()) continue;
    if (Lane->InArray) {
      const auto At = std::find(FArray.begin(), FArray.end(), Lane);
      RemoveFromArray(static_cast<std::size_t>(At - FArray.begin()));
      FActive.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (FLastTaken == Lane) FLastTaken = nullptr;
    FRegistry[I] = FRegistry.back();
    FRegistry.pop_back();
    FOrphans.fetch_sub(1, std::memory_order_relaxed);
    delete Lane;
  }
}

}  // namespace detail

// --- TSyncRecList's side of the lanes ------------------------------------------

bool TSyncRecList::LanesNeedGrowth() const noexcept {
  return FSenderLanes->NeedsGrowth();
}
bool TSyncRecList::LanesClosed() const noexcept {
  return FSenderLanes->Closed();
}
bool TSyncRecList::LanesRefuse() const noexcept {
  return FSenderLanes->Refuses();
}

void TSyncRecList::CloseLanes(TSyncOutcome AOutcome) noexcept {
  FLanes->MarkClosed();
  // What the lanes hold, in the merged order; a record claimed before the
  // marks and still being written is waited for, as on the shared path.
  for (int Round = 0;;) {
    TSyncRec* const Rec = Peek();
    if (Rec == nullptr) {
      if (FLanes->AllTaken()) break;
      Backoff(Round);
      continue;
    }
    Round = 0;
    DiscardNext(*Rec, AOutcome);
  }
  // As on the shared path (see Close).
  while (FInside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

}  // namespace toolkit
