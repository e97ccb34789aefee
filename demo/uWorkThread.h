// TWorkThread: the demonstration's counting worker.
//
// Once started it runs a self-repeating job on its own thread: ask the owner
// for a number (wsNeedANum; the owner writes Num inside that call), sum 1..Num
// with a 5 ms pause per step, report "Sum:<sum>" and wsCountOver, and hand
// the job to itself again. Without a number it waits a little over 100 ms
// and asks again. A stop request ends the chain with "线程停止!" and one more
// wsCountOver.
#pragma once

#include <atomic>
#include <cstdint>

#include "rtl/Proc.h"
#include "toolkit/uSimpleThread.h"

namespace demo {

class TWorkThread;

enum class TWorkStatus : std::uint8_t { wsNeedANum, wsCountOver, wsStop };

// The owner's status receiver, called on the worker's thread.
using TOnWorkStatus = rtl::TMethod<TWorkThread*, TWorkStatus>;

class TWorkThread : public toolkit::TSimpleThread {
 public:
  using TSimpleThread::TSimpleThread;

  // The number to count to: set to 0 by the worker before every request and
  // written by the owner while answering wsNeedANum.
  std::atomic<std::int32_t> Num{0};
  // The running sum, then the result; others may read partial sums.
  std::atomic<std::int32_t> Sum{0};
  // The owner's status receiver. Requires: assigned before StartThread and
  // not changed while the chain runs.
  TOnWorkStatus OnWorkStatus;

  // Clears the stop request and hands the counting job to the thread. While
  // the chain runs this adds no second chain: the hand-ins collapse.
  void StartThread() override;

 protected:
  ~TWorkThread() override = default;

 private:
  void TriggerWork();
  void DoWork();
  void CountSum();
  void DoWorkStatus(TWorkStatus AStatus);
};

}  // namespace demo
