// Hooks of the library's own test builds: the targets rtl_testing and
// rtl_shake, and whatever links them. CMake reads this header ahead of every
// source file there (-include), so that the points rtl's public headers
// leave empty are filled in before any of them is read. Never installed;
// the shipped libraries are built without it and contain none of this.
//
//   FailNextListAddForTesting()      the next TList Add on this thread fails
//   SetTickCountBiasForTesting(B)    GetTickCount runs B milliseconds ahead
//   RTL_SHAKE()                      the interleaving shaker (rtl/testing/Shake.h),
//                                    live in the stress variants only
#pragma once

#if !defined(THREADTOOLKIT_TESTING)
#error "rtl/testing/TestHooks.h belongs to the library's test builds, which define THREADTOOLKIT_TESTING."
#endif
#if defined(RTL_LIST_ADD_POINT)
#error "In a test build rtl/testing/TestHooks.h is read ahead of each source, before rtl's headers."
#endif

#include <cstdint>
#include <new>

#include "rtl/testing/Shake.h"

namespace rtl {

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
}  // namespace detail

// The next TList Add made by the calling thread throws std::bad_alloc, as a
// growth that ran out of memory would, and leaves its list unchanged. Other
// threads are not affected.
inline void FailNextListAddForTesting() noexcept {
  detail::tFailNextListAdd = true;
}

// Adds ABias to every later TThread::GetTickCount, to bring the wrap near;
// 0 takes it away again. Thread-safe.
void SetTickCountBiasForTesting(std::uint32_t ABias) noexcept;

}  // namespace rtl

#define RTL_LIST_ADD_POINT() ::rtl::detail::ListAddPoint()
