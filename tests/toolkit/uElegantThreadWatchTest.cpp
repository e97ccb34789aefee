// Watching a data thread: the observer around each request, and the stall
// reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DataThreadHold.h"
#include "TestReceiver.h"
#include "TestReports.h"
#include "TestSync.h"
#include "toolkit/uElegantThread.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TBaton;
using testsupport::THold;
using testsupport::TJoiningThread;
using testsupport::TLog;
using testsupport::TReceiver;
using testsupport::YieldUntil;
using toolkit::ESyncFailure;
using toolkit::TElegantThread;
using toolkit::TRequestPhase;
using toolkit::TStallReport;
using toolkit::TSyncOutcome;

// The tests declare the logs, holds and batons their callbacks refer to before the thread made
// here. Locals are destroyed in reverse order, so the thread is gone before anything its requests
// or callbacks still use.
rtl::TThreadPtr<TElegantThread> NewThread() {
  return rtl::MakeThread<TElegantThread>(false);
}

// --- The observer ------------------------------------------------------------

// An observer that logs "<Prefix>before:<text>" and "<Prefix>after:<text>".
toolkit::TRequestObserver LoggingObserver(TLog& ALog, const std::string& APrefix) {
  // The log is held by reference and must outlive the observer; the prefix is copied, so a
  // temporary argument will do. The text arrives as a view and is copied into the entry.
  return [&ALog, APrefix](TRequestPhase APhase, std::string_view AText) {
    ALog.Add(APrefix + (APhase == TRequestPhase::rpBefore ? "before:" : "after:") + std::string(AText));
  };
}

// Runs one thread through a fixed series of requests and compares the whole log at the end, so a
// missing, extra or misplaced observer call fails. The request that installs the first observer
// leaves no entry: neither of its phases is seen by the observer it sets.
TEST(ElegantThreadObserverTest, SeesEveryRequestThatRunsBeforeAndAfterInOrderFromItsSetUntilReplacedOrCleared) {
  TLog Log;    // outlives the thread, whose observer logs into it
  THold Hold;  // and so does the hold, which a request refers to
  auto Thread = NewThread();
  Thread->SetOnDebugMsg([&Log](const std::string& AMsg) { Log.Add("report:" + AMsg); });
  // Sent ahead of SetObserver, so it runs with no observer and logs just its own line.
  Thread->Queue([&Log] { Log.Add("run:unseen"); }, "unseen");
  Thread->SetObserver(LoggingObserver(Log, ""));
  Thread->Queue([&Log] { Log.Add("run:queued"); }, "queued");
  // Nobody waits for a queued request, so its exception surfaces through the debug callback. The
  // expected log puts that report behind "after:raising": the observer's second call comes first.
  Thread->Queue([] { throw std::runtime_error("boom"); }, "raising");
  EXPECT_EQ(Thread->Call(
                [&Log] {
                  Log.Add("run:called");
                  return 7;
                },
                "called"),
            7);
  // A withdrawn request never starts: the observer does not see it.
  Hold.On(*Thread);
  // The deadline has passed already and the hold occupies the thread, so the request cannot start
  // and Synchronize gives up on it. Without the hold the thread might take it in time, and the
  // outcome would depend on scheduling.
  EXPECT_THROW(Thread->Synchronize([] {}, std::chrono::steady_clock::now(), "withdrawn"), ESyncFailure);
  Hold.Release.Notify();
  // Replaced from inside a request: its own SetObserver request and those
  // before it are the old observer's, every later one the new one's.
  Thread->Synchronize([&] { Thread->SetObserver(LoggingObserver(Log, "2:")); }, "replacing");
  Thread->Synchronize([&Log] { Log.Add("run:replaced"); }, "replaced");
  // An empty observer clears the current one. The clearing request is still seen on both sides by
  // the "2:" observer.
  Thread->SetObserver({});
  Thread->Synchronize([&Log] { Log.Add("run:cleared"); }, "cleared");
  // Safe to compare now: Synchronize has returned for "cleared", and with no observer set nothing
  // logs after that request's own line.
  EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"run:unseen",
                                                     "before:queued",
                                                     "run:queued",
                                                     "after:queued",
                                                     "before:raising",
                                                     "after:raising",
                                                     "report:DebugInfo:raising\r\nErrMsg:boom",
                                                     "before:called",
                                                     "run:called",
                                                     "after:called",
                                                     "before:hold",
                                                     "after:hold",
                                                     "before:replacing",
                                                     "after:replacing",
                                                     "before:SetObserver",
                                                     "after:SetObserver",
                                                     "2:before:replaced",
                                                     "run:replaced",
                                                     "2:after:replaced",
                                                     "2:before:SetObserver",
                                                     "2:after:SetObserver",
                                                     "run:cleared"}));
}

// The request raises in every case too, so each row shows the order of the reports: the request's
// own error first, then what the observer raised, before phase ahead of after phase.
TEST(ElegantThreadObserverTest, WhatItRaisesIsReportedAfterTheRequestWhichRunsAndEndsAsItWould) {
  struct TCase {
    const char* Name;
    bool RaiseBefore, RaiseAfter, StdException;
    std::vector<std::string> Reports;
  };
  const TCase Cases[] = {
      {"before",
       true,
       false,
       true,
       {"DebugInfo:work\r\nErrMsg:the request's own",
        "DebugInfo:work\r\nErrMsg:the observer raised before the "
        "request: observer failed"}},
      {"after",
       false,
       true,
       true,
       {"DebugInfo:work\r\nErrMsg:the request's own",
        "DebugInfo:work\r\nErrMsg:the observer raised after the request: observer failed"}},
      {"both, not std::exception",
       true,
       true,
       false,
       {"DebugInfo:work\r\nErrMsg:the request's own",
        "DebugInfo:work\r\nErrMsg:the observer raised before the request: an object not derived from std::exception",
        "DebugInfo:work\r\nErrMsg:the observer raised after the request: an object not derived from std::exception"}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TReceiver Debug;
    auto Thread = NewThread();
    Thread->SetOnDebugMsg(Debug.Callback());
    Thread->SetObserver([&Case](TRequestPhase APhase, std::string_view AText) {
      // Other requests, such as "next", pass without a throw, so every expected report belongs to
      // "work".
      if (AText != "work") return;
      if ((APhase == TRequestPhase::rpBefore && Case.RaiseBefore) ||
          (APhase == TRequestPhase::rpAfter && Case.RaiseAfter)) {
        if (Case.StdException) throw std::runtime_error("observer failed");
        // An int carries no message, so the report falls back on a fixed description of the
        // object.
        throw 42;
      }
    });
    bool Ran = false;
    // The request throws a std::exception, yet the sender sees nothing: that error goes to the
    // debug callback. Contrast the test below, where a thrown int does reach the sender.
    EXPECT_NO_THROW(Thread->Synchronize(
        [&Ran] {
          Ran = true;
          throw std::runtime_error("the request's own");
        },
        "work"));
    EXPECT_TRUE(Ran);
    // Also a barrier: requests run one after another, so once "next" has returned, "work" and the
    // reports about it are complete and the log can be compared.
    EXPECT_EQ(Thread->Call([] { return 5; }, "next"), 5) << "the thread goes on";
    EXPECT_EQ(Debug.Log.Entries(), Case.Reports);
  }
}

// A request that throws something other than a std::exception ends the thread's loop. The observer
// must still get its after call, and an error it raises there must still be reported although no
// further request runs.
TEST(ElegantThreadObserverTest, IsToldOfARequestThatEndsTheLoopAndWhatItRaisedThenIsReported) {
  testsupport::TRecordedReports Reports;  // no debug callback: the default reporter has them
  TLog Log;
  auto Thread = NewThread();
  Thread->SetObserver([&Log](TRequestPhase APhase, std::string_view AText) {
    Log.Add(std::string(APhase == TRequestPhase::rpBefore ? "before:" : "after:") + std::string(AText));
    // Logs first and throws second, so the entry for the after phase is there even though the call
    // fails.
    if (APhase == TRequestPhase::rpAfter) throw std::runtime_error("observer failed");
  });
  try {
    Thread->Synchronize([] { throw 42; }, "fatal");
    ADD_FAILURE() << "Synchronize returned";
  } catch (const ESyncFailure& E) {
    EXPECT_EQ(E.Outcome(), TSyncOutcome::soRaisedOther);
  }
  // The sender may learn of the outcome before the data thread is through with the observer and
  // its report; once the thread has finished, both have happened.
  ASSERT_TRUE(YieldUntil([&] { return Thread->Finished(); }));
  EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"before:fatal", "after:fatal"}));
  const std::vector<std::string> Got = Reports.Reports();
  // Looks for the one report instead of comparing the list, so others recorded while the loop ends
  // do not matter.
  EXPECT_NE(std::find(Got.begin(), Got.end(),
                      "DebugInfo:fatal\r\nErrMsg:the observer raised after the request: observer failed"),
            Got.end());
}

// Setting an observer is itself a request, with the text "SetObserver". A drained thread takes no
// more requests, so the call raises soNotSent and names that text.
TEST(ElegantThreadObserverTest, SetOnAThreadThatTookItsLastRequestIsRefused) {
  auto Thread = NewThread();
  ASSERT_EQ(Thread->Drain(), toolkit::TDrainResult::drDrained);
  try {
    Thread->SetObserver([](TRequestPhase, std::string_view) {});
    ADD_FAILURE() << "SetObserver returned";
  } catch (const ESyncFailure& E) {
    EXPECT_EQ(E.Outcome(), TSyncOutcome::soNotSent);
    EXPECT_TRUE(E.Message().ends_with("(DebugInfo:SetObserver)")) << E.Message();
  }
}

// --- Stall reports -----------------------------------------------------------

// The reports a callback received, with a wait for one that fits.
class TStallReports {
 public:
  // The callback keeps a bare pointer to this object, which must therefore outlive the watch it is
  // given to.
  toolkit::TStallCallback Callback() {
    return [this](const TStallReport& AReport) { Add(AReport); };
  }
  void Add(const TStallReport& AReport) {
    {
      const std::lock_guard Lock(FLock);
      FReports.push_back(AReport);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a mutex
    // still held here.
    FChanged.notify_all();
  }
  // Waits until some report fits APredicate; returns its index, or -1 when
  // none came within the handshake's time.
  int WaitFor(const std::function<bool(const TStallReport&)>& APredicate, std::size_t AFrom = 0) {
    std::unique_lock Lock(FLock);
    int Found = -1;
    const bool Got = FChanged.wait_for(Lock, std::chrono::milliseconds(testsupport::kHandshakeMs), [&] {
      // Scans the list again on every wake-up, so a report that came before the wait began is
      // found as well.
      for (std::size_t I = AFrom; I < FReports.size(); ++I)
        if (APredicate(FReports[I])) {
          Found = static_cast<int>(I);
          return true;
        }
      return false;
    });
    return Got ? Found : -1;
  }
  [[nodiscard]] std::vector<TStallReport> All() const {
    const std::lock_guard Lock(FLock);
    return FReports;
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TStallReport> FReports;
};

// Above the 1 ms minimum that SetStallReport enforces, and short enough that a held request stalls
// almost at once.
constexpr auto kThreshold = std::chrono::milliseconds(5);

TEST(ElegantThreadStallTest, AHeldRequestIsReportedWithItsWaitingSendersAndPendingCountAtMostOnceAThreshold) {
  TStallReports Reports;
  THold Hold;
  auto Thread = NewThread();
  Thread->SetStallReport(kThreshold, Reports.Callback());
  Hold.On(*Thread);
  Thread->Queue([] {}, "first behind");
  Thread->Queue([] {}, "second behind");
  bool Ran = false;
  // Synchronize blocks until the hold is released, so it needs a thread of its own; the test
  // thread stays free to watch the reports and then release it.
  TJoiningThread Sender([&] { Thread->Synchronize([&Ran] { Ran = true; }, "waiting sender"); });
  // Reports may come before the sender waits, and one may list it just
  // before it claims its place; the first that lists it and counts three
  // or more pending is checked, and the next one after it.
  const int Listed = Reports.WaitFor([](const TStallReport& R) { return !R.Waiting.empty() && R.Pending >= 3; });
  ASSERT_GE(Listed, 0) << "no report listed the waiting sender";
  // Guarantees that All[Listed + 1] exists for the comparison at the end.
  ASSERT_GE(Reports.WaitFor([](const TStallReport&) { return true; }, Listed + 1), 0) << "no report came after it";
  Hold.Release.Notify();
  Sender.join();
  EXPECT_TRUE(Ran);
  // Clearing waits for a callback in progress, so no report can be added after it and the copy
  // taken next is final.
  Thread->SetStallReport(kThreshold, {});
  const std::vector<TStallReport> All = Reports.All();
  const TStallReport& Report = All[Listed];
  EXPECT_TRUE(Report.Running);
  EXPECT_EQ(Report.RunningText, "hold");
  EXPECT_FALSE(Report.RunningTextCut);
  // The running hold is not counted: "first behind", "second behind" and "waiting sender" make
  // three.
  EXPECT_EQ(Report.Pending, 3) << "the two queued and the waiting sender's";
  ASSERT_EQ(Report.Waiting.size(), 1u);
  EXPECT_EQ(Report.Waiting[0].DebugInfo, "waiting sender");
  // Made for a stall: the request ran, or the sender waited, a threshold
  // (the run counts from the first sample that saw it, which may be later
  // than the sender's start).
  EXPECT_GT(Report.RunningFor, std::chrono::steady_clock::duration::zero());
  EXPECT_TRUE(Report.RunningFor >= kThreshold || Report.Waiting[0].Waited >= kThreshold)
      << "ran " << Report.RunningFor.count() << " ns, waited " << Report.Waiting[0].Waited.count() << " ns";
  EXPECT_EQ(Report.Threshold, kThreshold);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(Report.Text().rfind("stall: running \"hold\" for ", 0), 0u) << Report.Text();
  EXPECT_NE(Report.Text().find("; 3 pending; waiting: \"waiting sender\" "), std::string::npos) << Report.Text();
  for (std::size_t I = 1; I < All.size(); ++I)
    EXPECT_GE(All[I].At - All[I - 1].At, kThreshold) << "reports " << I - 1 << " and " << I;
  // The same request, reported again: it has run at least as long as the
  // time between the reports.
  EXPECT_GE(All[Listed + 1].RunningFor - Report.RunningFor, All[Listed + 1].At - Report.At);
}

TEST(ElegantThreadStallTest, TheWatchReadsTheRunningTextWhileRequestsWithTextsOnTheHeapComplete) {
  // Requests that run from one to two and a half thresholds, so that the
  // watcher reads the running text of some as they complete and free it
  // (ASan and TSan watch the read); their texts are too long for the
  // record, so they are on the heap. The spin is the requests' work, not an
  // ordering.
  TStallReports Reports;
  std::vector<std::string> Texts;
  // The letter repeats 1100 times before the number: I = 27 gives 1100 times 'b', then "27". Any
  // cut within the run must be one letter throughout, so a mix of two texts would show.
  for (int I = 0; I < 40; ++I) Texts.push_back(std::string(1100, static_cast<char>('a' + I % 26)) + std::to_string(I));
  THold Hold;
  auto Thread = NewThread();
  Thread->SetStallReport(toolkit::detail::TStallWatch::kMinThreshold, Reports.Callback());
  auto Work = 1000us;
  for (const std::string& Text : Texts) {
    // Grows from 1040 us for the first request to 2600 us for the fortieth, so completions drift
    // against the watcher's sampling. The lambda below copies the value, since the loop goes on
    // changing it.
    Work += 40us;
    Thread->Queue(
        [Work] {
          const auto Until = std::chrono::steady_clock::now() + Work;
          while (std::chrono::steady_clock::now() < Until) {
          }
        },
        Text);
  }
  // And then one that surely stalls, so that the run is not vacuous.
  Hold.On(*Thread);
  ASSERT_GE(Reports.WaitFor([](const TStallReport& R) { return R.RunningText == "hold"; }), 0);
  Hold.Release.Notify();
  // Frees the thread and with it the watcher, so the reports read below can no longer change.
  Thread.reset();
  for (const TStallReport& Report : Reports.All()) {
    // Skips samples that caught the thread between requests, and the hold, whose short text is not
    // cut.
    if (!Report.Running || Report.RunningText == "hold") continue;
    EXPECT_TRUE(Report.RunningTextCut);
    // Must stop the test on a mismatch: the next line reads the first character, which an empty
    // text would not have.
    ASSERT_EQ(Report.RunningText.size(), 200u);
    EXPECT_EQ(Report.RunningText, std::string(200, Report.RunningText[0]));
  }
}

TEST(ElegantThreadStallTest, ClearingWaitsForTheCallbackAndTheCallbackCannotSetItAgain) {
  TBaton InCallback, ReleaseCallback;
  std::atomic<bool> CallbackEnded{false};
  std::string FromCallback;
  THold Hold;
  auto Thread = NewThread();
  Thread->SetStallReport(kThreshold, [&](const TStallReport&) {
    // InCallback stays notified, so later reports return here and just the first one goes through
    // the steps below.
    if (InCallback.Notified()) return;
    try {
      // Clearing waits for the running callback, which here would be the caller itself; the call
      // has to raise instead of blocking forever.
      Thread->SetStallReport(kThreshold, {});
      FromCallback = "returned";
    } catch (const rtl::Exception& E) {
      FromCallback = E.Message();
    }
    // Comes after FromCallback is written, so the test thread may read the string as soon as its
    // wait ends.
    InCallback.Notify();
    ASSERT_TRUE(ReleaseCallback.WaitFor());
    // Stored last, so a true value means the callback got to its end, not merely that it was
    // released.
    CallbackEnded.store(true);
  });
  Hold.On(*Thread);
  ASSERT_TRUE(InCallback.WaitFor());
  EXPECT_EQ(FromCallback,
            "SetStallReport: called from this data thread's stall report callback, which it would wait for");
  bool EndedWhenCleared = false;
  // The clear may block until the callback ends, and the callback ends only when the test thread
  // releases it, so the two cannot share a thread.
  TJoiningThread Clearing([&] {
    Thread->SetStallReport(kThreshold, {});
    EndedWhenCleared = CallbackEnded.load();
  });
  ReleaseCallback.Notify();  // whether the clear waits already or not, it returns after the callback
  Clearing.join();
  EXPECT_TRUE(EndedWhenCleared);
  Hold.Release.Notify();
}

// Freeing the thread has to wait for the stall callback in progress, just as clearing does;
// otherwise the callback could go on using objects that are already gone.
TEST(ElegantThreadStallTest, FreeingStopsTheWatcherAfterARunningCallback) {
  TBaton InCallback, ReleaseCallback;
  std::atomic<bool> CallbackEnded{false};
  THold Hold;
  auto Thread = NewThread();
  // Unlike the callback in the test above, this one must not touch Thread, which another thread is
  // resetting meanwhile.
  Thread->SetStallReport(kThreshold, [&](const TStallReport&) {
    if (InCallback.Notified()) return;
    InCallback.Notify();
    ASSERT_TRUE(ReleaseCallback.WaitFor());
    CallbackEnded.store(true);
  });
  Hold.On(*Thread);
  ASSERT_TRUE(InCallback.WaitFor());
  bool EndedWhenFreed = false;
  TJoiningThread Freeing([&] {
    Thread.reset();
    EndedWhenFreed = CallbackEnded.load();
  });
  // Two things are still running when the free begins: the callback on the watcher and the hold on
  // the data thread. Both are released so that the reset can finish.
  ReleaseCallback.Notify();
  Hold.Release.Notify();
  Freeing.join();
  EXPECT_TRUE(EndedWhenFreed);
}

TEST(ElegantThreadStallTest, WhatTheCallbackRaisesIsReportedAndTheWatchGoesOn) {
  TReceiver Debug;
  TBaton Again;
  int Calls = 0;  // the watcher's own
  THold Hold;
  auto Thread = NewThread();
  Thread->SetOnDebugMsg(Debug.Callback());
  Thread->SetStallReport(kThreshold, [&](const TStallReport&) {
    // The first call raises a std::exception, the second an int. Getting to the third at all shows
    // that the watch survived both.
    if (++Calls == 1) throw std::runtime_error("log full");
    if (Calls == 2) throw 42;
    Again.Notify();
  });
  Hold.On(*Thread);
  ASSERT_TRUE(Again.WaitFor());
  // Stops further callbacks before the log is compared; until then each new report merely notifies
  // Again once more.
  Thread->SetStallReport(kThreshold, {});
  Hold.Release.Notify();
  EXPECT_EQ(Debug.Log.Entries(),
            (std::vector<std::string>{"DebugInfo:stall report\r\nErrMsg:log full",
                                      "DebugInfo:stall report\r\nErrMsg:the stall report callback raised an object not "
                                      "derived from std::exception"}));
}

// The threshold is checked when there is a callback to call: 0.5 ms is refused with one, while 0
// ms passes with an empty callback, which clears the watch.
TEST(ElegantThreadStallTest, AThresholdUnderAMillisecondIsRefusedAndAnEmptyCallbackClears) {
  auto Thread = NewThread();
  try {
    Thread->SetStallReport(500us, [](const TStallReport&) {});
    ADD_FAILURE() << "SetStallReport returned";
  } catch (const rtl::Exception& E) {
    EXPECT_EQ(E.Message(), "SetStallReport: the threshold must be at least 1 ms (it was 0.5 ms)");
  }
  EXPECT_NO_THROW(Thread->SetStallReport(0ms, {}));
  EXPECT_NO_THROW(Thread->Synchronize([] {}, "still works"));
}

}  // namespace
