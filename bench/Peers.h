// The implementations the cases run: the toolkit's threads, the peers a C++
// user would pick instead, and two floors. Each is one thread that runs what
// it is sent, built by its default constructor and stopped and joined by its
// destructor, with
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
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Harness.h"
#include "rtl/Classes.h"
#include "rtl/Proc.h"
#include "toolkit/uElegantThread.h"
#include "toolkit/uSimpleThread.h"

namespace bench {

// A waiting send built on a peer's Post: post the job with a promise and
// wait for it, as a user of a queue without a waiting send of its own would.
template <typename TPeer, typename F>
void PostAndWait(TPeer& APeer, F&& AJob) {
  std::promise<void> Done;
  std::future<void> Ran = Done.get_future();
  APeer.Post([&] {
    AJob();
    Done.set_value();
  });
  Ran.wait();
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

// The toolkit's data thread: Queue and Synchronize, each with a fresh
// closure, as a user writes them.
class TElegantThreadPeer {
 public:
  static constexpr const char* kName = "toolkit";
  static constexpr bool kFifo = true;

  template <typename F>
  void Post(F&& AJob) {
    FThread->Queue(rtl::TClosure(std::forward<F>(AJob)), NoDebugInfo());
  }
  template <typename F>
  void Send(F&& AJob) {
    FThread->Synchronize(rtl::TClosure(std::forward<F>(AJob)), NoDebugInfo());
  }
  toolkit::TElegantThread& Thread() { return *FThread; }

 private:
  static const std::string& NoDebugInfo() {
    static const std::string Empty;
    return Empty;
  }
  rtl::TThreadPtr<toolkit::TElegantThread> FThread = rtl::MakeThread<toolkit::TElegantThread>(false);
};

// The same data thread, waiting through Call instead of Synchronize.
class TElegantCallPeer : public TElegantThreadPeer {
 public:
  static constexpr const char* kName = "toolkit-call";
  template <typename F>
  void Send(F&& AJob) {
    Thread().Call(rtl::TClosure(std::forward<F>(AJob)));
  }
};

// Standalone Asio: an io_context run by one thread.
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

// The usual hand-written worker: a mutex, a condition variable and a deque
// of std::function, one job taken per lock.
class TCondVarPeer {
 public:
  static constexpr const char* kName = "condvar";
  static constexpr bool kFifo = true;

  TCondVarPeer() : FThread([this] { Serve(); }) {}
  ~TCondVarPeer() {
    {
      std::lock_guard Lock(FLock);
      FStop = true;
    }
    FWake.notify_one();
    FThread.join();
  }
  TCondVarPeer(const TCondVarPeer&) = delete;
  TCondVarPeer& operator=(const TCondVarPeer&) = delete;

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
  void Serve() {
    for (;;) {
      std::function<void()> Job;
      {
        std::unique_lock Lock(FLock);
        FWake.wait(Lock, [this] { return FStop || !FJobs.empty(); });
        if (FJobs.empty()) return;
        Job = std::move(FJobs.front());
        FJobs.pop_front();
      }
      Job();
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FJobs;  // guarded by FLock
  bool FStop = false;                       // guarded by FLock
  std::thread FThread;
};

// moodycamel's blocking concurrent queue with one consumer: the fast-queue
// reference. It keeps each sender's order, not one order across senders.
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
  // The queue's own blocks go through malloc, not operator new: count them.
  struct TCountingTraits : moodycamel::ConcurrentQueueDefaultTraits {
    static void* malloc(std::size_t ABytes) {
      NoteAllocation(ABytes);
      return std::malloc(ABytes);
    }
    static void free(void* ABlock) { std::free(ABlock); }
  };

  void Serve() {
    for (;;) {
      std::function<void()> Job;
      FJobs.wait_dequeue(Job);
      if (!Job) return;
      Job();
    }
  }

  moodycamel::BlockingConcurrentQueue<std::function<void()>, TCountingTraits> FJobs;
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
