// The process-wide default reporter: a report that no debug callback takes
// is written as one line on standard error, or goes where the program put
// it instead.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestReceiver.h"
#include "TestReports.h"
#include "TestSync.h"
#include "rtl/SysUtils.h"
#include "toolkit/uElegantThread.h"
#include "toolkit/uSimpleThread.h"

namespace {

using testsupport::TBaton;
using testsupport::TCapturedStandardError;
using testsupport::TRecordedReports;
using toolkit::TElegantThread;
using toolkit::TSimpleThread;

// Each way an error used to vanish without a callback, on a data thread
// with none set. Each action returns once the report has been made.
TEST(DefaultReporterTest, ARaisedRequestOrJobWithoutCallbackWritesOneLineToStandardError) {
  struct TCase {
    const char* Name;
    void (*Act)();
    const char* Line;
  };
  const TCase Cases[] = {
      {"a raising Queue request",
       [] {
         auto Data = rtl::MakeThread<TElegantThread>();
         Data->Queue([] { throw std::runtime_error("boom"); }, "the queued one");
         Data->Synchronize([] {});  // runs after the report
       },
       "threadtoolkit: DebugInfo:the queued one; ErrMsg:boom\n"},
      {"a raising Synchronize request, with line breaks in its message",
       [] {
         auto Data = rtl::MakeThread<TElegantThread>();
         Data->Synchronize([] { throw std::runtime_error("first\r\nsecond\n"); }, "the waiting one");
       },
       "threadtoolkit: DebugInfo:the waiting one; ErrMsg:first; second\n"},
      {"a failed Call made inside a queued request",
       [] {
         auto Inner = rtl::MakeThread<TElegantThread>();
         auto Outer = rtl::MakeThread<TElegantThread>();
         TElegantThread* Target = Inner.get();
         Outer->Queue([Target] { Target->Call([] { throw std::runtime_error("inner"); }); }, "outer");
         Outer->Synchronize([] {});
       },
       "threadtoolkit: DebugInfo:outer; ErrMsg:inner\n"},
      {"a raising job of a plain thread",
       [] {
         auto Worker = rtl::MakeThread<TSimpleThread>();
         TBaton Started, Done;
         Worker->ExeProcInThread([&Started] {
           Started.Notify();
           throw std::runtime_error("job");
         });
         ASSERT_TRUE(Started.WaitFor());
         Worker->ExeProcInThread([&Done] { Done.Notify(); });  // runs after the report
         ASSERT_TRUE(Done.WaitFor());
       },
       "threadtoolkit: ClassName:TSimpleThread; TagID:0; Param:0; ErrMsg:job\n"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TCapturedStandardError Captured;
    Case.Act();
    EXPECT_EQ(Captured.Take(), Case.Line);
  }
}

// The program's own reporter takes the report instead, nullptr drops it,
// and a debug callback, when set, takes it before either.
TEST(DefaultReporterTest, IsReplacedOrSilencedByTheProgramAndYieldsToACallback) {
  const auto RaiseOnce = [](TElegantThread& AData) {
    AData.Queue([] { throw std::runtime_error("boom"); }, "once");
    AData.Synchronize([] {});
  };
  auto Data = rtl::MakeThread<TElegantThread>();
  TCapturedStandardError Captured;
  {
    const TRecordedReports Recorded;
    RaiseOnce(*Data);
    EXPECT_EQ(Recorded.Reports(), std::vector<std::string>{"DebugInfo:once\r\nErrMsg:boom"});
    testsupport::TReceiver Receiver;
    Data->SetOnDebugMsg(Receiver.Callback());
    RaiseOnce(*Data);
    Data->SetOnDebugMsg({});
    EXPECT_EQ(Receiver.Log.Entries(), std::vector<std::string>{"DebugInfo:once\r\nErrMsg:boom"});
    EXPECT_EQ(Recorded.Reports().size(), 1u) << "the callback took the second report";
  }
  const rtl::TReporter Before = rtl::DefaultReporter();
  EXPECT_EQ(Before, &rtl::StandardErrorReporter) << "the recorder put the standard one back";
  rtl::SetDefaultReporter(nullptr);
  RaiseOnce(*Data);
  rtl::SetDefaultReporter(Before);
  EXPECT_EQ(Captured.Take(), "");
}

}  // namespace
