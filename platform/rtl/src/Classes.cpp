#include "rtl/Classes.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "rtl/CheckPoints.h"

namespace rtl {

namespace {

// The main thread is the one that runs static initialisation.
const std::thread::id gMainThreadId = std::this_thread::get_id();

thread_local TThread* tCurrentThread = nullptr;

#if defined(THREADTOOLKIT_TESTING)
// The test builds' lead of GetTickCount (rtl/testing/TestHooks.h).
std::atomic<std::uint32_t> gTickBias{0};
#endif

void DefaultExceptionHandler(std::exception_ptr AError) noexcept {
  try {
    std::rethrow_exception(std::move(AError));
  } catch (const std::exception& E) {
    std::fprintf(stderr, "Exception in a main-thread request: %s\n", E.what());
  } catch (...) {
    std::fprintf(stderr, "Exception in a main-thread request: an object not derived from std::exception\n");
  }
}

// What a sender in Synchronize waits on. Lives on the sender's stack.
struct TSyncWaiter {
  TEvent Done;
  std::exception_ptr Error;  // written before Done is set
  bool Discarded = false;    // likewise
};

struct TMainRequest {
  TClosure Proc;
  TMethod<> Method;
  TSyncWaiter* Waiter = nullptr;  // null for Queue
};

// The one main-thread queue of the process.
class TMainThreadQueue {
 public:
  static TMainThreadQueue& Get() {
    // Never destroyed: threads may still send while the program ends, and
    // what is left then is simply never run.
    static TMainThreadQueue* const Instance = new TMainThreadQueue;
    return *Instance;
  }

  void Push(TMainRequest ARequest) {
    {
      TLockGuard Lock(FLock);
      FRequests.push_back(std::move(ARequest));
    }
    FChanged.notify_all();
    TLockGuard HookLock(FHookLock);
    if (FHook.Assigned()) FHook();
  }

  // Pops the oldest request; false when there is none.
  bool Pop(TMainRequest& ARequest) noexcept {
    TLockGuard Lock(FLock);
    if (FRequests.empty()) return false;
    ARequest = std::move(FRequests.front());
    FRequests.pop_front();
    return true;
  }

  std::size_t Size() noexcept {
    TLockGuard Lock(FLock);
    return FRequests.size();
  }

  // Blocks until a request waits, AEvent is set or ADeadline has passed
  // (time_point::max(): no deadline). Whoever sets AEvent must call Poke
  // afterwards.
  void WaitForWorkOr(const TEvent& AEvent, std::chrono::steady_clock::time_point ADeadline) {
    TLockGuard Lock(FLock);
    while (FRequests.empty() && AEvent.WaitFor(0) != TWaitResult::wrSignaled) {
      if (ADeadline == std::chrono::steady_clock::time_point::max())
        FChanged.wait(FLock);
      else if (FChanged.wait_until(FLock, ADeadline) == std::cv_status::timeout)
        return;
    }
  }

  void Poke() {
    { TLockGuard Lock(FLock); }  // a waiter is either before its test or inside wait
    FChanged.notify_all();
  }

  void SetHook(TMethod<> AHook) {
    TLockGuard HookLock(FHookLock);
    FHook = AHook;
  }

  void SetHandler(TThread::TExceptionHandler AHandler) { FHandler.store(AHandler); }
  void Report(std::exception_ptr AError) {
    auto Handler = FHandler.load();
    (Handler ? Handler : &DefaultExceptionHandler)(std::move(AError));
  }

 private:
  TLock FLock;
  // Waits on FLock itself (a TLock), hence the _any variant.
  std::condition_variable_any FChanged;
  std::deque<TMainRequest> FRequests RTL_GUARDED_BY(FLock);
  TLock FHookLock;
  TMethod<> FHook RTL_GUARDED_BY(FHookLock);
  std::atomic<TThread::TExceptionHandler> FHandler{nullptr};
};

void RunRequest(TMainRequest& ARequest) {
  if (ARequest.Method.Assigned())
    ARequest.Method();
  else if (ARequest.Proc.Assigned())
    ARequest.Proc.Invoke();
}

void SendToMainThread(TMainRequest ARequest, bool AWait) {
  if (IsMainThread()) {
    RunRequest(ARequest);
    return;
  }
  if (!AWait) {
    TMainThreadQueue::Get().Push(std::move(ARequest));
    return;
  }
  TSyncWaiter Waiter;
  ARequest.Waiter = &Waiter;
  TMainThreadQueue::Get().Push(std::move(ARequest));
  Waiter.Done.WaitFor(INFINITE);
  if (Waiter.Discarded) throw Exception("Synchronize: the main-thread request was discarded without running");
  if (Waiter.Error) std::rethrow_exception(Waiter.Error);
}

// Waits for AEvent until ADeadline (time_point::max(): no deadline);
// returns whether it is set.
bool WaitForEventUntil(const TEvent& AEvent, std::chrono::steady_clock::time_point ADeadline) noexcept {
  using TClock = std::chrono::steady_clock;
  if (ADeadline == TClock::time_point::max()) return AEvent.WaitFor(INFINITE) == TWaitResult::wrSignaled;
  for (;;) {
    const TClock::time_point Now = TClock::now();
    if (Now >= ADeadline) return AEvent.WaitFor(0) == TWaitResult::wrSignaled;
    // Whole milliseconds, rounded up, so that a wait never ends early; one
    // below INFINITE at most, and the loop waits again for the rest.
    const std::int64_t Left = std::chrono::ceil<std::chrono::milliseconds>(ADeadline - Now).count();
    const TTimeout Ms = Left >= std::int64_t{INFINITE} ? INFINITE - 1 : static_cast<TTimeout>(Left);
    if (AEvent.WaitFor(Ms) == TWaitResult::wrSignaled) return true;
  }
}

#if defined(__linux__)
// The system's limit on a thread name, in bytes, without the closing NUL.
constexpr std::size_t kSystemNameBytes = 15;

// What the system takes of AName: the part before any NUL, cut to at most
// kSystemNameBytes at a UTF-8 character boundary, into ABuffer with its NUL.
void SystemName(std::string_view AName, std::array<char, kSystemNameBytes + 1>& ABuffer) noexcept {
  AName = AName.substr(0, AName.find('\0'));
  std::size_t Length = 0;
  while (Length < AName.size()) {
    const auto Lead = static_cast<unsigned char>(AName[Length]);
    // The length of the character that Lead begins; a byte that begins none
    // (a continuation byte out of place, or an invalid lead) counts as one.
    std::size_t Bytes = 1;
    if (Lead >= 0xC0 && Lead <= 0xDF)
      Bytes = 2;
    else if (Lead >= 0xE0 && Lead <= 0xEF)
      Bytes = 3;
    else if (Lead >= 0xF0 && Lead <= 0xF7)
      Bytes = 4;
    if (Length + Bytes > AName.size()) Bytes = AName.size() - Length;  // a character cut short counts as it is
    if (Length + Bytes > kSystemNameBytes) break;
    Length += Bytes;
  }
  std::char_traits<char>::copy(ABuffer.data(), AName.data(), Length);
  ABuffer[Length] = '\0';
}
#endif

void ReleaseDiscarded(TMainRequest& ARequest) {
  TSyncWaiter* const Waiter = std::exchange(ARequest.Waiter, nullptr);
  ARequest = {};  // the closure goes before its sender is released
  if (Waiter) {
    Waiter->Discarded = true;
    Waiter->Done.SetEvent();
  }
}

}  // namespace

bool IsMainThread() noexcept {
  return std::this_thread::get_id() == gMainThreadId;
}

// --- TThreadDeleter ------------------------------------------------------

void TThreadDeleter::operator()(TThread* AThread) const noexcept {
  if (!AThread) return;
  if (TThread::CurrentThread() == AThread)
    FatalMisuse("a thread object is being freed by its own thread; its owner must free it from another thread");
  try {
    AThread->BeforeDestruction();
  } catch (const std::exception& E) {
    FatalMisuse(std::string("freeing a thread object failed: ") + E.what());
  } catch (...) {
    FatalMisuse("freeing a thread object failed: an object not derived from std::exception was raised");
  }
  delete AThread;
}

// --- TThread -------------------------------------------------------------

TThread::TThread() = default;

TThread::~TThread() {
  // BeforeDestruction has joined the body; the OS thread has ended or is
  // about to, having touched nothing of this object after FDone was set.
  TLockGuard Lock(FJoinLock);
  if (FHandle.joinable()) FHandle.join();
}

void TThread::BeforeDestruction() {
  Terminate();
  WaitFor();
}

void TThread::Start() {
  // The join lock makes a Start whole: a second one waits for the first and
  // sees what it did. The thread is published as started only once it
  // exists, so whatever makes its creation fail leaves nothing to undo, and
  // a WaitFor that sees the start has a body to wait for. The body does not
  // look at FStarted; one that calls Start waits here and is refused.
  TLockGuard Lock(FJoinLock);
  if (FStarted.load(std::memory_order_relaxed)) throw Exception("Thread Start: the thread has been started already");
  try {
    RTL_THREAD_START_POINT();
    FHandle = std::thread([this] { ThreadProc(); });
  } catch (const std::system_error& E) {
    throw Exception(std::string("Thread creation error: ") + E.what());
  }
  FStarted.store(true, std::memory_order_release);
}

void TThread::ThreadProc() noexcept {
  NameLifeBegins();
  tCurrentThread = this;
  try {
    if (!Terminated())
      Execute();
    else
      ExecuteSkipped();
  } catch (...) {
    FFatal = std::current_exception();
  }
  tCurrentThread = nullptr;
  NameLifeEnds();
  FDone.SetEvent();
  // From here on the object may be freed at any moment: touch none of it.
  TMainThreadQueue::Get().Poke();
}

void TThread::WaitFor() {
  WaitUntil(std::chrono::steady_clock::time_point::max());
}

bool TThread::WaitUntil(std::chrono::steady_clock::time_point ADeadline) {
  if (CurrentThread() == this) throw Exception("WaitFor: a thread cannot wait for itself to end");
  if (!FStarted.load(std::memory_order_acquire)) return true;  // not started, or its Start is still under way
  if (IsMainThread()) {
    auto& MainQueue = TMainThreadQueue::Get();
    while (!Finished()) {
      if (std::chrono::steady_clock::now() >= ADeadline) return false;
      CheckSynchronize();
      MainQueue.WaitForWorkOr(FDone, ADeadline);
    }
  } else if (!WaitForEventUntil(FDone, ADeadline)) {
    return false;  // the body runs on: nothing is joined
  }
  // The body has ended; the OS thread touches nothing of the object after
  // that, so the join waits at most for its exit.
  TLockGuard Lock(FJoinLock);
  if (FHandle.joinable()) FHandle.join();
  return true;
}

void TThread::SetName(std::string_view AName) {
  std::string Name(AName);  // may raise; nothing has changed then
  TLockGuard Lock(FNameLock);
  FName.swap(Name);
  ApplyName();
  // Name, now the old one, is freed after the lock (locals go in reverse
  // order of their construction).
}

std::string TThread::Name() const {
  TLockGuard Lock(FNameLock);
  return FName;
}

void TThread::NameLifeBegins() noexcept {
  TLockGuard Lock(FNameLock);
#if defined(__linux__)
  FNative = pthread_self();
  if (pthread_getname_np(FNative, FInheritedName.data(), FInheritedName.size()) != 0) FInheritedName[0] = '\0';
#endif
  FNameLive = true;
  if (!FName.empty()) ApplyName();
}

void TThread::NameLifeEnds() noexcept {
  TLockGuard Lock(FNameLock);
  FNameLive = false;
}

void TThread::ApplyName() noexcept {
  if (!FNameLive) return;
#if defined(__linux__)
  std::array<char, kSystemNameBytes + 1> System{};
  if (FName.empty())
    System = FInheritedName;
  else
    SystemName(FName, System);
  // The name fits and the thread lives (FNameLive), so it cannot fail on
  // our account; what the system may still refuse changes nothing here.
  (void)pthread_setname_np(FNative, System.data());
#endif
}

std::exception_ptr TThread::FatalException() const noexcept {
  return Finished() ? FFatal : nullptr;
}

void TThread::SetFreeOnTerminate(bool AValue) {
  if (AValue) throw Exception("FreeOnTerminate: thread objects are freed by their owner; it cannot be set");
}

TThread* TThread::CurrentThread() noexcept {
  return tCurrentThread;
}

void TThread::Sleep(std::uint32_t AMilliseconds) noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

std::uint32_t TThread::GetTickCount() noexcept {
  const auto Now = std::chrono::steady_clock::now().time_since_epoch();
  const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now).count();
  const auto Tick = static_cast<std::uint32_t>(static_cast<std::uint64_t>(Ms));
#if defined(THREADTOOLKIT_TESTING)
  return Tick + gTickBias.load(std::memory_order_relaxed);
#else
  return Tick;
#endif
}

#if defined(THREADTOOLKIT_TESTING)
void SetTickCountBiasForTesting(std::uint32_t ABias) noexcept {
  gTickBias.store(ABias, std::memory_order_relaxed);
}
#endif

// --- The main-thread queue -------------------------------------------------

void TThread::Queue(std::nullptr_t, TThreadProcedure AProc) {
  SendToMainThread(TMainRequest{std::move(AProc), {}, nullptr}, false);
}
void TThread::Queue(std::nullptr_t, TThreadMethod AMethod) {
  SendToMainThread(TMainRequest{{}, AMethod, nullptr}, false);
}
void TThread::Synchronize(std::nullptr_t, TThreadProcedure AProc) {
  SendToMainThread(TMainRequest{std::move(AProc), {}, nullptr}, true);
}
void TThread::Synchronize(std::nullptr_t, TThreadMethod AMethod) {
  SendToMainThread(TMainRequest{{}, AMethod, nullptr}, true);
}

bool TThread::CheckSynchronize() {
  if (!IsMainThread()) throw Exception("CheckSynchronize: must be called on the main thread");
  auto& MainQueue = TMainThreadQueue::Get();
  // Runs what waits now plus what that adds, bounded so that a request that
  // queues itself again cannot keep this call for ever.
  std::size_t Budget = MainQueue.Size();
  bool Ran = false;
  TMainRequest Request;
  while (Budget-- > 0 && MainQueue.Pop(Request)) {
    Ran = true;
    if (Request.Waiter) {
      TSyncWaiter* const Waiter = std::exchange(Request.Waiter, nullptr);
      try {
        RunRequest(Request);
      } catch (...) {
        Waiter->Error = std::current_exception();
      }
      // Release the closure before the sender goes on: once Synchronize
      // returns, the main thread holds nothing of what it captured.
      Request = {};
      Waiter->Done.SetEvent();
    } else {
      try {
        RunRequest(Request);
      } catch (...) {
        MainQueue.Report(std::current_exception());
      }
    }
    Request = {};  // release the closure here, on the main thread
  }
  return Ran;
}

void TThread::DiscardMainThreadRequests() noexcept {
  // What waits now, one request at a time, each released outside the
  // queue's lock: a pop needs no memory, so this cannot fail.
  auto& MainQueue = TMainThreadQueue::Get();
  std::size_t Budget = MainQueue.Size();
  TMainRequest Request;
  while (Budget-- > 0 && MainQueue.Pop(Request)) ReleaseDiscarded(Request);
}

void TThread::SetWakeMainThread(TMethod<> AHook) noexcept {
  TMainThreadQueue::Get().SetHook(AHook);
}

void TThread::SetMainThreadExceptionHandler(TExceptionHandler AHandler) noexcept {
  TMainThreadQueue::Get().SetHandler(AHandler);
}

}  // namespace rtl
