#include "rtl/Proc.h"

#include "rtl/engine/Pool.h"

namespace rtl::detail {

// A closure is made on one thread and often dropped on another (a hand-in
// released by the worker): the engine's pool recycles such blocks.
void* AllocateClosure(std::size_t ABytes) {
  return engine::PoolAllocate(ABytes);
}

void FreeClosure(void* ABlock, std::size_t ABytes) noexcept {
  engine::PoolFree(ABlock, ABytes);
}

}  // namespace rtl::detail
