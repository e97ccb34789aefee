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
//   RTL_SHAKE()                      the interleaving shaker (rtl/testing/Shake.h),
//                                    live in the stress variants only
#pragma once

#if !defined(THREADTOOLKIT_TESTING)
#error "rtl/testing/TestHooks.h belongs to the library's test builds, which define THREADTOOLKIT_TESTING."
#endif
#if defined(RTL_LIST_ADD_POINT) || defined(RTL_THREAD_START_POINT) || defined(RTL_CHUNK_GROW_POINT)
#error "In a test build rtl/testing/TestHooks.h is read ahead of each source, before rtl's headers."
#endif

#include <cstdint>
#include <functional>
#include <new>
#include <system_error>
#include <utility>

#include "rtl/testing/Shake.h"

namespace rtl {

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
}  // namespace detail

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
