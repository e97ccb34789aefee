// TSimpleList<T>: a list that carries its own lock and can hand items out of
// itself.
//
// Meant for items shared between threads: users take the lock (Lock/Unlock,
// or a standard guard: the list is a Lockable) around each group of
// operations; no operation takes it by itself. Popping an item hands it to
// the caller. Items still held when the list is emptied with
// ClearAndFreeAllItems, or destroyed, are passed to FreeItem once each,
// first to last, so that a subclass holding owned items can release them.
//
// Memory order: the lock's (rtl::TMonitor): what one holder did is visible
// to the next.
//
// T is an item type whose default value T{} counts as empty (nullptr for a
// pointer type).
//
// Lifetime. A subclass that overrides FreeItem calls ClearAndFreeAllItems()
// in its own destructor: a virtual call made from the destructor of this
// class no longer reaches the subclass, so only the subclass can release its
// items at destruction. Once that call has emptied the list, the destructors
// below it find nothing left to free.
#pragma once

#include "rtl/Version.h"

#include <cstdint>

#include "rtl/Generics.h"
#include "rtl/SyncObjs.h"
#include "rtl/ThreadAnnotations.h"

namespace toolkit {

// Aligned to a cache line (docs/design.md, "Layout").
template <typename T>
class RTL_CAPABILITY("monitor") alignas(rtl::kCacheLine) TSimpleList : public rtl::TList<T> {
 public:
  // An empty list with its own monitor. Any thread.
  TSimpleList() noexcept = default;
  // FreeAllItems, then the list's own destruction (which drops the entries).
  // Requires: the lock is not held and no other thread uses the list.
  ~TSimpleList() override { FreeAllItems(); }

  // A cursor kept for users of the list; -1 means none. The list itself
  // only resets it (FreeAllItems). Any thread holding the lock.
  [[nodiscard]] std::int32_t CurIndexPos() const noexcept { return FCurIndexPos; }
  void SetCurIndexPos(std::int32_t AValue) noexcept { FCurIndexPos = AValue; }

  // Enter the list's monitor, waiting without timeout. Re-entrant: a thread
  // holding it may enter again and must Unlock as many times.
  void Lock() noexcept RTL_ACQUIRE() RTL_NO_THREAD_SAFETY_ANALYSIS { FMonitor.Enter(); }
  // Leave the monitor once. Requires: the calling thread holds it. clang's
  // -Wthread-safety checks that every Lock is paired with an Unlock.
  void Unlock() noexcept RTL_RELEASE() RTL_NO_THREAD_SAFETY_ANALYSIS { FMonitor.Exit(); }
  // Enter the monitor if it is free or held by the calling thread; returns
  // at once whether it did.
  [[nodiscard]] bool TryLock() noexcept RTL_TRY_ACQUIRE(true) RTL_NO_THREAD_SAFETY_ANALYSIS {
    return FMonitor.TryEnter();
  }

  // The standard Lockable names of Lock, TryLock and Unlock, with their
  // rules, so that std::scoped_lock, std::unique_lock and std::lock take
  // the list: std::scoped_lock Guard(List);
  void lock() noexcept RTL_ACQUIRE() { Lock(); }
  [[nodiscard]] bool try_lock() noexcept RTL_TRY_ACQUIRE(true) { return TryLock(); }
  void unlock() noexcept RTL_RELEASE() { Unlock(); }

  // Take out and return the first, the last, or the Index-th item. An index
  // outside 0..Count-1 (an empty list, Index -1 or Count) returns T{} and
  // changes nothing. The item changes hands: FreeItem is not called for it.
  // Any thread holding the lock (when the list is shared). Never fails on a
  // bad index.
  T PopFirst() { return InternalPop(0); }
  T PopLast() { return InternalPop(this->Count() - 1); }
  T PopByIndex(std::int32_t Index) { return InternalPop(Index); }

  // FreeAllItems, then Clear (each entry removed with the cnRemoved
  // notification). Any thread holding the lock (when the list is shared).
  void ClearAndFreeAllItems() {
    FreeAllItems();
    this->Clear();
  }

 protected:
  // Releases the resources of one item. Empty here. Called on the thread
  // that clears or destroys the list, under the lock if that thread holds
  // it. Must not throw: the items after a throwing one would not be freed.
  virtual void FreeItem(T /*Item*/) {}

  // When FNeedFreeItem: CurIndexPos becomes -1, then FreeItem is called for
  // every item, first to last; the entries stay in the list. Otherwise
  // nothing happens, not even the cursor reset.
  void FreeAllItems() {
    if (!FNeedFreeItem) return;
    FCurIndexPos = -1;
    for (std::int32_t I = 0; I < this->Count(); ++I) FreeItem((*this)[I]);
  }

  T InternalPop(std::int32_t Index) {
    if (Index < 0 || Index > this->Count() - 1) return T{};
    T Item = (*this)[Index];
    this->Delete(Index);
    return Item;
  }

  // Whether the list releases its items (FreeAllItems). True after
  // construction; a subclass may clear it. Guarded like the entries.
  bool FNeedFreeItem = true;

 private:
  // Guarded like the entries: by the lock, when the list is shared.
  std::int32_t FCurIndexPos = -1;
  rtl::TMonitor FMonitor;
};

}  // namespace toolkit
