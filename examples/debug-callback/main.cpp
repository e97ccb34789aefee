// Error reports through the debug callback.
//
// A job that throws a std::exception does not end its TSimpleThread: the
// thread catches it, writes a report ("ClassName:", "TagID:", "Param:",
// "ErrMsg:" lines) and passes it to the debug callback, on the worker
// thread, then waits for the next job. The callback is a method of an
// object, bound with rtl::MethodOf; that object must outlive the thread (or
// be detached first), so it is declared before the thread here. Without a
// callback the report is not lost: the default reporter writes it as one
// line on standard error (rtl::SetDefaultReporter puts another there).
#include <cstdio>
#include <stdexcept>
#include <string>

#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "rtl/SyncObjs.h"
#include "toolkit/uSimpleThread.h"

namespace {

// Receives the reports. OnDebugMsg runs on the worker thread, so it keeps
// the text under a lock and signals the main thread.
class TReportSink {
 public:
  void OnDebugMsg(const std::string& AMsg) {
    {
      rtl::TLockGuard Guard(FLock);
      FLast = AMsg;
    }
    FGot.SetEvent();
  }

  // Waits for the next report and returns it.
  std::string Take() {
    FGot.WaitFor(rtl::INFINITE);
    FGot.ResetEvent();
    rtl::TLockGuard Guard(FLock);
    return FLast;
  }

 private:
  rtl::TLock FLock;
  std::string FLast RTL_GUARDED_BY(FLock);
  rtl::TEvent FGot;
};

// Shows "\r\n" as line breaks in the console.
void Print(const std::string& AReport) {
  std::string Text;
  for (char C : AReport)
    if (C != '\r') Text += C;
  std::printf("%s", Text.c_str());
}

}  // namespace

int main() {
  TReportSink Sink;
  rtl::TEvent Done, Started;
  auto Worker = rtl::MakeThread<toolkit::TSimpleThread>(/*AAllowedActiveX=*/false);
  // Attach the callback and the identifiers before the first job.
  Worker->SetOnDebugMsg(rtl::MethodOf<&TReportSink::OnDebugMsg>(&Sink));
  Worker->SetTagID(7);
  Worker->SetParam(42);

  Worker->ExeProcInThread([] { throw std::runtime_error("the disk is full"); });
  std::printf("report received:\n");
  Print(Sink.Take());

  // The thread survived the exception and runs the next job as usual.
  Worker->ExeProcInThread([&Done] { Done.SetEvent(); });
  Done.WaitFor(rtl::INFINITE);
  std::printf("the next job ran on the same thread\n");

  // Detach before the sink could go; here the thread is freed first anyway.
  // A report made from now on goes to standard error, one line.
  Worker->SetOnDebugMsg({});
  std::printf("without a callback, the report goes to standard error:\n");
  std::fflush(stdout);  // before the worker writes there
  Done.ResetEvent();
  Worker->ExeProcInThread([&Started] {
    Started.SetEvent();
    throw std::runtime_error("nobody listens");
  });
  Started.WaitFor(rtl::INFINITE);  // it runs: a hand-in now comes after it, not in its place
  Worker->ExeProcInThread([&Done] { Done.SetEvent(); });
  Done.WaitFor(rtl::INFINITE);  // the line is written by now
  Worker.reset();
  return 0;
}
