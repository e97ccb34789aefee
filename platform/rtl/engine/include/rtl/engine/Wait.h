// The engine's wait: a thread sleeps on a 32-bit word until another wakes
// it. rtl's events and locks sleep here once their spin is spent.
//
// Two implementations of one contract (Wait.cpp):
//   - the futex system call, on Linux;
//   - a small table of mutexes and condition variables, picked by the
//     word's address and shared by the words that fall on them: on every
//     other system, and on Linux when the build defines
//     THREADTOOLKIT_PORTABLE_WAIT (the CMake option of that name).
//
// Part of rtl's engine: compiled into the library, never installed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if !defined(THREADTOOLKIT_PORTABLE_WAIT) && !defined(__linux__)
#define THREADTOOLKIT_PORTABLE_WAIT 1
#endif

namespace rtl::engine {

// A point on the steady clock.
using TWaitDeadline = std::chrono::steady_clock::time_point;

// Sleeps while AWord holds AExpected, until woken (or, for the second, until
// ADeadline has passed). Spurious returns happen: the caller looks again.
void WaitOnWord(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected) noexcept;
void WaitOnWordUntil(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected, TWaitDeadline ADeadline) noexcept;

// Wakes one, or every, thread sleeping on AWord; called after AWord changed.
// (Waking more than one is allowed for the first: they look again.)
void WakeOneOnWord(std::atomic<std::uint32_t>& AWord) noexcept;
void WakeAllOnWord(std::atomic<std::uint32_t>& AWord) noexcept;

}  // namespace rtl::engine
