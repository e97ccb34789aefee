/*
 * Checks that PoolAllocate and PoolFree give whole, aligned blocks, reuse them across threads and
 * do not hand out a live block twice. Each block is freed with the byte count it was allocated
 * with, so the size is recomputed where it varies. Threads are joined between phases, which orders
 * their plain reads and writes without locks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "rtl/engine/Pool.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycles = false;  // AddressSanitizer sees every block's own life
#else
constexpr bool kRecycles = true;
#endif

TEST(PoolTest, ServesEverySizeWholeAndAligned) {
  // Even a request for 0 bytes must return a block.
  for (std::size_t Bytes : {0, 1, 15, 16, 17, 64, 100, 255, 256, 257, 4096}) {
    void* Block = rtl::engine::PoolAllocate(Bytes);
    ASSERT_NE(Block, nullptr) << Bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Block) % alignof(std::max_align_t), 0u) << Bytes;
    std::memset(Block, 0xA5, Bytes);  // the sanitizer catches a block shorter than asked for
    rtl::engine::PoolFree(Block, Bytes);
  }
  rtl::engine::PoolFree(nullptr, 16);  // harmless, like operator delete
}

TEST(PoolTest, BlocksFreedOnAnotherThreadComeBackToTheAllocatingOne) {
  constexpr int kBlocks = 1000;
  std::vector<void*> First;
  for (int I = 0; I < kBlocks; ++I) First.push_back(rtl::engine::PoolAllocate(48));
  std::thread([&] {
    for (void* Block : First) rtl::engine::PoolFree(Block, 48);
  }).join();
  const std::set<void*> Freed(First.begin(), First.end());
  int Reused = 0;
  std::vector<void*> Second;
  for (int I = 0; I < kBlocks; ++I) {
    // The blocks are kept until the loop ends, so a freed address can be counted only once.
    Second.push_back(rtl::engine::PoolAllocate(48));
    Reused += Freed.contains(Second.back()) ? 1 : 0;
  }
  for (void* Block : Second) rtl::engine::PoolFree(Block, 48);
  // The threshold of half leaves room for fresh blocks among the reused ones. AddressSanitizer
  // holds freed memory back, so there none should return this soon.
  if (kRecycles)
    EXPECT_GT(Reused, kBlocks / 2);
  else
    EXPECT_EQ(Reused, 0);
}

// Threads allocate, mark and hand their blocks to a neighbour, which checks
// and frees them, round after round: a block handed out twice at once would
// carry the wrong mark.
TEST(PoolTest, NoBlockIsHandedOutTwiceAcrossThreads) {
  constexpr int kThreads = 4, kBlocks = 3000, kRounds = 3;
  std::vector<std::vector<std::uint32_t*>> Owned(kThreads);
  auto Allocate = [&](int AThread) {
    for (int I = 0; I < kBlocks; ++I) {
      // Cycles through 16, 32, 48 and 64 bytes by I, a rule FreeNeighbours repeats to pass the
      // same size; even 16 bytes hold both marks.
      const std::size_t Bytes = 16 + 16 * static_cast<std::size_t>(I % 4);
      auto* Block = static_cast<std::uint32_t*>(rtl::engine::PoolAllocate(Bytes));
      Block[0] = static_cast<std::uint32_t>(AThread);
      Block[1] = static_cast<std::uint32_t>(I);
      // Each thread appends only to its own inner vector and the outer one is not resized, so no
      // lock is needed.
      Owned[AThread].push_back(Block);
    }
  };
  std::atomic<int> WrongMarks{0};
  auto FreeNeighbours = [&](int AThread) {
    const int Neighbour = (AThread + 1) % kThreads;
    for (int I = 0; I < kBlocks; ++I) {
      std::uint32_t* Block = Owned[Neighbour][I];
      if (Block[0] != static_cast<std::uint32_t>(Neighbour) || Block[1] != static_cast<std::uint32_t>(I)) ++WrongMarks;
      rtl::engine::PoolFree(Block, 16 + 16 * static_cast<std::size_t>(I % 4));
    }
  };
  for (int Round = 0; Round < kRounds; ++Round) {
    for (auto& Blocks : Owned) Blocks.clear();
    std::vector<std::thread> Threads;
    for (int T = 0; T < kThreads; ++T) Threads.emplace_back(Allocate, T);
    for (auto& Thread : Threads) Thread.join();
    std::set<void*> Distinct;
    for (auto& Blocks : Owned) Distinct.insert(Blocks.begin(), Blocks.end());
    // Nothing from this round is freed yet, so 4 * 3000 blocks must have 12000 different
    // addresses.
    EXPECT_EQ(Distinct.size(), std::size_t{kThreads} * kBlocks) << "round " << Round;
    Threads.clear();
    for (int T = 0; T < kThreads; ++T) Threads.emplace_back(FreeNeighbours, T);
    for (auto& Thread : Threads) Thread.join();
  }
  EXPECT_EQ(WrongMarks.load(), 0);
}

}  // namespace
