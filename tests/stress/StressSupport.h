// What the stress tests share: the seeds, a seeded fixture, the scale of
// the runs and a watchdog that turns a hang into a failure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace stress {

// Under a sanitizer every operation costs several times more, so the runs
// are shorter there; they still cover every moment and every kind of job.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

constexpr int Scaled(int ADefault, int AUnderSanitizer) {
  return kUnderSanitizer ? AUnderSanitizer : ADefault;
}

// The CPUs this process may run on (its affinity mask, which taskset and
// container limits narrow), at least 1: what sizes the runs, where
// std::thread::hardware_concurrency() counts every CPU of the machine.
int UsableCpus();

// The seeds to run: only the one in THREADTOOLKIT_SHAKE_SEED when it is set
// (to repeat a failure), otherwise a fixed range.
std::vector<std::uint64_t> Seeds();
std::string SeedName(const testing::TestParamInfo<std::uint64_t>& AInfo);

// A test run once per seed. The seed drives the shaker and the test's own
// choices (Pick); it is printed when the test fails.
class TSeeded : public testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A number in [0, AEnd).
  int Pick(int AEnd) { return std::uniform_int_distribution<int>(0, AEnd - 1)(FRandom); }
  std::uint64_t Seed() const { return GetParam(); }

 private:
  std::mt19937_64 FRandom;
};

// Aborts the process, naming the seed and the phase, when Kick has not been
// called for ALimitMs: a hang then fails the test instead of stalling it.
class TWatchdog {
 public:
  explicit TWatchdog(std::uint64_t ASeed, std::chrono::milliseconds ALimit = std::chrono::seconds(30));
  ~TWatchdog();
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

  // A new phase has begun; APhase is shown if it hangs. APhase must be a
  // literal (or live as long as the watchdog).
  void Kick(const char* APhase);

 private:
  void Watch();

  const std::uint64_t FSeed;
  const std::chrono::milliseconds FLimit;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::uint64_t FKicks = 0;
  const char* FPhase = "start";
  bool FDone = false;
  std::thread FThread;
};

}  // namespace stress
