#include "rtl/SysUtils.h"

#include "rtl/CheckPoints.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define RTL_HAVE_CXXABI 1
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <thread>

namespace rtl {

namespace {

// splitmix64: a small, fast generator; each thread seeds its own once from
// the system's entropy, so GUIDs need no lock and no system call after that.
// Where the system has no entropy to give (std::random_device raises), the
// seed mixes the clock, the thread and the source's address instead: the
// names stay distinct, only no longer unpredictable, which no caller needs.
struct TGuidSource {
  std::uint64_t State;
  TGuidSource() noexcept {
    try {
      std::random_device Device;
      State = (std::uint64_t{Device()} << 32) ^ Device();
    } catch (...) {
      State = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
              (std::hash<std::thread::id>{}(std::this_thread::get_id()) << 17) ^ reinterpret_cast<std::uintptr_t>(this);
    }
  }
  std::uint64_t Next() noexcept {
    std::uint64_t Z = (State += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return Z ^ (Z >> 31);
  }
};

}  // namespace

TGuidText NewGuidText() noexcept {
  thread_local TGuidSource Source;
  std::uint8_t Bytes[16];
  const std::uint64_t Hi = Source.Next(), Lo = Source.Next();
  for (int I = 0; I < 8; ++I) {
    Bytes[I] = static_cast<std::uint8_t>(Hi >> (8 * I));
    Bytes[8 + I] = static_cast<std::uint8_t>(Lo >> (8 * I));
  }
  Bytes[6] = static_cast<std::uint8_t>((Bytes[6] & 0x0F) | 0x40);  // version 4
  Bytes[8] = static_cast<std::uint8_t>((Bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  TGuidText Text;
  std::size_t At = 0;
  Text[At++] = '{';
  for (int I = 0; I < 16; ++I) {
    if (I == 4 || I == 6 || I == 8 || I == 10) Text[At++] = '-';
    Text[At++] = kHex[Bytes[I] >> 4];
    Text[At++] = kHex[Bytes[I] & 0x0F];
  }
  Text[At++] = '}';
  return Text;
}

std::string ClassNameOf(const std::type_info& AType) {
#if defined(RTL_HAVE_CXXABI)
  int Status = 0;
  std::unique_ptr<char, void (*)(void*)> Demangled(abi::__cxa_demangle(AType.name(), nullptr, nullptr, &Status),
                                                   std::free);
  std::string Name = (Status == 0 && Demangled) ? Demangled.get() : AType.name();
#else
  // Without the C++ ABI's demangler the name is what the compiler gives
  // (readable with some, as "class demo::TWorkThread"): drop the keyword.
  std::string Name = AType.name();
  for (const std::string_view Keyword : {"class ", "struct "}) {
    if (Name.starts_with(Keyword)) Name.erase(0, Keyword.size());
  }
#endif
  // Drop the namespaces in front of the class itself, never inside template
  // arguments: "demo::TWorkThread" -> "TWorkThread".
  int Depth = 0;
  std::size_t Start = 0;
  for (std::size_t I = 0; I < Name.size(); ++I) {
    const char C = Name[I];
    if (C == '<') ++Depth;
    if (C == '>') --Depth;
    if (Depth == 0 && C == ':' && I + 1 < Name.size() && Name[I + 1] == ':') Start = I + 2;
  }
  return Name.substr(Start);
}

namespace {
constinit std::atomic<TReporter> gDefaultReporter{&StandardErrorReporter};
}  // namespace

void StandardErrorReporter(std::string_view AReport) {
  std::string Line = "threadtoolkit: ";
  Line.reserve(Line.size() + AReport.size() + 1);
  bool Broken = false;  // inside a run of line breaks
  for (const char C : AReport) {
    if (C == '\r' || C == '\n') {
      Broken = true;
      continue;
    }
    if (Broken) Line += "; ";
    Broken = false;
    Line += C;
  }
  Line += '\n';
  // One write of the whole line: standard error is unbuffered, so lines of
  // threads that report at once do not interleave within a line.
  std::fwrite(Line.data(), 1, Line.size(), stderr);
}

void SetDefaultReporter(TReporter AReporter) noexcept {
  gDefaultReporter.store(AReporter, std::memory_order_release);
}

TReporter DefaultReporter() noexcept {
  return gDefaultReporter.load(std::memory_order_acquire);
}

void ReportByDefault(std::string_view AReport) {
  if (const TReporter Reporter = DefaultReporter(); Reporter != nullptr) Reporter(AReport);
}

void detail::FailedRequirement(const char* AFile, int ALine, const char* AWhat) noexcept {
  std::fprintf(stderr, "fatal: %s:%d: Requires: %s\n", AFile, ALine, AWhat);
  std::fflush(stderr);
  std::abort();
}

void FatalMisuse(std::string_view AWhat) noexcept {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(AWhat.size()), AWhat.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace rtl
