// The interleaving shaker: a test-only hook at the points where the
// toolkit's threads hand work over (event set, reset and wait; the worker
// loop's steps; the hand-in's slot write and wake).
//
// Not installed. RTL_SHAKE() compiles to nothing unless the build defines
// THREADTOOLKIT_SHAKE, which only the stress tests' variants of the
// libraries do; they read this header ahead of every source file (through
// rtl/testing/TestHooks.h), so that the points in rtl's public headers
// (rtl/CheckPoints.h) shake too. When enabled, each point draws from a
// per-thread random sequence and then either goes on, yields, or pauses
// for 1 to 200 microseconds, so that the threads meet in more orders than
// they would alone. SetSeed picks the sequences: every thread draws from
// the seed mixed with the order in which it first reached a point after
// SetSeed.
// The order of the threads still depends on the scheduler, so a seed makes
// a run likelier to repeat, not certain to. SetLevel(slYields) keeps only
// rare yields, for runs that pass a point millions of times.
#pragma once

#if defined(THREADTOOLKIT_SHAKE)

#if defined(RTL_SHAKE)
#error "In a shaker build rtl/testing/Shake.h is read ahead of each source, before rtl's headers."
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace rtl::shake {

inline std::atomic<std::uint64_t> gSeed{1};
inline std::atomic<std::uint32_t> gGeneration{1};
inline std::atomic<std::uint64_t> gStreams{0};

enum class TShakeLevel : std::uint8_t { slOff, slYields, slFull };
inline std::atomic<TShakeLevel> gLevel{TShakeLevel::slFull};

// How hard the points shake from now on. Thread-safe.
inline void SetLevel(TShakeLevel ALevel) noexcept {
  gLevel.store(ALevel, std::memory_order_relaxed);
}

// Starts new sequences from ASeed in every thread. Thread-safe.
inline void SetSeed(std::uint64_t ASeed) noexcept {
  gSeed.store(ASeed, std::memory_order_relaxed);
  gStreams.store(0, std::memory_order_relaxed);
  gGeneration.fetch_add(1, std::memory_order_release);
}

[[nodiscard]] inline std::uint64_t Seed() noexcept {
  return gSeed.load(std::memory_order_relaxed);
}

struct TStream {
  std::uint32_t Generation = 0;
  std::uint64_t State = 0;
};
inline thread_local TStream tStream;

// The next number of the calling thread's sequence (splitmix64).
[[nodiscard]] inline std::uint64_t Next() noexcept {
  const std::uint32_t Generation = gGeneration.load(std::memory_order_acquire);
  if (tStream.Generation != Generation) {
    tStream.Generation = Generation;
    const std::uint64_t Stream = gStreams.fetch_add(1, std::memory_order_relaxed) + 1;
    tStream.State = gSeed.load(std::memory_order_relaxed) ^ (Stream * 0xD1B54A32D192ED03ull);
  }
  std::uint64_t Z = (tStream.State += 0x9E3779B97F4A7C15ull);
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
  return Z ^ (Z >> 31);
}

// One shake point. Full: three times in sixteen a yield, once a short
// pause. Yields: once in 64 a yield.
inline void Point() noexcept {
  const TShakeLevel Level = gLevel.load(std::memory_order_relaxed);
  if (Level == TShakeLevel::slOff) return;
  const std::uint64_t R = Next();
  if (Level == TShakeLevel::slYields) {
    if (R % 64 == 0) std::this_thread::yield();
    return;
  }
  switch (R % 16) {
    case 0:
    case 1:
    case 2: std::this_thread::yield(); break;
    case 3: std::this_thread::sleep_for(std::chrono::microseconds(1 + (R >> 8) % 200)); break;
    default: break;
  }
}

}  // namespace rtl::shake

#define RTL_SHAKE() ::rtl::shake::Point()

#elif !defined(RTL_SHAKE)

#define RTL_SHAKE() ((void)0)

#endif
