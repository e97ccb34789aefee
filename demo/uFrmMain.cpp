/*
 * A click resets the two counters and starts the workers, which call back into DoOnWorkStatus on
 * their own threads. Requests for a number go through the data thread, and the last count of a run
 * has the main thread enable the button. FormCreate must come before the first click.
 */
#include "uFrmMain.h"

#include <string>

#include "ui_uFrmMain.h"

namespace demo {

namespace {
constexpr std::int32_t kFirstNumber = 100;
constexpr std::uint32_t kStopGraceMs = 5;
}  // namespace

TFrmMain::TFrmMain() {
  // FrmBase's description has named the form; FrmMain's names it anew.
  setObjectName(QString());
  // The generated setupUi sets an object name only when it finds none, hence the clearing above.
  Ui::FrmMain Description;
  Description.setupUi(this);
  btnStartThread = Description.btnStartThread;
  btnStopThread = Description.btnStopThread;
}

TFrmMain::~TFrmMain() = default;

void TFrmMain::FormCreate() {
  FDataThread = rtl::MakeNamedThread<toolkit::TElegantThread>(kDataThreadName, false);
  for (int I = 0; I < kPoolSize; ++I) FNums[I] = kFirstNumber + I;
  for (std::size_t I = 0; I < FWorkThreads.size(); ++I) {
    auto& Worker = FWorkThreads[I];
    Worker = rtl::MakeNamedThread<TWorkThread>(std::string(kWorkerNamePrefix) + std::to_string(I + 1), false);
    Worker->OnWorkStatus = rtl::MethodOf<&TFrmMain::DoOnWorkStatus>(this);
    Worker->SetOnStatusMsg(rtl::MethodOf<&TFrmMain::OnThreadDispMsg>(this));
  }
}

void TFrmMain::btnStartThreadClick() {
  // Reset before the workers start: after a full run the cursor stands at 10, and no worker would
  // get a number.
  FCurNumIndex.store(0);
  FTaskCount.store(0);
  btnStartThread->setEnabled(false);
  for (auto& Worker : FWorkThreads) Worker->StartThread();
}

void TFrmMain::DoOnWorkStatus(TWorkThread* Sender, TWorkStatus AStatus) {
  switch (AStatus) {
    case TWorkStatus::wsNeedANum: DoOnNeedANum(Sender); break;
    case TWorkStatus::wsCountOver: DoOnCountOver(Sender); break;
    case TWorkStatus::wsStop: DoOnStop(Sender); break;
  }
}

void TFrmMain::DoOnNeedANum(TWorkThread* Sender) {
  FDataThread->Synchronize(
      [this, Sender] {
        // Advance the cursor only from the value read, so that a reset by a
        // click in between is never overwritten.
        std::int32_t Index = FCurNumIndex.load();
        // A failed exchange reloads Index, so the bound is checked again. At 9 the cursor becomes
        // 10 and Num is 109; the next request finds 10 and returns.
        do {
          if (Index >= kNumbersPerRun) return;  // Num stays 0
        } while (!FCurNumIndex.compare_exchange_weak(Index, Index + 1));
        Sender->Num = FNums[Index];
      },
      std::string());
}

void TFrmMain::DoOnCountOver(TWorkThread*) {
  const rtl::TMonitorLock Lock(FMonitor);
  // fetch_add returns the old value, so the tenth count sees 9 + 1.
  if (FTaskCount.fetch_add(1) + 1 >= kNumbersPerRun)
    rtl::TThread::Synchronize(nullptr, [this] { btnStartThread->setEnabled(true); });
}

void TFrmMain::DoOnStop(TWorkThread*) {}

void TFrmMain::FormDestroy() {
  for (auto& Worker : FWorkThreads) {
    // Null when FormCreate did not get as far as this worker.
    if (!Worker) continue;
    Worker->StopThread();
    rtl::TThread::Sleep(kStopGraceMs);
    Worker.reset();  // terminates it and waits for its count to end
  }
  FDataThread.reset();
}

}  // namespace demo
