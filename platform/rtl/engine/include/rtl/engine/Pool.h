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
// Each thread keeps two magazines of up to 64 freed blocks per size class
// at hand, and the full magazines it last took from the store shared by all
// threads (it takes them all at once) until it has used them. Beyond that,
// freed blocks go, 64 at a time, to the shared store, which keeps some
// 512 KB of blocks per class and returns the rest to operator delete. A
// thread that ends gives its blocks back to operator delete. Where AddressSanitizer
// watches the program, nothing is recycled, so that it sees every block's
// life.
void PoolFree(void* ABlock, std::size_t ABytes) noexcept;

}  // namespace rtl::engine
