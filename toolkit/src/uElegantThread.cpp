#include "toolkit/uElegantThread.h"

#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "rtl/Pool.h"
#include "rtl/Shake.h"
#include "rtl/SysUtils.h"

namespace toolkit {

namespace {

rtl::Exception Failure(const char* AWho, const char* AWhat, const std::string& ADebugInfo) {
  return rtl::Exception(std::string(AWho) + ": " + AWhat + " (DebugInfo:" + ADebugInfo + ")");
}

rtl::Exception NotSent(const char* AWho, const std::string& ADebugInfo) {
  return Failure(AWho,
                 "the data thread has been terminated, is being destroyed or its loop has ended; the request was "
                 "not sent, as it could never run",
                 ADebugInfo);
}

}  // namespace

// --- TSyncRec ------------------------------------------------------------

PSyncRec TSyncRec::New(rtl::TThreadMethod AMethod, rtl::TThreadProcedure&& AProcedure, TSuperEvent* ASignal,
                       TSyncOutcome* AOutcome, std::string_view ADebugInfo) {
  // From the pool: the data thread frees what senders make, and the pool
  // hands the blocks back to them without a trip through the allocator.
  void* const Block = rtl::PoolAllocate(sizeof(TSyncRec) + ADebugInfo.size());
  TSyncRec* const Rec = ::new (Block) TSyncRec;
  Rec->FMethod = AMethod;
  Rec->FProcedure = std::move(AProcedure);
  Rec->FSignal = ASignal;
  Rec->FOutcome = AOutcome;
  Rec->Queued = ASignal == nullptr;
  Rec->FDebugInfoLength = ADebugInfo.size();
  if (!ADebugInfo.empty())
    std::memcpy(static_cast<char*>(Block) + sizeof(TSyncRec), ADebugInfo.data(), ADebugInfo.size());
  return Rec;
}

void TSyncRec::Complete(PSyncRec ARec, TSyncOutcome AOutcome) noexcept {
  TSuperEvent* const Signal = ARec->FSignal;
  TSyncOutcome* const Outcome = ARec->FOutcome;
  const bool Queued = ARec->Queued;
  const std::size_t Bytes = sizeof(TSyncRec) + ARec->FDebugInfoLength;
  // The closure is released before the sender goes on: once Synchronize
  // returns, the data thread holds nothing of it.
  ARec->~TSyncRec();
  rtl::PoolFree(ARec, Bytes);
  if (!Queued) {
    *Outcome = AOutcome;
    Signal->SetEvent();  // the last touch: the sender may free both from here on
  }
}

// --- TSyncRecList --------------------------------------------------------

TSyncRecList::~TSyncRecList() {
  ClearAndFreeAllItems();  // FreeItem of this class, not the empty one below
}

void TSyncRecList::FreeItem(PSyncRec Item) {
  TSimpleList<PSyncRec>::FreeItem(Item);
  if (Item) TSyncRec::Complete(Item, FDiscardOutcome);
}

// --- TElegantThread ------------------------------------------------------

TElegantThread::TElegantThread(bool AAllowedActiveX) : TSimpleThread(AAllowedActiveX) {}

TElegantThread::~TElegantThread() = default;

void TElegantThread::BeforeDestruction() {
  FDestroying.store(true, std::memory_order_release);
  TerminateAndWait();
  // The loop has ended and discarded what it held, unless its body never
  // ran; either way the list is closed from here on.
  Discard(TSyncOutcome::soDiscardedDestroyed);
  TSimpleThread::BeforeDestruction();
}

void TElegantThread::Execute() {
  try {
    TSimpleThread::Execute();
  } catch (...) {
    Discard(TSyncOutcome::soDiscardedLoopEnded);
    throw;
  }
  Discard(FDestroying.load(std::memory_order_acquire) ? TSyncOutcome::soDiscardedDestroyed
                                                      : TSyncOutcome::soDiscardedTerminated);
}

void TElegantThread::Queue(rtl::TThreadMethod AMethod, const std::string& ADebugInfo) {
  Send(AMethod, {}, ADebugInfo);
}

void TElegantThread::Queue(rtl::TThreadProcedure AProcedure, const std::string& ADebugInfo) {
  Send({}, std::move(AProcedure), ADebugInfo);
}

void TElegantThread::Synchronize(rtl::TThreadMethod AMethod, const std::string& ADebugInfo) {
  SendAndWait(AMethod, {}, ADebugInfo);
}

void TElegantThread::Synchronize(rtl::TThreadProcedure AProcedure, const std::string& ADebugInfo) {
  SendAndWait({}, std::move(AProcedure), ADebugInfo);
}

std::int32_t TElegantThread::PendingCount() {
  LockList();
  const std::int32_t Count = FSyncRecList.Count();
  UnlockList();
  return Count;
}

void TElegantThread::TriggerProcess() {
  // ExeProcInThread(ProcessSyncRec), without the slot's lock once the slot
  // holds it: every trigger hands in the same procedure, and the list lock,
  // which every run of it takes, publishes the requests. A trigger from a
  // request (the data thread's own, after each run) is made outside the
  // list lock, but needs no publishing: the thread wakes itself.
  RepeatHandIn(rtl::MethodOf<&TElegantThread::ProcessSyncRec>(this));
}

void TElegantThread::Send(rtl::TThreadMethod AMethod, rtl::TThreadProcedure&& AProcedure,
                          const std::string& ADebugInfo) {
  if (!TryAppend(TSyncRec::New(AMethod, std::move(AProcedure), nullptr, nullptr, ADebugInfo)))
    throw NotSent("Queue", ADebugInfo);
}

void TElegantThread::SendAndWait(rtl::TThreadMethod AMethod, rtl::TThreadProcedure&& AProcedure,
                                 const std::string& ADebugInfo) {
  if (rtl::TThread::CurrentThread() == this) {
    throw Failure("Synchronize",
                  "called from a request running on this same data thread; the request would wait for ever behind "
                  "the one that waits for it",
                  ADebugInfo);
  }
  // The signal and the outcome belong to this call: the request may be freed
  // by the data thread at any moment once it is appended.
  TSuperEvent Signal;
  TSyncOutcome Outcome = TSyncOutcome::soPending;
  if (!TryAppend(TSyncRec::New(AMethod, std::move(AProcedure), &Signal, &Outcome, ADebugInfo)))
    throw NotSent("Synchronize", ADebugInfo);
  Signal.WaitFor(rtl::INFINITE);
  // From here on touch nothing of the thread object: a sender released by a
  // discard may wake while its owner frees it.
  switch (Outcome) {
    case TSyncOutcome::soPending:
    case TSyncOutcome::soDone: return;
    case TSyncOutcome::soRaisedOther:
      throw Failure("Synchronize",
                    "the request raised an object not derived from std::exception, which ended the data thread's "
                    "loop",
                    ADebugInfo);
    case TSyncOutcome::soDiscardedDestroyed:
      throw Failure("Synchronize",
                    "the request was discarded because the data thread was destroyed; its procedure never ran",
                    ADebugInfo);
    case TSyncOutcome::soDiscardedTerminated:
      throw Failure("Synchronize",
                    "the request was discarded because the data thread was terminated; its procedure never ran",
                    ADebugInfo);
    case TSyncOutcome::soDiscardedLoopEnded:
      throw Failure("Synchronize",
                    "the request was discarded because the data thread's loop ended on an object not derived from "
                    "std::exception; its procedure never ran",
                    ADebugInfo);
  }
}

bool TElegantThread::TryAppend(PSyncRec ARec) {
  LockList();
  // Decided under the lock: Discard closes the list under it, so nothing is
  // appended after the final discard.
  if (FListState != TListState::lsOpen || Terminated()) {
    UnlockList();
    TSyncRec::Complete(ARec, TSyncOutcome::soPending);  // frees it; its sender is this very call
    return false;
  }
  // An append behind pending requests needs no trigger: the data thread
  // runs those first, and after each it hands ProcessSyncRec in again and
  // looks at the list once more (under this lock, so after this append).
  // Only an append to an empty list may find it idle. Unless someone handed
  // the thread a procedure of their own meanwhile: the trigger then puts
  // ProcessSyncRec back, as it always did.
  const bool WasEmpty = FSyncRecList.Count() == 0;
  try {
    FSyncRecList.Add(ARec);
  } catch (...) {
    UnlockList();
    TSyncRec::Complete(ARec, TSyncOutcome::soPending);
    throw;
  }
  RTL_SHAKE();
  if (WasEmpty || !SlotHoldsRepeated()) TriggerProcess();
  UnlockList();
  return true;
}

void TElegantThread::Discard(TSyncOutcome AReason) {
  TSyncRecList Pending;
  LockList();
  FListState = TListState::lsClosed;
  Pending.Swap(FSyncRecList);
  UnlockList();
  // Outside the lock: releasing a closure runs its captures' destructors.
  Pending.SetDiscardOutcome(AReason);
  Pending.ClearAndFreeAllItems();
}

void TElegantThread::ProcessSyncRec() {
  // Once freeing has begun no further request starts. Freeing asks the
  // running request to stop before it sets the terminated flag, so a
  // request that returns on the stop request would otherwise be followed by
  // the next one, in the moment before the loop sees the flag.
  if (FDestroying.load(std::memory_order_acquire)) return;
  LockList();
  TSyncRec* const Rec = FSyncRecList.PopFirst();
  UnlockList();
  RTL_SHAKE();
  if (!Rec) return;  // idle until the next append triggers
  TSyncOutcome Outcome = TSyncOutcome::soDone;
  try {
    try {
      if (Rec->FMethod.Assigned())
        Rec->FMethod();
      else if (Rec->FProcedure.Assigned())
        Rec->FProcedure.Invoke();
    } catch (const std::exception& E) {
      DoDebugMsg(std::string("DebugInfo:").append(Rec->DebugInfo()).append("\r\nErrMsg:").append(E.what()));
    } catch (...) {
      Outcome = TSyncOutcome::soRaisedOther;
      throw;  // ends the loop; Execute discards what is pending
    }
  } catch (...) {
    // The sender is released whatever escapes: the request above, or the
    // debug callback while reporting.
    TSyncRec::Complete(Rec, Outcome);
    TriggerProcess();
    throw;
  }
  TSyncRec::Complete(Rec, Outcome);
  RTL_SHAKE();
  TriggerProcess();
}

}  // namespace toolkit
