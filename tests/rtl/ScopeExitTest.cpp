#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "rtl/ScopeExit.h"

namespace {

// The guard runs once, whichever way its scope is left, and sees the locals
// it captured as they are at the exit.
TEST(ScopeExitTest, RunsOnceOnEveryWayOutWithTheLocalsAsTheyAreThen) {
  enum class TWayOut : std::uint8_t { woEnd, woReturn, woThrow };
  for (const TWayOut Way : {TWayOut::woEnd, TWayOut::woReturn, TWayOut::woThrow}) {
    SCOPED_TRACE(static_cast<int>(Way));
    int Runs = 0;
    std::string Seen;
    const auto Scope = [&] {
      std::string State = "set up";
      const rtl::TScopeExit OnExit([&]() noexcept {
        ++Runs;
        Seen = State;
      });
      State = "changed after the guard";
      if (Way == TWayOut::woReturn) return;
      if (Way == TWayOut::woThrow) throw std::runtime_error("leaving");
      State = "at the end";
    };
    if (Way == TWayOut::woThrow)
      EXPECT_THROW(Scope(), std::runtime_error);
    else
      Scope();
    EXPECT_EQ(Runs, 1);
    EXPECT_EQ(Seen, Way == TWayOut::woEnd ? "at the end" : "changed after the guard");
  }
}

}  // namespace
