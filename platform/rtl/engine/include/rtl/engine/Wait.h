// The engine's wait: a thread sleeps on a 32-bit word until another wakes
// it. rtl's events and locks sleep here once their spin is spent.
//
// The contract: a waiter sleeps only while the word holds what it expects,
// so a wake-up issued after the word changed is never lost. A waker names
// the word by its key (KeyOf), taken while the word's object is alive and
// before the change that may let a waiter go on and destroy that object;
// the waker may pass a key of a word whose object is already gone: waking
// never reads or writes the word, and wakes at worst a sleeper on whatever
// word lives at that address now, which looks again.
//
// Two implementations of it (Wait.cpp):
//   - the futex system call, on Linux;
//   - standard mutexes and condition variables (the portable wait): a
//     table of buckets, picked by a hash of the word's address, each a
//     mutex and a list of its sleepers, each sleeper with a condition
//     variable of its own, so that a wake-up reaches only sleepers on its
//     word, as the futex's does: on every other system, and on Linux when
//     the build defines THREADTOOLKIT_PORTABLE_WAIT (the CMake option of
//     that name).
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

// What a waker names a word by: its address, as a number.
enum class TWaitKey : std::uintptr_t {};

[[nodiscard]] inline TWaitKey KeyOf(const std::atomic<std::uint32_t>& AWord) noexcept {
  return static_cast<TWaitKey>(reinterpret_cast<std::uintptr_t>(&AWord));
}

// Sleeps while AWord holds AExpected, until woken (or, for the second, until
// ADeadline has passed). Spurious returns happen: the caller looks again.
void WaitOnWord(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected) noexcept;
void WaitOnWordUntil(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected, TWaitDeadline ADeadline) noexcept;

// Wakes one, or every, thread sleeping on the word of AKey; called after
// the word changed. (Waking more than one is allowed for the first: they
// look again.)
void WakeOne(TWaitKey AKey) noexcept;
void WakeAll(TWaitKey AKey) noexcept;

}  // namespace rtl::engine
