// A second file for ProcTest: a class of the same name as one there, in this
// file's own unnamed namespace.
#include "rtl/Proc.h"

namespace {
struct TSameName {
  int* Hits;
  void Hit() { *Hits += 100; }
};
}  // namespace

rtl::TMethod<> OtherUnitsMethod(int* AHits) {
  static TSameName Target;
  Target.Hits = AHits;
  return rtl::MethodOf<&TSameName::Hit>(&Target);
}
