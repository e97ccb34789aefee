/*
 * Checks three utilities through their visible results: the text form and freshness of generated
 * GUIDs, the class names derived from runtime type information, and how an exception holds its
 * message. The tests share no state, so they can run in any order. The shape types exist only to
 * give the name test a polymorphic pair and a template inside nested namespaces.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "rtl/SysUtils.h"

namespace outer::inner {
struct TShape {
  // A virtual member makes the type polymorphic; without one, typeid through a TShape reference
  // would yield TShape, not the derived class.
  virtual ~TShape() = default;
};
struct TCircle : TShape {};
template <typename T>
struct TBox {};
}  // namespace outer::inner

namespace {

// "{XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}": upper-case hex, version 4, variant 8..B.
bool HasGuidForm(const std::string& AText) {
  static constexpr char kPattern[] = "{HHHHHHHH-HHHH-4HHH-VHHH-HHHHHHHHHHHH}";
  // sizeof counts the terminating null, so 39 - 1 = 38 characters are required. Checking this
  // first keeps kPattern[I] in range below.
  if (AText.size() != sizeof(kPattern) - 1) return false;
  for (std::size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I], P = kPattern[I];
    const bool Hex = (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F');
    // H takes a hex digit and V one of 8, 9, A or B; braces, dashes and the 4 must match
    // literally.
    if (P == 'H' ? !Hex : P == 'V' ? std::string_view("89AB").find(C) == std::string_view::npos : C != P) return false;
  }
  return true;
}

TEST(GuidTest, HasTheBracedUpperCaseFormAndIsFresh) {
  std::set<std::string> Seen;
  for (int I = 0; I < 10000; ++I) {
    const rtl::TGuidText Guid = rtl::NewGuidText();
    const std::string Text(Guid.data(), Guid.size());
    ASSERT_EQ(Text.size(), 38u);
    ASSERT_TRUE(HasGuidForm(Text)) << Text;
    ASSERT_TRUE(Seen.insert(Text).second) << "repeated " << Text;
  }
}

TEST(ClassNameTest, NamesTheMostDerivedClassWithoutNamespaces) {
  outer::inner::TCircle Circle;
  const outer::inner::TShape& Shape = Circle;
  EXPECT_EQ(rtl::ClassName(Shape), "TCircle");
  // Only the qualifier of the outer name is dropped; the template argument keeps its namespaces.
  EXPECT_EQ(rtl::ClassNameOf(typeid(outer::inner::TBox<outer::inner::TShape>)), "TBox<outer::inner::TShape>");
}

TEST(ExceptionTest, IsAStdExceptionWhoseWhatIsTheMessage) {
  try {
    throw rtl::Exception("went wrong");
  } catch (const std::exception& E) {
    EXPECT_STREQ(E.what(), "went wrong");
    EXPECT_EQ(dynamic_cast<const rtl::Exception&>(E).Message(), "went wrong");
  }
}

// Copies share the one message (copying cannot fail: nothing is allocated),
// and a move leaves the source its message: it copies too.
TEST(ExceptionTest, CopiesAndMovesShareTheMessageWithoutAllocating) {
  static_assert(std::is_nothrow_copy_constructible_v<rtl::Exception>);
  static_assert(std::is_nothrow_move_constructible_v<rtl::Exception>);
  rtl::Exception Original("kept once");
  const rtl::Exception Copy = Original;  // NOLINT(performance-unnecessary-copy-initialization): the copy under test
  // Compares the two pointers, not the characters: equal text in separate buffers would fail.
  EXPECT_EQ(Copy.what(), Original.what()) << "one text, shared";
  // NOLINTNEXTLINE(performance-move-const-arg): that the move copies is the point
  rtl::Exception Moved = std::move(Original);
  EXPECT_STREQ(Moved.what(), "kept once");
  EXPECT_STREQ(Original.what(), "kept once");  // NOLINT(bugprone-use-after-move,hicpp-invalid-access-moved): the point
  // Assigning to one sharer must leave the others' text intact.
  Moved = rtl::Exception("another");
  EXPECT_STREQ(Copy.what(), "kept once");
}

}  // namespace
