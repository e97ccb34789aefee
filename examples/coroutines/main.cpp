// The inventory of examples/data-thread, written with coroutines.
//
// The stock is touched only on the data thread. A coroutine that awaits
// Data.Async(f) has f run there, in order with every other request, and
// goes on there, right after f, with what f returned (or raised);
// Data.Schedule() only moves it there. To go on elsewhere it awaits another
// thread's Schedule(): the reports are printed from a second data thread,
// so that the stock's thread never waits for the output. No thread blocks
// in the senders.
//
// The coroutine type, TJob, is the example's own: the toolkit's awaitables
// fit any.
#include <coroutine>
#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rtl/SyncObjs.h"
#include "toolkit/uElegantThread.h"

namespace {

constexpr int kSenders = 4, kPerSender = 250;

// A coroutine that starts at once and runs to its end on whichever threads
// its awaits take it to. Wait blocks until then and raises what escaped it;
// the frame goes with the TJob.
class TJob {
 public:
  struct promise_type {
    rtl::TEvent Ended;
    std::exception_ptr Escaped;
    TJob get_return_object() { return TJob(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct TEnd {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> AHandle) noexcept { AHandle.promise().Ended.SetEvent(); }
        void await_resume() noexcept {}
      };
      return TEnd{};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { Escaped = std::current_exception(); }
  };
  TJob(TJob&& AOther) noexcept : FHandle(std::exchange(AOther.FHandle, {})) {}
  ~TJob() {
    if (!FHandle) return;
    FHandle.promise().Ended.WaitFor(rtl::INFINITE);
    FHandle.destroy();
  }
  void Wait() {
    FHandle.promise().Ended.WaitFor(rtl::INFINITE);
    if (FHandle.promise().Escaped) std::rethrow_exception(FHandle.promise().Escaped);
  }

 private:
  explicit TJob(std::coroutine_handle<promise_type> AHandle) : FHandle(AHandle) {}
  std::coroutine_handle<promise_type> FHandle;
};

using TStock = std::map<std::string, int>;

TJob Sender(toolkit::TElegantThread& Data, toolkit::TElegantThread& Out, TStock& Stock, int S) {
  // Without waiting: each addition runs later, on the data thread.
  for (int I = 0; I < kPerSender; ++I) Data.Queue([&Stock] { ++Stock["bolts"]; }, "add a bolt");
  // Runs after this sender's additions (arrival order), and the coroutine
  // goes on on the data thread with the count.
  const int Seen = co_await Data.Async([&Stock] { return Stock["bolts"]; }, "count the bolts");
  co_await Out.Schedule();  // on to the output thread
  std::printf("sender %d saw at least its own %d: %s\n", S, kPerSender, Seen >= kPerSender ? "yes" : "no");
}

TJob Report(toolkit::TElegantThread& Data, toolkit::TElegantThread& Out, TStock& Stock, int& Final) {
  Final = co_await Data.Async([&Stock] { return Stock["bolts"]; }, "final count");
  // What the procedure raises is raised here, in the coroutine.
  std::string Failure;
  try {
    co_await Data.Async([] { throw std::runtime_error("no such shelf"); }, "restock shelf 9");
  } catch (const std::exception& E) {
    Failure = E.what();
  }
  co_await Out.Schedule();
  std::printf("bolts in stock: %d (expected %d)\n", Final, kSenders * kPerSender);
  std::printf("restocking shelf 9 failed: %s\n", Failure.c_str());
}

}  // namespace

int main() {
  // Declared before the threads, so that they are freed first.
  TStock Stock;  // touched only on the data thread
  int Final = 0;
  auto Data = rtl::MakeThread<toolkit::TElegantThread>();
  auto Out = rtl::MakeThread<toolkit::TElegantThread>();

  std::vector<TJob> Senders;
  for (int S = 0; S < kSenders; ++S) Senders.push_back(Sender(*Data, *Out, Stock, S));
  for (TJob& Job : Senders) Job.Wait();
  Report(*Data, *Out, Stock, Final).Wait();
  // Every coroutine has ended: freeing the threads discards nothing.
  return Final == kSenders * kPerSender ? 0 : 1;
}
