// The implementations the cases run: the toolkit's threads, the peers a C++
// user would pick instead, each at its best use as one tuning for speed
// writes it, and three floors. Each is one thread that runs what it is sent,
// built by its default constructor and stopped and joined by its destructor,
// with
//   Post(f): hand f over and return at once (an asynchronous send);
//   Send(f): hand f over and return once it has run (a waiting send).
// kName names it in the results; kFifo says whether requests from several
// senders run in the order they were accepted.
#pragma once

#include <benchmark/benchmark.h>
#include <concurrentqueue/blockingconcurrentqueue.h>

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "Harness.h"
#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "toolkit/uElegantThread.h"
#include "toolkit/uSimpleThread.h"

namespace bench {

// How a peer without a waiting send of its own waits for a posted job.
enum class TWaitKind {
  wkPromise,  // a std::promise: one allocation per send, then a futex wait
  wkAtomic,   // an atomic word of the sender's thread: std::atomic::wait
  wkSpin,     // the same word, spun on until the job has run
};
// The peers' waiting sends spin, the fastest of the three. Measured in one
// run here (round trip, medians of 5 interleaved repetitions, time and CPU
// of both threads per round trip), Asio with 1 sender: promise 61 us (CPU
// 42 us), atomic wait 65 us (48 us), spin 16 us (21 us); with 4 senders 12,
// 12 and 3.6 us; the condvar worker alike (62, 64 and 25 us; 13, 12.5 and
// 5.3 us). Waking a sleeping sender costs more CPU than the spin it saves;
// the spin's price shows where the job takes long or the thread sleeps
// (the isolated request: the sender spins through the thread's wake-up).
inline constexpr TWaitKind kPeerWait = TWaitKind::wkSpin;

// A waiting send built on a peer's Post, as a user of a queue without a
// waiting send of its own writes it: post the job with a signal and wait for
// it. The atomic word belongs to the sending thread, not to the call, so
// that the job's notify may come after the sender has seen the word change
// and returned; the job posted holds one pointer, to what it needs on the
// sender's stack, so that std::function keeps it inside (no allocation), and
// reads all of it before it signals.
template <TWaitKind kWait = kPeerWait, typename TPeer, typename F>
void PostAndWait(TPeer& APeer, F&& AJob) {
  if constexpr (kWait == TWaitKind::wkPromise) {
    std::promise<void> Done;
    std::future<void> Ran = Done.get_future();
    APeer.Post([&] {
      AJob();
      Done.set_value();
    });
    Ran.wait();
  } else {
    static thread_local std::atomic<std::uint32_t> tDone{0};
    struct TCall {
      F& Job;
      std::atomic<std::uint32_t>& Done;
      std::uint32_t Ticket;
    };
    const TCall Call{AJob, tDone, tDone.load(std::memory_order_relaxed) + 1};
    APeer.Post([Sent = &Call] {
      std::atomic<std::uint32_t>& Done = Sent->Done;
      const std::uint32_t Ticket = Sent->Ticket;
      Sent->Job();
      Done.store(Ticket, std::memory_order_release);  // Sent may be gone from here on
      if constexpr (kWait == TWaitKind::wkAtomic) Done.notify_one();
    });
    for (std::uint32_t Seen; (Seen = Call.Done.load(std::memory_order_acquire)) != Call.Ticket;) {
      if constexpr (kWait == TWaitKind::wkAtomic)
        Call.Done.wait(Seen, std::memory_order_acquire);
      else
        Pause();
    }
  }
}

// The toolkit's worker thread: a hand-in wakes it to run the closure. Only
// meaningful when each hand-in waits for its run (hand-ins before a run
// collapse into one), as the wake-up case does.
class TSimpleThreadPeer {
 public:
  static constexpr const char* kName = "toolkit";

  template <typename F>
  void Post(F&& AJob) {
    FThread->ExeProcInThread(rtl::TClosure(std::forward<F>(AJob)));
  }
  pid_t ThreadId() { return ThreadIdOf(*FThread); }

  // Runs a job on AThread that reports its thread id, and waits for it.
  static pid_t ThreadIdOf(toolkit::TSimpleThread& AThread) {
    std::atomic<pid_t> Tid{0};
    AThread.ExeProcInThread(rtl::TClosure([&Tid] { Tid.store(CurrentTid(), std::memory_order_release); }));
    SpinUntil([&] { return Tid.load(std::memory_order_acquire) != 0; });
    return Tid.load();
  }

 private:
  rtl::TThreadPtr<toolkit::TSimpleThread> FThread = rtl::MakeThread<toolkit::TSimpleThread>(false);
};

// The toolkit's data thread: Queue and Synchronize as a user writes them,
// with the lambda itself (stored inside the request, no closure object) and
// no request text.
class TElegantThreadPeer {
 public:
  static constexpr const char* kName = "toolkit";
  static constexpr bool kFifo = true;

  template <typename F>
  void Post(F&& AJob) {
    FThread->Queue(std::forward<F>(AJob));
  }
  template <typename F>
  void Send(F&& AJob) {
    FThread->Synchronize(std::forward<F>(AJob));
  }
  toolkit::TElegantThread& Thread() { return *FThread; }

 private:
  rtl::TThreadPtr<toolkit::TElegantThread> FThread = rtl::MakeThread<toolkit::TElegantThread>(false);
};

// The same data thread, waiting through Call instead of Synchronize.
class TElegantCallPeer : public TElegantThreadPeer {
 public:
  static constexpr const char* kName = "toolkit-call";
  template <typename F>
  void Send(F&& AJob) {
    Thread().Call(std::forward<F>(AJob));
  }
};

// The same data thread, each Synchronize with a deadline that never comes
// (a withdrawable request).
class TElegantTimedPeer : public TElegantThreadPeer {
 public:
  static constexpr const char* kName = "toolkit-timed";
  template <typename F>
  void Send(F&& AJob) {
    Thread().Synchronize(std::forward<F>(AJob), std::chrono::seconds(60));
  }
};

// The same data thread with an observer that does nothing: what calling
// one before and after each request costs.
class TElegantObservedPeer : public TElegantThreadPeer {
 public:
  static constexpr const char* kName = "toolkit-observed";
  TElegantObservedPeer() {
    Thread().SetObserver([](toolkit::TRequestPhase, std::string_view) {});
    Send([] {});  // the observer is set from here on
  }
};

// The same data thread with a stall report set (a threshold of a second,
// which no case reaches): its watcher samples the thread every half
// second, and each waiting sender lists itself for the reports.
class TElegantStallWatchPeer : public TElegantThreadPeer {
 public:
  static constexpr const char* kName = "toolkit-stallwatch";
  TElegantStallWatchPeer() {
    Thread().SetStallReport(std::chrono::seconds(1), [](const toolkit::TStallReport&) {});
  }
};

// The same data thread, awaited by a coroutine: each sending thread keeps
// one coroutine (its frame made on the thread's first send) that, for each
// send, awaits Async of the job; the sender waits for that await's end on
// an event in the frame (reset for each send, so no name is made as for
// Call's waiter), as Call waits for its request. The job and the event sit
// in the frame beside the awaitable, so that a send moves the frame's lines
// and the request's, as Call moves its stack's and the request's.
class TElegantAwaitPeer : public TElegantThreadPeer {
 public:
  static constexpr const char* kName = "toolkit-await";
  template <typename F>
  void Send(F&& AJob) {
    TDriver& Driver = OwnDriver();
    TSlot& Slot = *Driver.Slot;
    Slot.Thread = &Thread();
    Slot.Invoke = [](void* AFunc) { (*static_cast<std::remove_reference_t<F>*>(AFunc))(); };
    Slot.Func = &AJob;
    Slot.Done.ResetEvent();
    Driver.Handle.resume();  // runs to the await, which sends the job
    Slot.Done.WaitFor(rtl::INFINITE);
  }

 private:
  // The job handed to the coroutine, in its frame.
  struct TSlot {
    toolkit::TElegantThread* Thread = nullptr;
    void (*Invoke)(void* AFunc) = nullptr;
    void* Func = nullptr;
    rtl::TEvent Done;
  };
  // The sending thread's coroutine; written once, when it starts.
  struct TDriver {
    TSlot* Slot = nullptr;
    std::coroutine_handle<> Handle;
    TDriver();
    ~TDriver() { Handle.destroy(); }
    TDriver(const TDriver&) = delete;
    TDriver& operator=(const TDriver&) = delete;
  };
  // The coroutine's type: started at once, destroyed by its driver.
  struct TLoop {
    struct promise_type {
      TLoop get_return_object() noexcept { return {}; }
      std::suspend_never initial_suspend() noexcept { return {}; }
      std::suspend_always final_suspend() noexcept { return {}; }
      void return_void() noexcept {}
      void unhandled_exception() noexcept { std::abort(); }
    };
  };
  // Where the coroutine waits for the next job: once suspended, it tells
  // the sender that the last one has ended (the sender may resume it from
  // then on).
  struct TNextJob {
    TSlot* Ended;
    static bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept { Ended->Done.SetEvent(); }  // the last touch
    static void await_resume() noexcept {}
  };
  // The first wait, in the driver's constructor: hands the driver the
  // coroutine's handle.
  struct TStarted {
    TDriver& Driver;
    static bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> AHandle) const noexcept { Driver.Handle = AHandle; }
    static void await_resume() noexcept {}
  };
  static TLoop Loop(TDriver& ADriver) {
    TSlot Slot;
    ADriver.Slot = &Slot;
    co_await TStarted{ADriver};
    for (;;) {
      co_await Slot.Thread->Async([&Slot] { Slot.Invoke(Slot.Func); });
      co_await TNextJob{&Slot};
    }
  }
  static TDriver& OwnDriver() {
    static thread_local TDriver Driver;
    return Driver;
  }
};

inline TElegantAwaitPeer::TDriver::TDriver() {
  (void)Loop(*this);  // runs to its first wait, which sets Slot and Handle
}

// Standalone Asio: an io_context run by one thread, told so by its
// concurrency hint of 1; a job goes in with asio::post of the lambda, a
// waiting send waits on the sender's atomic word (kPeerWait).
class TAsioPeer {
 public:
  static constexpr const char* kName = "asio";
  static constexpr bool kFifo = true;

  TAsioPeer() : FThread([this] { FContext.run(); }) {}
  ~TAsioPeer() {
    FGuard.reset();
    FThread.join();
  }
  TAsioPeer(const TAsioPeer&) = delete;
  TAsioPeer& operator=(const TAsioPeer&) = delete;

  template <typename F>
  void Post(F&& AJob) {
    asio::post(FContext, std::forward<F>(AJob));
  }
  template <typename F>
  void Send(F&& AJob) {
    PostAndWait(*this, std::forward<F>(AJob));
  }

 private:
  asio::io_context FContext{1};
  asio::executor_work_guard<asio::io_context::executor_type> FGuard{FContext.get_executor()};
  std::thread FThread;
};

// Qt 6: a QThread running its event loop, reached through an object that
// lives in it. Needs the program's QCoreApplication.
class TQtPeer {
 public:
  static constexpr const char* kName = "qt";
  static constexpr bool kFifo = true;

  TQtPeer() : FContext(new QObject) {
    FContext->moveToThread(&FThread);
    QObject::connect(&FThread, &QThread::finished, FContext, &QObject::deleteLater);
    FThread.start();
  }
  ~TQtPeer() {
    FThread.quit();
    FThread.wait();
  }
  TQtPeer(const TQtPeer&) = delete;
  TQtPeer& operator=(const TQtPeer&) = delete;

  template <typename F>
  void Post(F&& AJob) {
    QMetaObject::invokeMethod(FContext, std::forward<F>(AJob), Qt::QueuedConnection);
  }
  template <typename F>
  void Send(F&& AJob) {
    QMetaObject::invokeMethod(FContext, std::forward<F>(AJob), Qt::BlockingQueuedConnection);
  }

 private:
  QThread FThread;
  QObject* FContext;  // freed by its own thread as it ends
};

// How the condvar worker takes its jobs.
enum class TTake {
  tkOne,  // one job per lock: the usual hand-written worker
  tkAll,  // the whole deque per wake, swapped out under the lock and run outside it
};

// The hand-written worker: a mutex, a condition variable and a deque of
// std::function. A sender notifies after unlocking; glibc's notify with
// nobody waiting is a load of a line the busy worker does not write.
// std::function rather than a move-only job of its own (three pointers
// inside, moved by its bytes, destroyed by nothing): measured in one run
// (medians of 5 interleaved repetitions), the move-only job took 0.95 to 1.2
// of std::function's time in both workers and in moodycamel-bulk, with 1
// and 4 senders and on a backlog of 1,000,000 (moodycamel-bulk with 1
// sender: 3 times). std::function keeps a small trivially copyable callable
// inside as well, so neither allocates here.
template <TTake kTake>
class TCondVarWorker {
 public:
  static constexpr const char* kName = kTake == TTake::tkOne ? "condvar" : "condvar-batch";
  static constexpr bool kFifo = true;

  TCondVarWorker() : FThread([this] { Serve(); }) {}
  ~TCondVarWorker() {
    {
      std::lock_guard Lock(FLock);
      FStop = true;
    }
    FWake.notify_one();
    FThread.join();
  }
  TCondVarWorker(const TCondVarWorker&) = delete;
  TCondVarWorker& operator=(const TCondVarWorker&) = delete;

  template <typename F>
  void Post(F&& AJob) {
    {
      std::lock_guard Lock(FLock);
      FJobs.emplace_back(std::forward<F>(AJob));
    }
    FWake.notify_one();
  }
  template <typename F>
  void Send(F&& AJob) {
    PostAndWait(*this, std::forward<F>(AJob));
  }

 private:
  using TJob = std::function<void()>;

  void Serve() {
    // tkAll: the batch taken, run outside the lock; its deque, emptied,
    // goes back to the senders at the next swap.
    std::deque<TJob> Batch;
    for (;;) {
      TJob Job;
      {
        std::unique_lock Lock(FLock);
        FWake.wait(Lock, [this] { return FStop || !FJobs.empty(); });
        if (FJobs.empty()) return;
        if constexpr (kTake == TTake::tkAll) {
          FJobs.swap(Batch);
        } else {
          Job = std::move(FJobs.front());
          FJobs.pop_front();
        }
      }
      if constexpr (kTake == TTake::tkAll) {
        for (TJob& Taken : Batch) Taken();
        Batch.clear();
      } else {
        Job();
      }
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TJob> FJobs;  // guarded by FLock
  bool FStop = false;      // guarded by FLock
  std::thread FThread;
};
using TCondVarPeer = TCondVarWorker<TTake::tkOne>;
using TCondVarBatchPeer = TCondVarWorker<TTake::tkAll>;

// The queue's own blocks go through malloc, not operator new: count them
// and their bytes.
struct TMoodyCamelCountingTraits : moodycamel::ConcurrentQueueDefaultTraits {
  static void* malloc(std::size_t ABytes) {
    void* Block = std::malloc(ABytes);
    if (Block) NoteAllocation(Block, ABytes);
    return Block;
  }
  static void free(void* ABlock) {
    NoteFree(ABlock);
    std::free(ABlock);
  }
};

// moodycamel's blocking concurrent queue with one consumer, used plainly:
// enqueue without a token, wait_dequeue of one job. It keeps each sender's
// order, not one order across senders.
class TMoodyCamelPeer {
 public:
  static constexpr const char* kName = "moodycamel";
  static constexpr bool kFifo = false;

  TMoodyCamelPeer() : FThread([this] { Serve(); }) {}
  ~TMoodyCamelPeer() {
    FJobs.enqueue(std::function<void()>());  // the empty job stops the consumer
    FThread.join();
  }
  TMoodyCamelPeer(const TMoodyCamelPeer&) = delete;
  TMoodyCamelPeer& operator=(const TMoodyCamelPeer&) = delete;

  template <typename F>
  void Post(F&& AJob) {
    FJobs.enqueue(std::function<void()>(std::forward<F>(AJob)));
  }
  template <typename F>
  void Send(F&& AJob) {
    PostAndWait(*this, std::forward<F>(AJob));
  }

 private:
  void Serve() {
    for (;;) {
      std::function<void()> Job;
      FJobs.wait_dequeue(Job);
      if (!Job) return;
      Job();
    }
  }

  moodycamel::BlockingConcurrentQueue<std::function<void()>, TMoodyCamelCountingTraits> FJobs;
  std::thread FThread;
};

// moodycamel tuned: one producer token per sender thread, and the consumer
// takes up to kBulk jobs per wait_dequeue_bulk, with a consumer token. It
// keeps each sender's order, not one order across senders.
class TMoodyCamelBulkPeer {
 public:
  static constexpr const char* kName = "moodycamel-bulk";
  static constexpr bool kFifo = false;

  TMoodyCamelBulkPeer() : FThread([this] { Serve(); }) {}
  ~TMoodyCamelBulkPeer() {
    FJobs.enqueue(TJob());  // the empty job stops the consumer
    FThread.join();
  }
  TMoodyCamelBulkPeer(const TMoodyCamelBulkPeer&) = delete;
  TMoodyCamelBulkPeer& operator=(const TMoodyCamelBulkPeer&) = delete;

  template <typename F>
  void Post(F&& AJob) {
    FJobs.enqueue(Token(), TJob(std::forward<F>(AJob)));
  }
  template <typename F>
  void Send(F&& AJob) {
    PostAndWait(*this, std::forward<F>(AJob));
  }

 private:
  using TJob = std::function<void()>;
  using TQueue = moodycamel::BlockingConcurrentQueue<TJob, TMoodyCamelCountingTraits>;
  static constexpr std::size_t kBulk = 256;

  // The calling thread's producer token for this queue. The queue owns the
  // tokens (they must go before it); a thread finds its own through a cache
  // of its last queue, keyed by a serial number no other queue has, and
  // only on a miss searches the list under the lock.
  moodycamel::ProducerToken& Token() {
    struct TCache {
      std::uint64_t Serial = 0;
      moodycamel::ProducerToken* Token = nullptr;
    };
    static thread_local TCache tCache;
    if (tCache.Serial != FSerial) {
      std::lock_guard Lock(FTokensLock);
      const std::thread::id Self = std::this_thread::get_id();
      auto It = std::find_if(FTokens.begin(), FTokens.end(), [&](const auto& AEntry) { return AEntry.first == Self; });
      if (It == FTokens.end()) It = FTokens.emplace(FTokens.end(), Self, moodycamel::ProducerToken(FJobs));
      tCache = {FSerial, &It->second};
    }
    return *tCache.Token;
  }

  void Serve() {
    moodycamel::ConsumerToken Consumer(FJobs);
    // A job stays here after it ran until a later take overwrites it.
    std::array<TJob, kBulk> Batch;
    for (;;) {
      const std::size_t Count = FJobs.wait_dequeue_bulk(Consumer, Batch.begin(), Batch.size());
      for (std::size_t I = 0; I < Count; ++I) {
        if (!Batch[I]) return;
        Batch[I]();
      }
    }
  }

  static std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> gLast{0};
    return gLast.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  const std::uint64_t FSerial = NextSerial();
  TQueue FJobs;
  std::mutex FTokensLock;
  std::deque<std::pair<std::thread::id, moodycamel::ProducerToken>> FTokens;  // guarded by FTokensLock
  std::thread FThread;
};

// The floor of a blocking hand-over: a partner thread that sleeps on an
// atomic word (std::atomic::wait) and runs the one job put beside it. One
// sender only; a Post must have run before the next Post or Send.
class TPingPongFloor {
 public:
  static constexpr const char* kName = "pingpong";
  static constexpr bool kFifo = true;

  TPingPongFloor() : FThread([this] { Serve(); }) {}
  ~TPingPongFloor() {
    Send([this] { FStop = true; });
    FThread.join();
  }
  TPingPongFloor(const TPingPongFloor&) = delete;
  TPingPongFloor& operator=(const TPingPongFloor&) = delete;

  template <typename F>
  void Post(F&& AJob) {
    FJob = std::forward<F>(AJob);
    FRequest.fetch_add(1, std::memory_order_release);
    FRequest.notify_one();
  }
  template <typename F>
  void Send(F&& AJob) {
    const std::uint32_t Ticket = FRequest.load(std::memory_order_relaxed) + 1;
    Post(std::forward<F>(AJob));
    for (std::uint32_t Done; (Done = FDone.load(std::memory_order_acquire)) != Ticket;) {
      FDone.wait(Done, std::memory_order_acquire);
    }
  }

 private:
  void Serve() {
    for (std::uint32_t Seen = 0;;) {
      while (FRequest.load(std::memory_order_acquire) == Seen) FRequest.wait(Seen, std::memory_order_acquire);
      ++Seen;
      FJob();
      const bool Stop = FStop;
      FDone.store(Seen, std::memory_order_release);
      FDone.notify_one();
      if (Stop) return;
    }
  }

  std::function<void()> FJob;  // written before FRequest is raised
  bool FStop = false;          // written by a job
  std::atomic<std::uint32_t> FRequest{0};
  std::atomic<std::uint32_t> FDone{0};
  std::thread FThread;
};

// The floor of a round trip: a partner thread that spins on one atomic word
// and never sleeps, and a sender that spins on the same word until its job
// has run. The job (a pointer to the sender's callable) shares the word's
// cache line, so a round trip moves that one line there and back. It burns
// its partner's CPU all its life. Send only, one sender.
class TSpinPingPongFloor {
 public:
  static constexpr const char* kName = "pingpong-spin";
  static constexpr bool kFifo = true;

  TSpinPingPongFloor() : FThread([this] { Serve(); }) {}
  ~TSpinPingPongFloor() {
    Send([this] { FStop = true; });
    FThread.join();
  }
  TSpinPingPongFloor(const TSpinPingPongFloor&) = delete;
  TSpinPingPongFloor& operator=(const TSpinPingPongFloor&) = delete;

  template <typename F>
  void Send(F&& AJob) {
    using T = std::remove_reference_t<F>;
    FLine.Arg = const_cast<void*>(static_cast<const void*>(&AJob));
    FLine.Call = [](void* AArg) { (*static_cast<T*>(AArg))(); };
    const std::uint32_t Request = FLine.Turn.load(std::memory_order_relaxed) + 1;
    FLine.Turn.store(Request, std::memory_order_release);
    while (FLine.Turn.load(std::memory_order_acquire) == Request) Pause();
  }

 private:
  void Serve() {
    for (std::uint32_t Done = 0;;) {
      while (FLine.Turn.load(std::memory_order_acquire) == Done) Pause();
      FLine.Call(FLine.Arg);
      const bool Stop = FStop;
      Done += 2;
      FLine.Turn.store(Done, std::memory_order_release);
      if (Stop) return;
    }
  }

  // Turn: odd while a request waits, even once it has run. Arg and Call
  // are written before Turn is raised.
  struct alignas(64) TLine {
    std::atomic<std::uint32_t> Turn{0};
    void (*Call)(void*) = nullptr;
    void* Arg = nullptr;
  };
  TLine FLine;
  bool FStop = false;  // written by a job
  std::thread FThread;
};

// The floor of the work itself: the same procedures run inline, on the
// sender's thread.
struct TInlineFloor {
  static constexpr const char* kName = "inline";
  static constexpr bool kFifo = true;

  template <typename F>
  void Post(F&& AJob) {
    std::function<void()> Job(std::forward<F>(AJob));
    benchmark::DoNotOptimize(Job);  // the call is made, not folded away
    Job();
  }
  template <typename F>
  void Send(F&& AJob) {
    Post(std::forward<F>(AJob));
  }
};

// The thread id of a peer's thread, from a job it runs.
template <typename TPeer>
pid_t ThreadIdOf(TPeer& APeer) {
  if constexpr (requires { APeer.ThreadId(); }) {
    return APeer.ThreadId();
  } else {
    pid_t Tid = 0;
    APeer.Send([&Tid] { Tid = CurrentTid(); });
    return Tid;
  }
}

}  // namespace bench
