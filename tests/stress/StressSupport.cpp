/*
 * Makes stress runs repeatable and keeps them from hanging. Seeds feeds the parameterised suites;
 * for each seed, SetUp puts the same value into the shaker and the fixture's own generator before
 * the test body runs. The watchdog runs beside the test on its own thread, sharing a kick counter,
 * phase and done flag under one lock.
 */
#include "StressSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "rtl/testing/Shake.h"

namespace stress {

namespace {
constexpr std::uint64_t kSeedCount = 20;
}

int UsableCpus() {
#if defined(__linux__)
  cpu_set_t Set;
  CPU_ZERO(&Set);
  // If the call fails, control falls through to the machine-wide count below.
  if (sched_getaffinity(0, sizeof Set, &Set) == 0) return std::max(1, CPU_COUNT(&Set));
#endif
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::vector<std::uint64_t> Seeds() {
  // An empty variable counts as unset; text that doesn't start with a number gives seed 0.
  if (const char* Text = std::getenv("THREADTOOLKIT_SHAKE_SEED"); Text != nullptr && *Text != '\0')
    return {std::strtoull(Text, nullptr, 10)};
  std::vector<std::uint64_t> Result;
  for (std::uint64_t Seed = 1; Seed <= kSeedCount; ++Seed) Result.push_back(Seed);
  return Result;
}

std::string SeedName(const testing::TestParamInfo<std::uint64_t>& AInfo) {
  return "seed" + std::to_string(AInfo.param);
}

void TSeeded::SetUp() {
  rtl::shake::SetSeed(Seed());
  rtl::shake::SetLevel(rtl::shake::TShakeLevel::slFull);
  FRandom.seed(Seed());
}

void TSeeded::TearDown() {
  if (HasFailure())
    std::fprintf(stderr, "shake seed %llu failed; repeat with THREADTOOLKIT_SHAKE_SEED=%llu\n",
                 static_cast<unsigned long long>(Seed()), static_cast<unsigned long long>(Seed()));
}

// FThread is declared last, so Watch starts only after the members it reads are initialized.
TWatchdog::TWatchdog(std::uint64_t ASeed, std::chrono::milliseconds ALimit)
    : FSeed(ASeed), FLimit(ALimit), FThread([this] { Watch(); }) {}

TWatchdog::~TWatchdog() {
  {
    std::lock_guard Lock(FLock);
    // Set under the lock so Watch can't miss the wake-up between its check and its wait, which
    // could delay the join by up to FLimit.
    FDone = true;
  }
  FChanged.notify_all();
  FThread.join();
}

void TWatchdog::Kick(const char* APhase) {
  {
    std::lock_guard Lock(FLock);
    ++FKicks;
    FPhase = APhase;
  }
  FChanged.notify_all();
}

void TWatchdog::Watch() {
  std::unique_lock Lock(FLock);
  while (!FDone) {
    // Each kick restarts the full limit: with Seen at 3, a kick makes FKicks 4, the wait ends true
    // and the loop waits again from 4.
    const std::uint64_t Seen = FKicks;
    // A timed wait, not a sleep: the watchdog only measures how long no
    // progress has been reported.
    if (!FChanged.wait_for(Lock, FLimit, [&] { return FDone || FKicks != Seen; })) {
      std::fprintf(stderr, "stress: no progress for %lld ms in phase \"%s\" (shake seed %llu); aborting\n",
                   static_cast<long long>(FLimit.count()), FPhase, static_cast<unsigned long long>(FSeed));
      std::fflush(stderr);
      std::abort();
    }
  }
}

}  // namespace stress
