#include "toolkit/uSimpleThread.h"

#include <type_traits>
#include <utility>

#include "rtl/ComObj.h"
#include "rtl/ScopeExit.h"
#include "rtl/SysUtils.h"
#include "rtl/testing/Shake.h"

namespace toolkit {

namespace {

constexpr std::uint32_t kStopPollSliceMs = 50;

}  // namespace

// --- TStopRequest ------------------------------------------------------------

TStopRequest::TStopRequest() = default;

void TStopRequest::store(bool AValue, std::memory_order /*AOrder*/) {
#if defined(__cpp_lib_jthread)
  if (AValue) {
    // The token is stopped first, outside the lock (its callbacks run here
    // and may call back into the thread object: StopToken, StopThread), and
    // the flag set after, so that whoever sees the request set, WaitStop or
    // a woken SleepFor, finds the token stopped too. A clear may have put a
    // fresh source in place meanwhile: that one is stopped as well.
    for (;;) {
      const std::stop_source Current = [this] {
        rtl::TLockGuard Lock(FLock);
        return FSource;
      }();
      Current.request_stop();
      rtl::TLockGuard Lock(FLock);
      if (FSource == Current) {
        FFlag.store(true, std::memory_order_release);
        // Under the lock: a woken waiter may free the object as soon as it
        // has it back, and the unlock touches nothing of the object after.
        FWake.notify_all();
        return;
      }
    }
  }
  // Clear it. After a stop the source is spent: put a fresh one in its
  // place, allocated outside the lock (the flag is looked at again under
  // it, since a store of true may come in between).
  std::stop_source Fresh(std::nostopstate);
  for (;;) {
    {
      rtl::TLockGuard Lock(FLock);
      if (!FFlag.load(std::memory_order_relaxed)) return;  // no stop since the source was made: it is fresh
      if (Fresh.stop_possible()) {
        FSource.swap(Fresh);
        FFlag.store(false, std::memory_order_release);
        return;  // the spent source, now in Fresh, goes after the lock
      }
    }
    Fresh = std::stop_source();  // may raise std::bad_alloc: nothing has changed
  }
#else
  rtl::TLockGuard Lock(FLock);
  FFlag.store(AValue, std::memory_order_release);
  if (AValue) FWake.notify_all();  // under the lock, as above
#endif
}

bool TStopRequest::WaitUntil(std::chrono::steady_clock::time_point ADeadline) const noexcept {
  rtl::TLockGuard Lock(FLock);
  while (!FFlag.load(std::memory_order_relaxed)) {
    if (ADeadline == std::chrono::steady_clock::time_point::max())
      FWake.wait(FLock);
    else if (FWake.wait_until(FLock, ADeadline) == std::cv_status::timeout)
      break;
  }
  return FFlag.load(std::memory_order_relaxed);
}

#if defined(__cpp_lib_jthread)
std::stop_token TStopRequest::Token() const noexcept {
  rtl::TLockGuard Lock(FLock);
  return FSource.get_token();
}
#endif

// --- TSimpleThread -------------------------------------------------------------

TSimpleThread::TSimpleThread(bool AAllowedActiveX) : FEvent(rtl::NewGuidText()), FActiveX(AAllowedActiveX) {}

TSimpleThread::~TSimpleThread() = default;

void TSimpleThread::BeforeDestruction() {
  StopThread();
  TerminateAndWait();
  rtl::TThread::BeforeDestruction();
}

template <typename P>
void TSimpleThread::HandIn(P AProc) noexcept {
  P Old;
  {
    rtl::TLockGuard Lock(FSlotLock);
    if constexpr (std::is_same_v<P, TGeneralProc>) {
      Old = std::exchange(FGeneralProc, std::move(AProc));
      FProcKind = TProcKind::pkGeneral;
    } else if constexpr (std::is_same_v<P, TObjectProc>) {
      Old = std::exchange(FObjProc, std::move(AProc));
      FProcKind = TProcKind::pkObject;
    } else {
      static_assert(std::is_same_v<P, TAnonymousProc>);
      Old = std::exchange(FAnoProc, std::move(AProc));
      FProcKind = TProcKind::pkAnonymous;
    }
    CountSlotWrite();
  }
  RTL_SHAKE();
  WakeUp();
}

void TSimpleThread::ExeProcInThread(TGeneralProc AProc) noexcept {
  HandIn(AProc);
}

void TSimpleThread::ExeProcInThread(TObjectProc AProc) noexcept {
  HandIn(AProc);
}

void TSimpleThread::ExeProcInThread(TAnonymousProc AProc) noexcept {
  HandIn(std::move(AProc));
}

void TSimpleThread::RepeatHandIn(TObjectProc AProc) noexcept {
  // The count is read with acquire: a run woken after this call reads the
  // slot after the write that the count stands for. If the slot changed
  // since our own last write, or never held it, write it again.
  if (!SlotHoldsRepeated()) {
    rtl::TLockGuard Lock(FSlotLock);
    FObjProc = AProc;
    FProcKind = TProcKind::pkObject;
    CountSlotWrite();
    FRepeatedAt.store(FSlotWrites.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // Why skipping the write is enough: the caller knows that the loop's
  // latest reset happened before this call, so the look at the event below
  // reads that reset or a later set. If it finds the event clear, it sets
  // it, and the run it wakes takes the slot lock after the write whose count
  // we read (acquire), so it finds that write or a later one in the slot.
  // If it finds the event set, that set came after the reset, and the run
  // it makes follows our read of the count likewise.
  RTL_SHAKE();
  WakeUp();
}

void TSimpleThread::CountSlotWrite() {
  FSlotWrites.store(FSlotWrites.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void TSimpleThread::StartThread() {
  FWaitStop.store(false, std::memory_order_release);
}

void TSimpleThread::StopThread() {
  FWaitStop.store(true, std::memory_order_release);
}

TOnStatusMsg TSimpleThread::TCallbackSlot::Get() const noexcept {
  rtl::TLockGuard Lock(FLock);
  return FValue;
}
void TSimpleThread::TCallbackSlot::Set(TOnStatusMsg AValue) noexcept {
  rtl::TLockGuard Lock(FLock);
  std::swap(FValue, AValue);
  // AValue, now the old callback, is destroyed after Lock is released: a
  // parameter outlives the body's locals.
}

TOnStatusMsg TSimpleThread::OnStatusMsg() const noexcept {
  return FOnStatusMsg.Get();
}
void TSimpleThread::SetOnStatusMsg(TOnStatusMsg AValue) noexcept {
  FOnStatusMsg.Set(std::move(AValue));
}
TOnStatusMsg TSimpleThread::OnDebugMsg() const noexcept {
  return FOnDebugMsg.Get();
}
void TSimpleThread::SetOnDebugMsg(TOnStatusMsg AValue) noexcept {
  FOnDebugMsg.Set(std::move(AValue));
}

void TSimpleThread::WakeUp() noexcept {
  // Manual reset: the zero-timeout query never consumes the signal.
  if (FEvent.WaitFor(0) != rtl::TWaitResult::wrSignaled) {
    RTL_SHAKE();
    FEvent.SetEvent();
  }
}

void TSimpleThread::ReportStatus(const std::string& AMsg) {
  if (const TOnStatusMsg Callback = OnStatusMsg(); Callback.Assigned()) Callback(AMsg);
}

void TSimpleThread::DoDebugMsg(const std::string& AMsg) {
  if (const TOnStatusMsg Callback = OnDebugMsg(); Callback.Assigned())
    Callback(AMsg);
  else
    rtl::ReportByDefault(AMsg);  // never lost: one line on standard error unless the program chose otherwise
}

void TSimpleThread::SleepUnlessStopped(std::uint32_t ATimeOut) noexcept {
  const std::uint32_t Start = GetTickCount();
  while (!WaitStop()) {
    Sleep(kStopPollSliceMs);
    // Unsigned 32-bit difference: right across the wrap of the counter.
    if (static_cast<std::uint32_t>(GetTickCount() - Start) > ATimeOut) break;
  }
}

void TSimpleThread::TerminateAndWait() {
  StopThread();
  {
    // Set under the lock that every run of the loop takes first. Otherwise
    // the wake below could see the event still set by an earlier hand-in
    // while the loop, having just reset it, still saw the flag clear: each
    // side missing the other's write (store buffering), the loop would go
    // back to sleep for ever. With the lock, a run that takes it after this
    // sees the flag when it returns, and one that took it before had reset
    // the event before the wake below looks at it.
    rtl::TLockGuard Lock(FSlotLock);
    Terminate();
  }
  RTL_SHAKE();
  WakeUp();
  WaitFor();
}

void TSimpleThread::DoOnException(const std::exception& /*E*/) {}
void TSimpleThread::DoOnThreadBegin() {}
void TSimpleThread::DoOnThreadEnd() {}

void TSimpleThread::Execute() {
  if (!FActiveX) {
    DoExecute();
    return;
  }
  // The thread's COM apartment, for the loop's lifetime.
  rtl::CoInitialize(nullptr);  // its result is not looked at
  const rtl::TScopeExit Uninitialize([]() noexcept { rtl::CoUninitialize(); });
  DoExecute();
}

void TSimpleThread::DoExecute() {
  DoOnThreadBegin();
  for (;;) {
    FEvent.WaitFor(rtl::INFINITE);  // whatever it returns, go on
    RTL_SHAKE();
    FEvent.ResetEvent();  // before anything runs: a hand-in from now on makes one more run
    RTL_SHAKE();
    if (!Terminated()) {
      try {
        RunSelected();
      } catch (const std::exception& E) {
        HandleException(E);
      }
    }
    RTL_SHAKE();
    if (Terminated()) break;
  }
  DoOnThreadEnd();
}

void TSimpleThread::RunSelected() {
  // Copy the selected slot out under the lock and run the copy: a hand-in
  // made while the job runs replaces the slot, not the job. Every run takes
  // the lock, whatever it finds (TerminateAndWait relies on that).
  TProcKind Kind;
  TGeneralProc General;
  TObjectProc Object;
  TAnonymousProc Anonymous;
  {
    rtl::TLockGuard Lock(FSlotLock);
    Kind = FProcKind;
    FRunSlotWrites = FSlotWrites.load(std::memory_order_relaxed);
    switch (Kind) {
      case TProcKind::pkGeneral: General = FGeneralProc; break;
      case TProcKind::pkObject: Object = FObjProc; break;
      case TProcKind::pkAnonymous: Anonymous = FAnoProc; break;
    }
  }
  RTL_TEST_POINT(tpRunStarted);
  switch (Kind) {
    case TProcKind::pkGeneral:
      if (!General.Assigned()) throw rtl::Exception("ExeProcInThread: the plain procedure handed in is empty");
      General();
      break;
    case TProcKind::pkObject:
      if (!Object.Assigned()) throw rtl::Exception("ExeProcInThread: the object procedure handed in is empty");
      Object();
      break;
    case TProcKind::pkAnonymous:
      if (!Anonymous.Assigned()) throw rtl::Exception("ExeProcInThread: the closure handed in is empty");
      Anonymous.Invoke();
      break;
  }
}

void TSimpleThread::HandleException(const std::exception& E) {
  const std::string Text = "ClassName:" + rtl::ClassName(*this) + "\r\n" + "TagID:" + std::to_string(TagID()) + "\r\n" +
                           "Param:" + std::to_string(Param()) + "\r\n" + "ErrMsg:" + E.what() + "\r\n";
  DoDebugMsg(Text);
  DoOnException(E);
}

}  // namespace toolkit
