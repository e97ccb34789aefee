/*
 * Tests rtl::TList: bounds errors, notifications, order under deletion, release of entries,
 * bounded storage and a failed Add. TRecorder logs notifications as strings, which tests compare
 * as one sequence, while Contents copies the entries out for comparison with a vector. Setup calls
 * are logged too, so a test that checks only later notifications clears Log first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "rtl/Generics.h"
#include "rtl/testing/TestHooks.h"

namespace {

using rtl::TCollectionNotification;

// Records every notification as "+item" or "-item".
class TRecorder : public rtl::TList<int> {
 public:
  std::vector<std::string> Log;

 protected:
  // Called from inside the list's own operations, so Log keeps the order in which the list
  // reported.
  void Notify(const int& Item, TCollectionNotification Action) override {
    Log.push_back((Action == TCollectionNotification::cnAdded ? "+" : "-") + std::to_string(Item));
  }
};

std::vector<int> Contents(const rtl::TList<int>& AList) {
  return {AList.begin(), AList.end()};
}

TEST(ListTest, AnIndexOutsideTheEntriesRaisesAndChangesNothing) {
  struct TCase {
    const char* Name;
    std::function<void(TRecorder&)> Act;
    const char* Message;
  };
  const TCase Cases[] = {
      {"read -1", [](TRecorder& L) { (void)L[-1]; }, "List index out of bounds (-1); Count is 3"},
      {"read Count", [](TRecorder& L) { (void)L[3]; }, "List index out of bounds (3); Count is 3"},
      {"delete -1", [](TRecorder& L) { L.Delete(-1); }, "List index out of bounds (-1); Count is 3"},
      {"delete Count", [](TRecorder& L) { L.Delete(3); }, "List index out of bounds (3); Count is 3"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TRecorder List;
    for (int I : {1, 2, 3}) List.Add(I);
    // The setup has logged "+1", "+2", "+3"; without this the empty check below could not show
    // that the failed call notified nothing.
    List.Log.clear();
    try {
      Case.Act(List);
      ADD_FAILURE() << "no exception";
    } catch (const rtl::Exception& E) {
      EXPECT_EQ(E.Message(), Case.Message);
    }
    EXPECT_EQ(Contents(List), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(List.Log.empty());
  }
  const rtl::TList<int> Empty;
  EXPECT_THROW((void)Empty[0], rtl::Exception);
}

TEST(ListTest, AddDeleteAndClearNotifyInListOrder) {
  TRecorder List;
  for (int I : {1, 2, 3, 4}) EXPECT_EQ(List.Add(I), I - 1);
  List.Delete(1);  // back half
  List.Delete(0);  // front half: the head moves
  EXPECT_EQ(Contents(List), (std::vector<int>{3, 4}));
  EXPECT_EQ(List[0], 3);
  List.Add(5);
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
  EXPECT_EQ(List.Capacity(), 0u);
  // Delete(1) on {1, 2, 3, 4} takes 2 and Delete(0) then takes 1, hence "-2" before "-1"; Clear
  // reports the remaining 3, 4, 5 from front to back.
  EXPECT_EQ(List.Log, (std::vector<std::string>{"+1", "+2", "+3", "+4", "-2", "-1", "+5", "-3", "-4", "-5"}));

  TRecorder Other;
  Other.Add(9);
  List.Log.clear();
  Other.Log.clear();
  List.Swap(Other);
  EXPECT_EQ(Contents(List), std::vector<int>{9});
  EXPECT_EQ(Other.Count(), 0);
  EXPECT_TRUE(List.Log.empty() && Other.Log.empty()) << "a swap notifies nothing";
}

// Every kind of change, checked against a plain vector after each step. The
// phases favour deletions at the front (head moves and compactions), at the
// back, and anywhere.
TEST(ListTest, DeletionsAnywhereKeepTheOrderOfAPlainVector) {
  rtl::TList<int> List;
  std::vector<int> Model;
  std::uint32_t Seed = 12345;
  // The seed is fixed, so a failing step repeats on every run. The low 8 bits are dropped because
  // they have short periods in a generator modulo 2^32. ABound must not be 0.
  auto Next = [&Seed](std::uint32_t ABound) {
    Seed = Seed * 1664525u + 1013904223u;
    return (Seed >> 8) % ABound;
  };
  int Value = 0;
  for (int Phase = 0; Phase < 3; ++Phase) {
    for (int Step = 0; Step < 4000; ++Step) {
      if (Model.empty() || Next(3) == 0) {
        List.Add(++Value);
        Model.push_back(Value);
      } else {
        const auto Count = static_cast<std::uint32_t>(Model.size());
        // Model is not empty here, so no bound is 0. With one entry left, phase 0 calls Next(1)
        // and gets 0; otherwise it picks 0 or 1.
        const std::uint32_t Index = Phase == 0 ? Next(std::min(Count, 2u)) : Phase == 1 ? Count - 1 : Next(Count);
        List.Delete(static_cast<std::int32_t>(Index));
        Model.erase(Model.begin() + Index);
      }
      ASSERT_EQ(Contents(List), Model) << "phase " << Phase << ", step " << Step;
    }
  }
}

TEST(ListTest, ARemovedEntryIsReleasedAtOnceWhereverItSat) {
  rtl::TList<std::shared_ptr<int>> List;
  // Weak references do not keep the integers alive, so expired() shows whether the list has
  // dropped its own.
  std::vector<std::weak_ptr<int>> Watch;
  for (int I = 0; I < 5; ++I) {
    auto Item = std::make_shared<int>(I);
    Watch.push_back(Item);
    List.Add(std::move(Item));
  }
  List.Delete(0);  // front: its place stays in the array, empty
  EXPECT_TRUE(Watch[0].expired());
  List.Delete(1);  // entry 2, front half of four
  EXPECT_TRUE(Watch[2].expired());
  List.Delete(List.Count() - 1);  // back
  EXPECT_TRUE(Watch[4].expired());
  List.Clear();
  EXPECT_TRUE(Watch[1].expired() && Watch[3].expired());
}

TEST(ListTest, UsedAsAQueueItKeepsItsOrderAndItsStorageBounded) {
  rtl::TList<int> List;
  int Added = 0, Taken = 0;
  for (; Added < 5; ++Added) List.Add(Added);
  for (int Step = 0; Step < 100000; ++Step) {
    // At most six entries are alive at once while over 100000 pass through; if vacated front
    // places were not reused, Capacity would grow with Added.
    List.Add(Added++);
    ASSERT_EQ(List[0], Taken);
    List.Delete(0);
    ++Taken;
  }
  EXPECT_EQ(List.Count(), 5);
  EXPECT_LE(List.Capacity(), 32u) << "the storage vacated at the front is reused";
}

TEST(ListTest, AnAddMadeToFailLeavesTheListUnchangedOnThatThreadOnly) {
  TRecorder List;
  List.Add(1);
  // Armed on this thread before the other one starts, so that thread's Add runs while the failure
  // is still pending here.
  rtl::FailNextListAddForTesting();
  std::thread([] {
    rtl::TList<int> Theirs;
    EXPECT_NO_THROW(Theirs.Add(1)) << "another thread's Add is not affected";
  }).join();
  EXPECT_THROW(List.Add(2), std::bad_alloc);
  EXPECT_EQ(Contents(List), std::vector<int>{1});
  EXPECT_EQ(List.Log, std::vector<std::string>{"+1"});
  // The failure is used up by one Add, so the same call now succeeds.
  List.Add(2);
  EXPECT_EQ(Contents(List), (std::vector<int>{1, 2}));
}

}  // namespace
