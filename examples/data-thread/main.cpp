// A data thread guarding shared state.
//
// The stock below is touched only by procedures that run on the data thread
// (a TElegantThread): one at a time, in the order they arrived. It needs no
// lock of its own. A sender either goes on at once (Queue), or waits until
// its procedure has run (Synchronize), or waits for the value it returns
// (Call). A procedure sent by Queue or Synchronize that throws is reported
// through the debug callback; its sender is released all the same.
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "toolkit/uElegantThread.h"

namespace {

// Keeps the last report. Called on the data thread, before the sender of
// the failing request is released, so the sender may read it afterwards.
struct TReports {
  std::string Last;
  void OnDebugMsg(const std::string& AMsg) { Last = AMsg; }
};

}  // namespace

int main() {
  constexpr int kSenders = 4, kPerSender = 250;

  // Declared before the data thread, so that the thread is freed first.
  std::map<std::string, int> Stock;  // touched only on the data thread
  TReports Reports;
  std::vector<int> SeenBySender(kSenders, 0);

  auto DataThread = rtl::MakeThread<toolkit::TElegantThread>(/*AAllowedActiveX=*/false);
  DataThread->SetOnDebugMsg(rtl::MethodOf<&TReports::OnDebugMsg>(&Reports));

  std::vector<std::thread> Senders;
  for (int S = 0; S < kSenders; ++S) {
    Senders.emplace_back([&, S] {
      // Without waiting: each request runs later, on the data thread.
      for (int I = 0; I < kPerSender; ++I) DataThread->Queue([&Stock] { ++Stock["bolts"]; }, "add a bolt");
      // With waiting: returns once the read has run. Requests run in arrival
      // order, so this sender's own additions are all counted by then.
      int Seen = 0;
      DataThread->Synchronize([&Stock, &Seen] { Seen = Stock["bolts"]; }, "count the bolts");
      SeenBySender[S] = Seen;
    });
  }
  // Every sender has ended before the data thread could be freed: a sender
  // inside Synchronize must never see its data thread go.
  for (auto& Sender : Senders) Sender.join();

  for (int S = 0; S < kSenders; ++S)
    std::printf("sender %d saw at least its own %d: %s\n", S, kPerSender, SeenBySender[S] >= kPerSender ? "yes" : "no");

  // A waiting read that returns its value (Call): what the procedure
  // returns, or raises, comes back to the caller.
  const int Final = DataThread->Call([&Stock] { return Stock["bolts"]; }, "final count");
  std::printf("bolts in stock: %d (expected %d)\n", Final, kSenders * kPerSender);

  // A failing procedure: the sender is released, the report says who sent it.
  DataThread->Synchronize([] { throw std::runtime_error("no such shelf"); }, "restock shelf 9");
  std::string Report = Reports.Last;
  for (auto At = Report.find("\r\n"); At != std::string::npos; At = Report.find("\r\n")) Report.replace(At, 2, " | ");
  std::printf("report: %s\n", Report.c_str());

  // Freeing it ends the thread; requests still pending would be dropped
  // unrun (there are none left here).
  DataThread.reset();
  return Final == kSenders * kPerSender ? 0 : 1;
}
