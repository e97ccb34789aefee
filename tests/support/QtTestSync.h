// Waiting for widget states in tests: event-driven, with a generous bound.
#pragma once

#include <QtTest/QTest>

namespace testsupport {

// Far beyond any run of the demonstration (about a second), even under the
// sanitizers; only reached when the code under test has hung.
inline constexpr int kQtWaitMs = 60000;

// Runs the event loop until APredicate holds; false if the bound passed.
template <typename F>
[[nodiscard]] bool QtWaitFor(F APredicate, int ATimeoutMs = kQtWaitMs) {
  return QTest::qWaitFor(APredicate, ATimeoutMs);
}

}  // namespace testsupport
