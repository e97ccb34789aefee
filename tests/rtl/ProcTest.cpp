#include <gtest/gtest.h>

#include "rtl/Proc.h"

rtl::TMethod<> OtherUnitsMethod(int* AHits);  // ProcTestOtherUnit.cpp

namespace {

struct TSameName {
  int* Hits;
  void Hit() { *Hits += 1; }
};

// Calls through the stored code address, as any caller that cannot see where
// the method came from does.
[[gnu::noinline]] void CallThrough(const rtl::TMethod<>& AMethod) {
  AMethod();
}

TEST(MethodOfTest, SameNamedClassesOfTwoFilesKeepTheirOwnMethods) {
  int Hits = 0;
  TSameName Target{&Hits};
  const rtl::TMethod<> Mine = rtl::MethodOf<&TSameName::Hit>(&Target);
  const rtl::TMethod<> Theirs = OtherUnitsMethod(&Hits);
  CallThrough(Mine);
  EXPECT_EQ(Hits, 1);
  CallThrough(Theirs);
  EXPECT_EQ(Hits, 101);
}

}  // namespace
