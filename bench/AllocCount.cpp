// The program's global operator new and delete: plain malloc and free, and a
// count of every allocation while counting is on. The flag is read relaxed,
// so a case that does not count pays one load per allocation.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "Harness.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<std::uint64_t> gCount{0};
std::atomic<std::uint64_t> gBytes{0};

void* Allocate(std::size_t ABytes, std::size_t AAlign) noexcept {
  bench::NoteAllocation(ABytes);
  if (ABytes == 0) ABytes = 1;
  if (AAlign <= alignof(std::max_align_t)) return std::malloc(ABytes);
  void* Block = nullptr;
  return posix_memalign(&Block, AAlign, ABytes) == 0 ? Block : nullptr;
}

void* AllocateOrThrow(std::size_t ABytes, std::size_t AAlign) {
  if (void* Block = Allocate(ABytes, AAlign)) return Block;
  throw std::bad_alloc();
}

}  // namespace

namespace bench {

void NoteAllocation(std::size_t ABytes) noexcept {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  gCount.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(ABytes, std::memory_order_relaxed);
}

void StartCountingAllocations() {
  gCount.store(0, std::memory_order_relaxed);
  gBytes.store(0, std::memory_order_relaxed);
  gCounting.store(true, std::memory_order_seq_cst);
}

TAllocCount StopCountingAllocations() {
  gCounting.store(false, std::memory_order_seq_cst);
  return {gCount.load(std::memory_order_relaxed), gBytes.load(std::memory_order_relaxed)};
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
  std::free(ABlock);
}
void operator delete[](void* ABlock) noexcept {
  std::free(ABlock);
}
void operator delete(void* ABlock, std::size_t) noexcept {
  std::free(ABlock);
}
void operator delete[](void* ABlock, std::size_t) noexcept {
  std::free(ABlock);
}
void operator delete(void* ABlock, std::align_val_t) noexcept {
  std::free(ABlock);
}
void operator delete[](void* ABlock, std::align_val_t) noexcept {
  std::free(ABlock);
}
void operator delete(void* ABlock, std::size_t, std::align_val_t) noexcept {
  std::free(ABlock);
}
void operator delete[](void* ABlock, std::size_t, std::align_val_t) noexcept {
  std::free(ABlock);
}
void operator delete(void* ABlock, const std::nothrow_t&) noexcept {
  std::free(ABlock);
}
void operator delete[](void* ABlock, const std::nothrow_t&) noexcept {
  std::free(ABlock);
}
void operator delete(void* ABlock, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(ABlock);
}
void operator delete[](void* ABlock, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(ABlock);
}
