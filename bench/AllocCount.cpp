// The program's global operator new and delete: plain malloc and free, a
// count of every allocation while counting is on, and the live bytes while
// tracking is on. The flags are read relaxed, so a case that does neither
// pays one load per allocation and one per free.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>

#include "Harness.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<std::uint64_t> gCount{0};
std::atomic<std::uint64_t> gBytes{0};
std::atomic<bool> gTracking{false};
// Signed, because a block allocated before tracking began can be freed while it is on and take the
// sum below zero.
std::atomic<std::int64_t> gLive{0};

void* Allocate(std::size_t ABytes, std::size_t AAlign) noexcept {
  // Keeps the caller's figure, so a request for 0 bytes counts as one allocation of 0 bytes
  // although malloc is asked for 1.
  const std::size_t Asked = ABytes;
  // malloc(0) may return null, which AllocateOrThrow would report as being out of memory.
  if (ABytes == 0) ABytes = 1;
  void* Block = nullptr;
  // The unaligned operators pass 0 and land here. Where max_align_t is aligned to 16, a request
  // for 64 goes to posix_memalign instead; blocks from both are released with free, so one Free
  // serves them.
  if (AAlign <= alignof(std::max_align_t))
    Block = std::malloc(ABytes);
  else if (posix_memalign(&Block, AAlign, ABytes) != 0)
    Block = nullptr;
  if (Block) bench::NoteAllocation(Block, Asked);
  return Block;
}

void Free(void* ABlock) noexcept {
  // Must come before free, since malloc_usable_size needs a block that is still allocated.
  bench::NoteFree(ABlock);
  std::free(ABlock);
}

void* AllocateOrThrow(std::size_t ABytes, std::size_t AAlign) {
  if (void* Block = Allocate(ABytes, AAlign)) return Block;
  throw std::bad_alloc();
}

}  // namespace

namespace bench {

// Live bytes go by usable size because NoteFree gets only the pointer and must take off what was
// added here: a block of 100 bytes with 104 usable adds 104 and later takes off 104. gBytes adds
// the 100 asked for.
void NoteAllocation(void* ABlock, std::size_t ABytes) noexcept {
  if (gTracking.load(std::memory_order_relaxed))
    gLive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(ABlock)), std::memory_order_relaxed);
  if (!gCounting.load(std::memory_order_relaxed)) return;
  gCount.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(ABytes, std::memory_order_relaxed);
}

void NoteFree(void* ABlock) noexcept {
  if (ABlock && gTracking.load(std::memory_order_relaxed))
    gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(ABlock)), std::memory_order_relaxed);
}

void StartCountingAllocations() {
  // Both totals are cleared before the flag goes up, so the figures of an earlier span do not
  // carry over.
  gCount.store(0, std::memory_order_relaxed);
  gBytes.store(0, std::memory_order_relaxed);
  gCounting.store(true, std::memory_order_seq_cst);
}

TAllocCount StopCountingAllocations() {
  // Lowers the flag before reading; the totals then stay in place until the next start clears
  // them.
  gCounting.store(false, std::memory_order_seq_cst);
  return {gCount.load(std::memory_order_relaxed), gBytes.load(std::memory_order_relaxed)};
}

void StartTrackingLiveBytes() {
  gLive.store(0, std::memory_order_relaxed);
  gTracking.store(true, std::memory_order_seq_cst);
}

std::int64_t LiveBytesSinceStart() {
  return gLive.load(std::memory_order_seq_cst);
}

void StopTrackingLiveBytes() {
  // Leaves gLive as it is; the next StartTrackingLiveBytes sets it back to zero.
  gTracking.store(false, std::memory_order_seq_cst);
}

std::uint64_t ResidentBytes() {
  // statm: program size, resident set, in pages.
  std::ifstream StatM("/proc/self/statm");
  std::uint64_t Size = 0, Resident = 0;
  if (!(StatM >> Size >> Resident)) throw std::runtime_error("cannot read /proc/self/statm");
  // For example, 500 resident pages of 4096 bytes give 2048000.
  return Resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace bench

void* operator new(std::size_t ABytes) {
  return AllocateOrThrow(ABytes, 0);
}
void* operator new[](std::size_t ABytes) {
  return AllocateOrThrow(ABytes, 0);
}
void* operator new(std::size_t ABytes, std::align_val_t AAlign) {
  return AllocateOrThrow(ABytes, static_cast<std::size_t>(AAlign));
}
void* operator new[](std::size_t ABytes, std::align_val_t AAlign) {
  return AllocateOrThrow(ABytes, static_cast<std::size_t>(AAlign));
}
// Goes to Allocate directly, so a failure comes back as null and not as bad_alloc.
void* operator new(std::size_t ABytes, const std::nothrow_t&) noexcept {
  return Allocate(ABytes, 0);
}
void* operator new[](std::size_t ABytes, const std::nothrow_t&) noexcept {
  return Allocate(ABytes, 0);
}
void* operator new(std::size_t ABytes, std::align_val_t AAlign, const std::nothrow_t&) noexcept {
  return Allocate(ABytes, static_cast<std::size_t>(AAlign));
}
void* operator new[](std::size_t ABytes, std::align_val_t AAlign, const std::nothrow_t&) noexcept {
  return Allocate(ABytes, static_cast<std::size_t>(AAlign));
}

void operator delete(void* ABlock) noexcept {
  Free(ABlock);
}
void operator delete[](void* ABlock) noexcept {
  Free(ABlock);
}
// The size is not needed: malloc_usable_size and free work from the pointer alone.
void operator delete(void* ABlock, std::size_t) noexcept {
  Free(ABlock);
}
void operator delete[](void* ABlock, std::size_t) noexcept {
  Free(ABlock);
}
void operator delete(void* ABlock, std::align_val_t) noexcept {
  Free(ABlock);
}
void operator delete[](void* ABlock, std::align_val_t) noexcept {
  Free(ABlock);
}
void operator delete(void* ABlock, std::size_t, std::align_val_t) noexcept {
  Free(ABlock);
}
void operator delete[](void* ABlock, std::size_t, std::align_val_t) noexcept {
  Free(ABlock);
}
void operator delete(void* ABlock, const std::nothrow_t&) noexcept {
  Free(ABlock);
}
void operator delete[](void* ABlock, const std::nothrow_t&) noexcept {
  Free(ABlock);
}
void operator delete(void* ABlock, std::align_val_t, const std::nothrow_t&) noexcept {
  Free(ABlock);
}
void operator delete[](void* ABlock, std::align_val_t, const std::nothrow_t&) noexcept {
  Free(ABlock);
}
