// TScopeExit: the last act of a scope, for the one-off guard that would
// otherwise be a local struct with a destructor.
#pragma once

#include "rtl/Version.h"

#include <type_traits>
#include <utility>

namespace rtl {

// Runs its callable when the scope that holds it is left, however it is
// left (the end, a return, an exception). The callable must not throw (it
// may run while an exception unwinds): it is declared noexcept, which is
// checked. What it captured by reference must outlive the guard; a local
// it reads is read as it is at the exit:
//   TSyncOutcome Reason = ...;
//   const rtl::TScopeExit OnExit([&]() noexcept { Discard(Reason); });
// Memory order: none of its own; it runs on the thread that leaves the scope.
// Lifetime: lives on that thread's stack; neither copied nor moved.
template <typename F>
class [[nodiscard]] TScopeExit {
  static_assert(std::is_nothrow_invocable_v<F&>, "a scope's last act must not throw: declare the lambda noexcept");

 public:
  // Throws: what moving AOnExit in throws (a lambda's captures).
  explicit TScopeExit(F AOnExit) noexcept(std::is_nothrow_move_constructible_v<F>) : FOnExit(std::move(AOnExit)) {}
  ~TScopeExit() { FOnExit(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;
  TScopeExit(TScopeExit&&) = delete;
  TScopeExit& operator=(TScopeExit&&) = delete;

 private:
  F FOnExit;
};

}  // namespace rtl
