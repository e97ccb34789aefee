// One worker thread, made once and reused for many jobs, with a cooperative
// stop.
//
// A TSimpleThread runs the procedure most recently handed to it. Hand-ins
// made before it wakes collapse into one run of the latest, so a caller that
// wants every job run waits for each to finish before handing in the next.
// A long job polls the stop request (WaitStop); StopThread sets it, the job
// returns, and StartThread clears it for the next job. The thread itself
// keeps running until its owner frees it.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "rtl/SyncObjs.h"
#include "toolkit/uSimpleThread.h"

namespace {

// A worker with one long job of its own, kept in a subclass beside the
// events it sets. (A job on a plain TSimpleThread can make the same calls
// on its thread object: ReportStatus, SleepUnlessStopped; see
// examples/first-steps.)
class TPoller : public toolkit::TSimpleThread {
 public:
  TPoller() : TSimpleThread(/*AAllowedActiveX=*/false) {}

  // The long job, on the worker: counts rounds until StopThread is called.
  void PollUntilStopped() {
    while (!WaitStop()) {
      Rounds.fetch_add(1);
      FirstRound.SetEvent();
      SleepExceptStopped(0);  // one 50 ms slice; returns early once stopped
    }
    Stopped.SetEvent();
  }

  std::atomic<int> Rounds{0};
  rtl::TEvent FirstRound;
  rtl::TEvent Stopped;

 protected:
  ~TPoller() override = default;  // freed only through its rtl::TThreadPtr
};

}  // namespace

int main() {
  // What the jobs use is declared before the thread, so that the thread is
  // freed (and joined) first.
  std::int64_t Total = 0;  // written by the jobs; read here after each Done
  rtl::TEvent Done;
  auto Worker = rtl::MakeThread<TPoller>();

  // Many short jobs on the same operating-system thread, one after another.
  for (int Job = 1; Job <= 5; ++Job) {
    Done.ResetEvent();
    Worker->ExeProcInThread([&Total, &Done, Job] {
      for (int I = 1; I <= Job * 1000; ++I) Total += I;
      Done.SetEvent();
    });
    Done.WaitFor(rtl::INFINITE);  // SetEvent publishes Total to this thread
    std::printf("job %d done, total %lld\n", Job, static_cast<long long>(Total));
  }

  // A long job, ended by a cooperative stop request.
  Worker->ExeProcInThread(rtl::MethodOf<&TPoller::PollUntilStopped>(Worker.get()));
  Worker->FirstRound.WaitFor(rtl::INFINITE);
  Worker->StopThread();  // only sets WaitStop: the job sees it and returns
  Worker->Stopped.WaitFor(rtl::INFINITE);
  std::printf("long job ran %s and stopped on request; WaitStop=%d\n", Worker->Rounds.load() > 0 ? "rounds" : "nothing",
              Worker->WaitStop() ? 1 : 0);

  // The same thread takes more work once the request is cleared.
  Worker->StartThread();
  Done.ResetEvent();
  Worker->ExeProcInThread([&Done] { Done.SetEvent(); });
  Done.WaitFor(rtl::INFINITE);
  std::printf("thread reused after the stop; WaitStop=%d\n", Worker->WaitStop() ? 1 : 0);

  // Freeing it stops, terminates and joins the thread.
  Worker.reset();
  std::printf("worker freed\n");
  return 0;
}
