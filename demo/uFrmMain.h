// TFrmMain: the demonstration's main window and the owner of its threads.
//
// It keeps a pool of twenty numbers (100 to 119), a data thread that hands
// them out one at a time, and five counting workers. "StartThread" sets the
// workers going; each asks for a number, the data thread gives it the next
// of the first ten, the worker counts and shows "Sum:<n(n+1)/2>" in memMsg;
// after ten counts the button is enabled again. "StopThread" does nothing.
//
// Threads and locks:
//   - main thread: FormCreate, btnStartThreadClick, FormDestroy, the display
//     closures and the closure that enables the button;
//   - workers: DoOnWorkStatus and what it calls;
//   - data thread: the closures of DoOnNeedANum, the only code that reads
//     and advances the pool cursor during a run.
// A worker may hold the form's monitor while it waits for the main thread to
// enable the button; the main thread never takes that monitor, and it serves
// the main-thread queue while it joins threads, so this cannot deadlock.
//
// Thread names, as top -H, gdb and perf show them: "demo data" for the data
// thread, "demo worker 1" to "demo worker 5" for the workers.
//
// Lifetime. Guarantees: freeing the form (FormDestroy) stops and joins the
// workers one by one, index 0 to 4 (a worker that is counting finishes its
// count first), and then the data thread.
#pragma once

#include <QPushButton>
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "rtl/Classes.h"
#include "rtl/SyncObjs.h"
#include "toolkit/uElegantThread.h"
#include "uFrmBase.h"
#include "uWorkThread.h"

namespace demo {

struct TFrmMainInspector;

class TFrmMain : public TFrmBase {
  Q_OBJECT

 public:
  // Builds the window from its descriptions (uFrmBase.ui, then uFrmMain.ui).
  TFrmMain();

  // Controls of the form description; main thread only.
  QPushButton* btnStartThread = nullptr;
  QPushButton* btnStopThread = nullptr;

  // Creation event: creates the data thread, fills the pool with 100..119
  // and creates the five idle workers, attached to this form; each thread
  // begins with its name (kDataThreadName, kWorkerNamePrefix + 1 to 5).
  // Main thread. Throws: rtl::Exception when a thread cannot be created.
  void FormCreate() override;
  // Destruction event: for each worker in turn, index 0 to 4: ask it to
  // stop, give it 5 ms, free it (which waits for its count to end); then
  // free the data thread. Main thread.
  void FormDestroy() override;

 public slots:
  // "StartThread" clicked: resets the pool cursor and the task count,
  // disables the button and starts the five workers. Main thread.
  void btnStartThreadClick();

 protected:
  ~TFrmMain() override;

 private:
  friend struct TFrmMainInspector;  // white-box tests read the workers' state

  static constexpr int kPoolSize = 20;
  static constexpr int kWorkerCount = 5;
  // Numbers handed out per run (pool indices 0 to 9), and so the counts
  // after which the button comes back.
  static constexpr std::int32_t kNumbersPerRun = 10;
  // The names the form's threads begin with (within the system's 15 bytes).
  static constexpr std::string_view kDataThreadName = "demo data";
  static constexpr std::string_view kWorkerNamePrefix = "demo worker ";

  // Worker callbacks, on the worker's thread.
  void DoOnWorkStatus(TWorkThread* Sender, TWorkStatus AStatus);
  void DoOnNeedANum(TWorkThread* Sender);
  void DoOnCountOver(TWorkThread* Sender);
  void DoOnStop(TWorkThread* Sender);

  // Set in FormCreate and freed in FormDestroy, both on the main thread; the
  // workers use it in between (they are created after it and freed first).
  rtl::TThreadPtr<toolkit::TElegantThread> FDataThread;
  // Filled in FormCreate before any worker exists; then only read, on the
  // data thread.
  std::array<std::int32_t, kPoolSize> FNums{};
  // Created in FormCreate and freed in FormDestroy, on the main thread.
  std::array<rtl::TThreadPtr<TWorkThread>, kWorkerCount> FWorkThreads;
  // The next pool index to hand out: read and advanced on the data thread,
  // reset to 0 by the click on the main thread (atomic, so the two never
  // race; the main thread never takes the monitor for it).
  std::atomic<std::int32_t> FCurNumIndex{0};
  // Counts over since the last click: increased by the workers only while
  // they hold FMonitor, reset to 0 by the click without it (atomic, since the
  // main thread must never take the monitor).
  std::atomic<std::int32_t> FTaskCount{0};
  rtl::TMonitor FMonitor;
};

}  // namespace demo
