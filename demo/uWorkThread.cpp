#include "uWorkThread.h"

#include <string>

namespace demo {

namespace {
constexpr std::uint32_t kStepPauseMs = 5;
constexpr std::uint32_t kNoNumberWaitMs = 100;
}  // namespace

void TWorkThread::StartThread() {
  TSimpleThread::StartThread();
  TriggerWork();
}

void TWorkThread::TriggerWork() {
  ExeProcInThread(rtl::MethodOf<&TWorkThread::DoWork>(this));
}

void TWorkThread::DoWorkStatus(TWorkStatus AStatus) {
  if (OnWorkStatus.Assigned()) OnWorkStatus(this, AStatus);
}

void TWorkThread::CountSum() {
  Sum = 0;
  const std::int32_t Last = Num;  // read once: a later change does not change this count
  // The sum wraps like a 32-bit signed integer: add as unsigned, where
  // wrapping is defined, and convert back (modular since C++20).
  std::uint32_t Running = 0;
  for (std::int64_t I = 1; I <= Last; ++I) {
    Running += static_cast<std::uint32_t>(I);
    Sum = static_cast<std::int32_t>(Running);
    Sleep(kStepPauseMs);
  }
}

void TWorkThread::DoWork() {
  if (WaitStop()) {
    DoStatusMsg("线程停止!");
    DoWorkStatus(TWorkStatus::wsCountOver);
    return;  // the chain ends here
  }
  Num = 0;
  DoWorkStatus(TWorkStatus::wsNeedANum);
  if (Num <= 0) {
    SleepExceptStopped(kNoNumberWaitMs);
  } else {
    CountSum();
    DoStatusMsg("Sum:" + std::to_string(Sum.load()));
    DoWorkStatus(TWorkStatus::wsCountOver);
  }
  TriggerWork();
}

}  // namespace demo
