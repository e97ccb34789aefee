// The generic array list.
#pragma once

#include "rtl/Version.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "rtl/CheckPoints.h"
#include "rtl/SysUtils.h"

namespace rtl {

// What happened to an entry, as TList::Notify is told.
enum class TCollectionNotification : std::uint8_t { cnAdded, cnRemoved };

// A growable array of T in list order, with a change notification.
//
// The entries lie in one array with a moving head, so that removing the
// first entry costs O(1) amortised: a removal in the front half moves the
// entries before it up one place, one in the back half moves those after it
// down, and the array is compacted once the head has passed half of it. A
// list used as a queue (Add at the end, Delete(0)) therefore drains in time
// proportional to what passes through it, and its storage stays within
// twice the largest Count it reached since it was last empty.
//
// T must be default-constructible and movable; a vacated place is reset to
// T{} at once, so a removed entry holds nothing alive.
//
// Not thread-safe: users that share a list take a lock around every access.
template <typename T>
class TList {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  // An empty list; allocates nothing until the first Add. Never fails.
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  // Drops the entries without notifications (a virtual call from here would
  // not reach a subclass anyway).
  virtual ~TList() = default;

  [[nodiscard]] std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FItems.size() - FHead); }
  // Storage reserved, in entries. For tests and diagnostics.
  [[nodiscard]] std::size_t Capacity() const noexcept { return FItems.capacity(); }

  // The entry at Index. Throws: Exception "List index out of bounds (Index)"
  // unless 0 <= Index < Count.
  [[nodiscard]] const T& operator[](std::int32_t Index) const {
    CheckIndex(Index);
    return FItems[FHead + static_cast<std::size_t>(Index)];
  }

  // Appends AValue, notifies cnAdded and returns its index.
  // Throws: std::bad_alloc when the storage cannot grow; the list is then
  // unchanged and nothing is notified.
  std::int32_t Add(const T& AValue) { return Append(AValue); }
  std::int32_t Add(T&& AValue) { return Append(std::move(AValue)); }

  // Removes the entry at Index (the later ones move down one place), then
  // notifies cnRemoved with it. Throws: Exception "List index out of bounds
  // (Index)" unless 0 <= Index < Count; the list is then unchanged.
  void Delete(std::int32_t Index) {
    CheckIndex(Index);
    const std::size_t At = FHead + static_cast<std::size_t>(Index);
    T Item = std::move(FItems[At]);
    if (Index < Count() / 2) {
      std::move_backward(FItems.begin() + static_cast<std::ptrdiff_t>(FHead),
                         FItems.begin() + static_cast<std::ptrdiff_t>(At),
                         FItems.begin() + static_cast<std::ptrdiff_t>(At + 1));
      FItems[FHead] = T{};
      ++FHead;
      Compact();
    } else {
      FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(At));
      if (FItems.size() == FHead) Reset();
    }
    Notify(Item, TCollectionNotification::cnRemoved);
  }

  // Removes every entry and releases the storage, then notifies cnRemoved
  // for each removed entry, first to last.
  void Clear() {
    std::vector<T> Old;
    Old.swap(FItems);
    const std::size_t Head = std::exchange(FHead, 0);
    for (std::size_t I = Head; I < Old.size(); ++I) Notify(Old[I], TCollectionNotification::cnRemoved);
  }

  // Exchanges the entries of two lists, without notifications. Never throws.
  void Swap(TList& AOther) noexcept {
    FItems.swap(AOther.FItems);
    std::swap(FHead, AOther.FHead);
  }

  // Forward iteration, first to last. Any change to the list invalidates
  // the iterators.
  [[nodiscard]] const_iterator begin() const noexcept { return FItems.begin() + static_cast<std::ptrdiff_t>(FHead); }
  [[nodiscard]] const_iterator end() const noexcept { return FItems.end(); }

 protected:
  // Called after an entry has been added or removed, on the thread that
  // changed the list. Empty here. What an override throws reaches the caller
  // of the change, which has been made by then.
  virtual void Notify(const T& /*Item*/, TCollectionNotification /*Action*/) {}

 private:
  template <typename U>
  std::int32_t Append(U&& AValue) {
    RTL_LIST_ADD_POINT();
    if (Count() == std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
    FItems.push_back(std::forward<U>(AValue));  // strong guarantee: unchanged when it throws
    Notify(FItems.back(), TCollectionNotification::cnAdded);
    return Count() - 1;
  }

  void CheckIndex(std::int32_t Index) const {
    if (Index < 0 || Index >= Count()) {
      throw Exception("List index out of bounds (" + std::to_string(Index) + "); Count is " + std::to_string(Count()));
    }
  }

  // Moves the entries to the front of the array once the head has passed
  // half of it: the entries moved are fewer than those removed since the
  // last compaction.
  void Compact() {
    if (FHead == FItems.size()) {
      Reset();
    } else if (FHead > FItems.size() / 2) {
      FItems.erase(FItems.begin(), FItems.begin() + static_cast<std::ptrdiff_t>(FHead));
      FHead = 0;
    }
  }
  // Empty: start again at the front, keeping the storage.
  void Reset() noexcept {
    FItems.clear();
    FHead = 0;
  }

  // FItems[FHead..] are the entries; the places before FHead hold T{}.
  std::vector<T> FItems;
  std::size_t FHead = 0;
};

}  // namespace rtl
