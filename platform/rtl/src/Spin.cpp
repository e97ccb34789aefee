#include "rtl/Spin.h"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace rtl {

bool SpinningHelps() noexcept {
  static const bool Helps = [] {
#if defined(__linux__)
    // The CPUs this process may run on, which may be fewer than the machine's.
    cpu_set_t Cpus;
    return sched_getaffinity(0, sizeof Cpus, &Cpus) != 0 || CPU_COUNT(&Cpus) > 1;
#else
    return std::thread::hardware_concurrency() != 1;  // 0: not known
#endif
  }();
  return Helps;
}

}  // namespace rtl
