// Small blocks recycled between threads: the memory of closures that one
// thread makes and another frees. Part of rtl's engine: compiled into the
// library, never installed.
#pragma once

#include <cstddef>

namespace rtl::engine {

// Blocks of at most this many bytes are recycled; larger ones come from
// operator new and go back to operator delete.
inline constexpr std::size_t kPoolMaxBytes = 256;

// A block of at least ABytes, aligned for any fundamental type. Recycles a
// block freed before, by this thread or another, when there is one; takes
// one from operator new otherwise. Any thread.
// Throws: std::bad_alloc when memory runs out.
void* PoolAllocate(std::size_t ABytes);

// Gives back a block from PoolAllocate(ABytes), with the same ABytes. Any
// thread, not only the one that allocated it. Never fails.
//
// Each thread keeps a few hundred freed blocks of each size at hand; beyond
// that they go, a batch at a time, to a store shared by all threads, which
// keeps a bounded number and returns the rest to operator delete. A thread
// that ends gives its blocks back to operator delete. Where AddressSanitizer
// watches the program, nothing is recycled, so that it sees every block's
// life.
void PoolFree(void* ABlock, std::size_t ABytes) noexcept;

}  // namespace rtl::engine
