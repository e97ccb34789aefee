// A background job that reports progress and stops on request; four threads
// feeding a data thread; one blocking read that returns a value.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/uElegantThread.h"

int main() {
  rtl::TEvent JobEnded;  // declared before the threads that use it, so it outlives them
  int Total = 0;         // touched only on the data thread: no lock
  auto Worker = rtl::MakeThread<toolkit::TSimpleThread>();
  auto Data = rtl::MakeThread<toolkit::TElegantThread>();

  Worker->SetOnStatusMsg([](const std::string& AMsg) { std::printf("job: %s\n", AMsg.c_str()); });
  Worker->ExeProcInThread([W = Worker.get(), &JobEnded] {
    for (int Step = 1; !W->WaitStop(); ++Step) {
      W->ReportStatus("step " + std::to_string(Step));
      W->SleepUnlessStopped(100);  // returns early once stopped
    }
    W->ReportStatus("stopped");
    JobEnded.SetEvent();
  });

  std::vector<std::thread> Feeders;
  for (int F = 1; F <= 4; ++F)
    Feeders.emplace_back([&, F] {
      for (int I = 0; I < 1000; ++I) Data->Queue([&Total, F] { Total += F; });
    });
  for (auto& Feeder : Feeders) Feeder.join();

  const int Read = Data->Call([&Total] { return Total; });  // waits, runs after all the above
  std::printf("total: %d\n", Read);

  Worker->StopThread();
  JobEnded.WaitFor(rtl::INFINITE);
  return Read == 10000 ? 0 : 1;
}
