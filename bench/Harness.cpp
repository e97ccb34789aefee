/*
 * Supplies the run sizes, a reusable group of sender threads, readings of one thread's CPU time
 * and switches, and a burst measured in a process of its own. The sender threads sleep on a round
 * number that Run raises, and Run sleeps on a busy count that they lower. For a burst, the parent
 * starts its own executable with one argument, which ParseBurstChild takes apart in the child; the
 * child's line from PrintBurstFigures returns through a pipe. UseTinyScale changes the one object
 * that Scale returns, so it must run before a case copies its sizes.
 */
#include "Harness.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace bench {

namespace {
TScale& MutableScale() {
  static TScale Value;
  return Value;
}
}  // namespace

const TScale& Scale() {
  return MutableScale();
}

void UseTinyScale() {
  TScale& S = MutableScale();
  S.RoundTripsPerSender = 20;
  S.QueuedPerSender = 1000;
  S.Backlogs = {100, 1000, 10000};
  S.BacklogIterations = 1;
  S.BacklogRequests = 0;
  S.WakeUps = 5;
  S.MemoryRequests = 100;
  S.IdleSpan = std::chrono::milliseconds(20);
  S.IsolatedRequests = 5;
  S.BurstRequests = 10000;
  S.BurstSettle = std::chrono::milliseconds(5);
}

TSenderPool::TSenderPool(int ASenders) {
  // Starts at 1 because the caller is sender 0: a pool of 4 creates three threads, a pool of 1
  // none.
  for (int I = 1; I < ASenders; ++I) FThreads.emplace_back([this, I] { Serve(I); });
}

TSenderPool::~TSenderPool() {
  FStop = true;
  FRound.fetch_add(1, std::memory_order_release);
  FRound.notify_all();
  for (std::thread& Thread : FThreads) Thread.join();
}

void TSenderPool::Run(const std::function<void(int)>& ABody) {
  FBody = &ABody;
  // Relaxed is enough: the release increment of FRound below publishes both the count and FBody,
  // so both must be set before it.
  FBusy.store(static_cast<int>(FThreads.size()), std::memory_order_relaxed);
  FRound.fetch_add(1, std::memory_order_release);
  FRound.notify_all();
  ABody(0);
  // Waiting for zero also keeps ABody alive for as long as a sender may call it.
  for (int Busy; (Busy = FBusy.load(std::memory_order_acquire)) != 0;) FBusy.wait(Busy, std::memory_order_acquire);
}

void TSenderPool::Serve(int ASender) {
  // Matches FRound's initial value, so a thread that first gets here after Run has raised the
  // round to 1 does not sleep through it.
  std::uint32_t Seen = 0;
  for (;;) {
    FRound.wait(Seen, std::memory_order_acquire);
    Seen = FRound.load(std::memory_order_acquire);
    if (FStop) return;
    (*FBody)(ASender);
    // Only the sender that takes the count from 1 to 0 wakes Run. The release half makes what the
    // body wrote visible there.
    if (FBusy.fetch_sub(1, std::memory_order_acq_rel) == 1) FBusy.notify_one();
  }
}

pid_t CurrentTid() noexcept {
  return gettid();
}

TThreadUsage ReadThreadUsage(pid_t ATid) {
  const std::string Dir = "/proc/self/task/" + std::to_string(ATid) + "/";
  TThreadUsage Usage;
  // schedstat: nanoseconds on a CPU, nanoseconds waiting for one, slices.
  std::ifstream SchedStat(Dir + "schedstat");
  if (!(SchedStat >> Usage.CpuNs)) throw std::runtime_error("cannot read " + Dir + "schedstat");
  std::ifstream Status(Dir + "status");
  std::string Line;
  while (std::getline(Status, Line)) {
    std::istringstream Fields(Line);
    std::string Key;
    std::uint64_t Value = 0;
    // A value that is not a number reads as 0; the fresh stream per line keeps that failure from
    // spreading.
    Fields >> Key >> Value;
    if (Key == "voluntary_ctxt_switches:" || Key == "nonvoluntary_ctxt_switches:") Usage.Switches += Value;
  }
  return Usage;
}

namespace {
constexpr const char* kBurstChildFlag = "--burst-child=";
}  // namespace

TBurstFigures RunBurstInChild(const std::string& AName, int ARequests, std::chrono::milliseconds ASettle) {
  char Exe[PATH_MAX];
  // readlink adds no terminating zero, so one byte is held back for it.
  const ssize_t Length = readlink("/proc/self/exe", Exe, sizeof Exe - 1);
  if (Length <= 0) throw std::runtime_error("cannot find this program's file");
  Exe[Length] = 0;
  std::string Arg = kBurstChildFlag + AName + "," + std::to_string(ARequests) + "," + std::to_string(ASettle.count());
  char* Argv[] = {Exe, Arg.data(), nullptr};

  int Pipe[2];
  if (pipe(Pipe) != 0) throw std::runtime_error("cannot make a pipe");
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  posix_spawn_file_actions_addclose(&Actions, Pipe[1]);
  pid_t Child = 0;
  const int Spawned = posix_spawn(&Child, Exe, &Actions, nullptr, Argv, environ);
  posix_spawn_file_actions_destroy(&Actions);
  // While the parent held this write end open, the read loop below would never see the end of the
  // output.
  close(Pipe[1]);
  std::string Out;
  if (Spawned == 0) {
    char Buffer[256];
    for (ssize_t Read; (Read = read(Pipe[0], Buffer, sizeof Buffer)) != 0;) {
      if (Read > 0)
        Out.append(Buffer, static_cast<std::size_t>(Read));
      else if (errno != EINTR)
        break;
    }
  }
  close(Pipe[0]);
  // posix_spawn returns its error number, so that is used here and not errno.
  if (Spawned != 0) throw std::runtime_error("cannot start " + std::string(Exe) + ": " + std::strerror(Spawned));
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  TBurstFigures Figures;
  long long Held, Peak, Rss, RssPeak;
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0 ||
      std::sscanf(Out.c_str(), "%lld %lld %lld %lld %lf", &Held, &Peak, &Rss, &RssPeak, &Figures.TookNs) != 5)
    throw std::runtime_error("the burst child for " + AName + " failed");
  Figures.HeldBytes = Held;
  Figures.PeakBytes = Peak;
  Figures.RssBytes = Rss;
  Figures.RssPeakBytes = RssPeak;
  return Figures;
}

bool ParseBurstChild(const char* AArg, TBurstChild& AChild) {
  const std::size_t FlagLength = std::strlen(kBurstChildFlag);
  if (std::strncmp(AArg, kBurstChildFlag, FlagLength) != 0) return false;
  const std::string Value = AArg + FlagLength;
  // For "X,10000,5" the commas are at 1 and 7, giving 10000 requests and 5 ms. A single comma
  // makes both positions equal and is refused.
  const std::size_t First = Value.find(','), Second = Value.rfind(',');
  if (First == std::string::npos || First == Second) throw std::runtime_error("bad argument: " + std::string(AArg));
  AChild.Name = Value.substr(0, First);
  AChild.Requests = std::stoi(Value.substr(First + 1, Second - First - 1));
  AChild.Settle = std::chrono::milliseconds(std::stoi(Value.substr(Second + 1)));
  return true;
}

void PrintBurstFigures(const TBurstFigures& AFigures) {
  // The order of the fields must match the sscanf in RunBurstInChild.
  std::printf("%lld %lld %lld %lld %.0f\n", static_cast<long long>(AFigures.HeldBytes),
              static_cast<long long>(AFigures.PeakBytes), static_cast<long long>(AFigures.RssBytes),
              static_cast<long long>(AFigures.RssPeakBytes), AFigures.TookNs);
  std::fflush(stdout);
}

// Thread 1000, for example, gives clock id -8002: inverted -1001, times eight -8008, plus 6.
std::uint64_t ThreadCpuNs(pid_t ATid) {
  // The kernel's clock id for one thread's CPU time, as glibc's
  // pthread_getcpuclockid makes it: the id inverted, shifted past three
  // bits, then "per thread" (4) and "scheduler's runtime" (2).
  const auto Clock = static_cast<clockid_t>((~static_cast<unsigned>(ATid) << 3) | 6u);
  timespec Now{};
  if (clock_gettime(Clock, &Now) != 0) return ReadThreadUsage(ATid).CpuNs;
  return static_cast<std::uint64_t>(Now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(Now.tv_nsec);
}

}  // namespace bench
