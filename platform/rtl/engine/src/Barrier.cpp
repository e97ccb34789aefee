#include "rtl/engine/Barrier.h"

#if !defined(THREADTOOLKIT_PORTABLE_WAIT) && defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace rtl::engine {

#if !defined(THREADTOOLKIT_PORTABLE_WAIT) && defined(__linux__)

namespace {

long Membarrier(int ACommand) noexcept {
  return syscall(SYS_membarrier, ACommand, 0, 0);
}

// Asks the kernel once: the command must be there, and the process
// registered for it (a kernel before 4.14, a seccomp filter or valgrind may
// refuse either).
bool Register() noexcept {
  const long Commands = Membarrier(MEMBARRIER_CMD_QUERY);
  if (Commands < 0 || (Commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

bool HeavyBarrierAvailable() noexcept {
  static const bool Available = Register();
  return Available;
}

bool HeavyBarrier() noexcept {
  for (int Try = 0; Try < 2; ++Try) {
    if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
  }
  return false;
}

#else

bool HeavyBarrierAvailable() noexcept {
  return false;
}

bool HeavyBarrier() noexcept {
  return false;
}

#endif

}  // namespace rtl::engine
