// Hooks of the library's own test builds: the targets rtl_testing and
// rtl_shake, and whatever links them. CMake reads this header ahead of every
// source file there (-include), so that the points rtl's public headers
// leave empty are filled in before any of them is read. Never installed;
// the shipped libraries are built without it and contain none of this.
//
//   FailNextListAddForTesting()      the next TList Add on this thread fails
//   FailNextThreadStartForTesting(F) the next TThread::Start on this thread fails
//   SetTickCountBiasForTesting(B)    GetTickCount runs B milliseconds ahead
//   AtNextChunkGrowForTesting(F)     the next data-thread send on this thread
//                                    that grows its list runs F first
//   AtNextTestPoint(P, F)            the next pass of test point P runs F
//   RTL_SHAKE()                      the interleaving shaker (rtl/testing/Shake.h),
//                                    live in the stress variants only
#pragma once

#if !defined(THREADTOOLKIT_TESTING)
#error "rtl/testing/TestHooks.h belongs to the library's test builds, which define THREADTOOLKIT_TESTING."
#endif
#if defined(RTL_LIST_ADD_POINT) || defined(RTL_THREAD_START_POINT) || defined(RTL_CHUNK_GROW_POINT) || \
    defined(RTL_TEST_POINT)
#error "In a test build rtl/testing/TestHooks.h is read ahead of each source, before rtl's headers."
#endif

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "rtl/testing/Shake.h"

namespace rtl {

// The named moments of the protocols where a test may act once
// (AtNextTestPoint).
enum class TTestPoint : std::uint8_t {
  tpBeforeTake,         // the data thread found a published request and is about to take it
  tpAfterClaim,         // a data-thread sender has claimed its place and is about to write its record
  tpRunStarted,         // a worker's run has copied its slot and is about to run what it copied
  tpIdleWhileDraining,  // a draining data thread found nothing after the last drain and is about to mark itself idle
  tpChainRead,          // a data-thread sender following the wait graph has read one node's mark
  tpCount,
};

// How the next TThread::Start made by a thread fails
// (FailNextThreadStartForTesting).
enum class TStartFailure : std::uint8_t {
  sfNone,          // it does not fail
  sfCannotCreate,  // the system cannot create the thread: std::system_error, as std::thread raises it
  sfOutOfMemory,   // the thread's state cannot be allocated: std::bad_alloc
};

namespace detail {
// Set by FailNextListAddForTesting; read and cleared by the next Add on the
// same thread.
inline thread_local bool tFailNextListAdd = false;

// Runs at the start of every TList Add, before the list changes.
inline void ListAddPoint() {
  if (tFailNextListAdd) [[unlikely]] {
    tFailNextListAdd = false;
    throw std::bad_alloc();
  }
}

// Set by FailNextThreadStartForTesting; read and cleared by the next Start
// on the same thread.
inline thread_local TStartFailure tFailNextThreadStart = TStartFailure::sfNone;
inline thread_local std::function<void()> tBeforeThreadStartFails;

// Runs in TThread::Start where the thread is created, just before.
inline void ThreadStartPoint() {
  if (tFailNextThreadStart == TStartFailure::sfNone) [[likely]]
    return;
  const TStartFailure Failure = std::exchange(tFailNextThreadStart, TStartFailure::sfNone);
  const std::function<void()> Before = std::exchange(tBeforeThreadStartFails, {});
  if (Before) Before();
  if (Failure == TStartFailure::sfCannotCreate)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  throw std::bad_alloc();
}

// Set by AtNextChunkGrowForTesting; taken by the next chunk growth on the
// same thread.
inline thread_local std::function<void()> tAtChunkGrow;

// Runs where a data-thread sender grows its list, before the allocation.
inline void ChunkGrowPoint() {
  if (!tAtChunkGrow) [[likely]]
    return;
  const std::function<void()> At = std::exchange(tAtChunkGrow, {});
  At();
}

// One armed action per test point, taken by its next pass.
struct TTestPointSlot {
  std::atomic<bool> Armed{false};
  std::mutex Lock;
  std::function<void()> Action;
  std::thread::id OnThread;  // empty: any thread
};
inline TTestPointSlot gTestPoints[static_cast<std::size_t>(TTestPoint::tpCount)];

// Runs at each test point: one atomic load while nothing is armed.
inline void TestPoint(TTestPoint AWhere) {
  TTestPointSlot& Slot = gTestPoints[static_cast<std::size_t>(AWhere)];
  if (!Slot.Armed.load(std::memory_order_acquire)) [[likely]]
    return;
  std::function<void()> Action;
  {
    const std::lock_guard<std::mutex> Guard(Slot.Lock);
    if (!Slot.Armed.load(std::memory_order_relaxed)) return;
    if (Slot.OnThread != std::thread::id() && Slot.OnThread != std::this_thread::get_id()) return;
    Action = std::exchange(Slot.Action, {});
    Slot.Armed.store(false, std::memory_order_relaxed);
  }
  Action();
}
}  // namespace detail

// The next pass of AWhere, by any thread (or only by AOnThread when given),
// runs AAction there, once; a later call replaces an action not yet run.
// Thread-safe.
inline void AtNextTestPoint(TTestPoint AWhere, std::function<void()> AAction, std::thread::id AOnThread = {}) {
  detail::TTestPointSlot& Slot = detail::gTestPoints[static_cast<std::size_t>(AWhere)];
  const std::lock_guard<std::mutex> Guard(Slot.Lock);
  Slot.Action = std::move(AAction);
  Slot.OnThread = AOnThread;
  Slot.Armed.store(true, std::memory_order_release);
}

// The next TList Add made by the calling thread throws std::bad_alloc, as a
// growth that ran out of memory would, and leaves its list unchanged. Other
// threads are not affected.
inline void FailNextListAddForTesting() noexcept {
  detail::tFailNextListAdd = true;
}

// The next TThread::Start made by the calling thread fails as AFailure
// says, where it would create the thread; sfNone takes a pending failure
// back. ABefore, when given, runs first, inside that Start, on its thread:
// to act while a failing start is under way. Other threads are not
// affected.
inline void FailNextThreadStartForTesting(TStartFailure AFailure, std::function<void()> ABefore = {}) {
  detail::tFailNextThreadStart = AFailure;
  detail::tBeforeThreadStartFails = std::move(ABefore);
}

// The next data-thread send made by the calling thread that finds its list
// full runs AAt where it is about to allocate a chunk, having left the
// list's lock: to hold a sender there while another thread acts. Other
// threads are not affected.
inline void AtNextChunkGrowForTesting(std::function<void()> AAt) {
  detail::tAtChunkGrow = std::move(AAt);
}

// Adds ABias to every later TThread::GetTickCount, to bring the wrap near;
// 0 takes it away again. Thread-safe.
void SetTickCountBiasForTesting(std::uint32_t ABias) noexcept;

}  // namespace rtl

#define RTL_LIST_ADD_POINT() ::rtl::detail::ListAddPoint()
#define RTL_THREAD_START_POINT() ::rtl::detail::ThreadStartPoint()
#define RTL_CHUNK_GROW_POINT() ::rtl::detail::ChunkGrowPoint()
#define RTL_TEST_POINT(P) ::rtl::detail::TestPoint(::rtl::TTestPoint::P)
