#include "rtl/engine/Pool.h"

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include "rtl/testing/ValgrindAnnotations.h"

namespace rtl::engine {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif
#else
constexpr bool kRecycle = true;
#endif

// Sizes are served in classes of kGranule bytes: a block of a class can
// serve any request of that class.
constexpr std::size_t kGranule = alignof(std::max_align_t);
constexpr std::size_t kClasses = kPoolMaxBytes / kGranule;
static_assert(kPoolMaxBytes % kGranule == 0);

std::size_t ClassOf(std::size_t ABytes) noexcept {
  return ABytes == 0 ? 0 : (ABytes - 1) / kGranule;
}
std::size_t BytesOf(std::size_t AClass) noexcept {
  return (AClass + 1) * kGranule;
}

// Free blocks travel between threads in magazines: arrays of block
// pointers, so that taking a block reads the array (a few lines for many
// blocks) and never the block itself, whose line is most likely still in
// the cache of the thread that freed it.
constexpr int kMagazineSize = 64;
// A magazine belongs to one thread at a time, which alone touches it: the
// thread holding it, or none while it lies in a shared stack, which hands
// it over with release and acquire.
struct TMagazine {
  TMagazine* Next = nullptr;  // in a stack or a list of spares
  int Count = 0;
  void* Blocks[kMagazineSize]{};
};

// Full magazines the shared store keeps of each class: some 512 KB of
// blocks (a few thousand requests in flight at once, recycled without the
// allocator; at most 8 MB over all classes), and as many empty ones. After
// a burst beyond that, blocks and magazines go back to operator delete, so
// a program that once had a million closures in flight does not keep them.
constexpr std::size_t kSharedBytesPerClass = std::size_t{512} * 1024;
constexpr int SharedFull(std::size_t AClass) noexcept {
  return static_cast<int>(kSharedBytesPerClass / ((AClass + 1) * kGranule * kMagazineSize));
}
constexpr int kSharedEmpty = SharedFull(0);

void DeleteBlocks(TMagazine* AMagazine) noexcept {
  for (int I = 0; I < AMagazine->Count; ++I) ::operator delete(AMagazine->Blocks[I]);
  AMagazine->Count = 0;
}

// A stack of magazines shared by all threads. A magazine is pushed alone
// (compare and swap) and the stack is only ever taken whole (exchange), so
// a magazine can never be taken twice.
class TMagazineStack {
 public:
  // Keeps AMagazine unless ALimit are kept already; returns whether it did.
  bool Push(TMagazine* AMagazine, int ALimit) noexcept {
    if (FCount.fetch_add(1, std::memory_order_relaxed) >= ALimit) {
      FCount.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    AMagazine->Next = FTop.load(std::memory_order_relaxed);
    do {
      RTL_HAPPENS_BEFORE(&FTop);  // the magazine and its blocks, for valgrind's checkers
    } while (
        !FTop.compare_exchange_weak(AMagazine->Next, AMagazine, std::memory_order_release, std::memory_order_relaxed));
    return true;
  }
  // Every magazine kept, linked by Next; null when none.
  TMagazine* TakeAll() noexcept {
    if (!FTop.load(std::memory_order_relaxed)) return nullptr;
    TMagazine* const All = FTop.exchange(nullptr, std::memory_order_acquire);
    if (All) RTL_HAPPENS_AFTER(&FTop);
    int Taken = 0;
    for (TMagazine* M = All; M; M = M->Next) ++Taken;
    FCount.fetch_sub(Taken, std::memory_order_relaxed);
    return All;
  }

 private:
  std::atomic<TMagazine*> FTop{nullptr};
  std::atomic<int> FCount{0};  // kept, or being pushed
};

// What all threads share, per class: full magazines and empty ones.
struct alignas(64) TSharedClass {
  TMagazineStack Full;
  TMagazineStack Empty;
};

// Constant-initialised and trivially destructible, so it is there before
// any thread frees a block and stays while the program ends.
constinit TSharedClass gShared[kClasses];

TSharedClass& Shared(std::size_t AClass) noexcept {
  return gShared[AClass];
}

TMagazine* Pop(TMagazine*& AList) noexcept {
  TMagazine* const M = AList;
  if (M) AList = M->Next;
  return M;
}
// A thread's magazines, per class: one it takes blocks from, one it puts
// freed blocks in, and spares taken from the shared store.
class TLocal {
 public:
  TLocal() = default;
  TLocal(const TLocal&) = delete;
  TLocal& operator=(const TLocal&) = delete;
  ~TLocal() {
    for (TClass& C : FClasses) {
      for (TMagazine* M : {C.Taking, C.Filling}) Discard(M);
      while (TMagazine* M = Pop(C.SpareFull)) Discard(M);
      while (TMagazine* M = Pop(C.SpareEmpty)) Discard(M);
    }
    tEnded = true;
  }

  void* Allocate(std::size_t AClass) {
    TClass& C = FClasses[AClass];
    if (!C.Taking || C.Taking->Count == 0) {
      if (C.Filling && C.Filling->Count > 0) {
        std::swap(C.Taking, C.Filling);  // blocks this thread freed itself
      } else {
        if (!C.SpareFull) C.SpareFull = Shared(AClass).Full.TakeAll();
        TMagazine* const Full = Pop(C.SpareFull);
        if (!Full) return ::operator new(BytesOf(AClass));
        if (C.Taking) GiveEmpty(AClass, C.Taking);
        C.Taking = Full;
      }
    }
    return C.Taking->Blocks[--C.Taking->Count];
  }

  void Free(void* ABlock, std::size_t AClass) noexcept {
    TClass& C = FClasses[AClass];
    if (!C.Filling || C.Filling->Count == kMagazineSize) {
      if (C.Filling && !Shared(AClass).Full.Push(C.Filling, SharedFull(AClass))) {
        DeleteBlocks(C.Filling);  // the store holds enough: this magazine is empty again
      } else {
        C.Filling = TakeEmpty(AClass);
        if (!C.Filling) {
          ::operator delete(ABlock);
          return;
        }
      }
    }
    C.Filling->Blocks[C.Filling->Count++] = ABlock;
  }

  // Set once the calling thread's TLocal is gone (the thread is ending):
  // from then on its blocks go straight to operator new and delete.
  static inline thread_local bool tEnded = false;

 private:
  struct TClass {
    TMagazine* Taking = nullptr;
    TMagazine* Filling = nullptr;
    TMagazine* SpareFull = nullptr;  // linked by Next
    TMagazine* SpareEmpty = nullptr;
  };

  static void Discard(TMagazine* AMagazine) noexcept {
    if (!AMagazine) return;
    DeleteBlocks(AMagazine);
    delete AMagazine;
  }
  void GiveEmpty(std::size_t AClass, TMagazine* AMagazine) noexcept {
    if (!Shared(AClass).Empty.Push(AMagazine, kSharedEmpty)) delete AMagazine;
  }
  TMagazine* TakeEmpty(std::size_t AClass) noexcept {
    TClass& C = FClasses[AClass];
    if (!C.SpareEmpty) C.SpareEmpty = Shared(AClass).Empty.TakeAll();
    if (TMagazine* const M = Pop(C.SpareEmpty)) return M;
    return new (std::nothrow) TMagazine;
  }

  TClass FClasses[kClasses];
};

thread_local TLocal tLocal;

}  // namespace

void* PoolAllocate(std::size_t ABytes) {
  if (!kRecycle || ABytes > kPoolMaxBytes) return ::operator new(ABytes);
  // Always a whole class: the block may be recycled by another thread.
  if (TLocal::tEnded) return ::operator new(BytesOf(ClassOf(ABytes)));
  return tLocal.Allocate(ClassOf(ABytes));
}

void PoolFree(void* ABlock, std::size_t ABytes) noexcept {
  if (!ABlock) return;
  if (!kRecycle || ABytes > kPoolMaxBytes || TLocal::tEnded) {
    ::operator delete(ABlock);
    return;
  }
  tLocal.Free(ABlock, ClassOf(ABytes));
}

}  // namespace rtl::engine
