// What tests need of the process-wide default reporter: a recording one in
// its place for a scope, and standard error captured, for the line the
// standard one writes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "TestSync.h"
#include "rtl/SysUtils.h"

namespace testsupport {

// For its scope, the default reporter records what it is handed (Reports)
// instead of writing it; the one set before comes back at the end. A test
// that expects reports nobody else takes silences them so. One at a time,
// on the test's thread; reports may come from any thread.
class TRecordedReports {
 public:
  TRecordedReports() noexcept : FBefore(rtl::DefaultReporter()) {
    Current().store(this);
    rtl::SetDefaultReporter(&Record);
  }
  ~TRecordedReports() {
    rtl::SetDefaultReporter(FBefore);
    Current().store(nullptr);
  }
  TRecordedReports(const TRecordedReports&) = delete;
  TRecordedReports& operator=(const TRecordedReports&) = delete;

  [[nodiscard]] std::vector<std::string> Reports() const { return FLog.Entries(); }

 private:
  static std::atomic<TRecordedReports*>& Current() {
    static std::atomic<TRecordedReports*> Recorder{nullptr};
    return Recorder;
  }
  static void Record(std::string_view AReport) {
    if (TRecordedReports* const Recorder = Current().load(); Recorder != nullptr)
      Recorder->FLog.Add(std::string(AReport));
  }
  rtl::TReporter FBefore;
  TLog FLog;
};

// For its scope, what is written to standard error (file descriptor 2) goes
// to a temporary file instead; Take ends the capture and returns it. On the
// test's thread; the writers must have finished when Take is called.
class TCapturedStandardError {
 public:
  TCapturedStandardError() : FFile(std::tmpfile()) {
    std::fflush(stderr);
    FSaved = ::dup(2);
    if (FFile != nullptr) ::dup2(::fileno(FFile), 2);
  }
  ~TCapturedStandardError() {
    Restore();
    if (FFile != nullptr) std::fclose(FFile);
  }
  TCapturedStandardError(const TCapturedStandardError&) = delete;
  TCapturedStandardError& operator=(const TCapturedStandardError&) = delete;

  [[nodiscard]] std::string Take() {
    Restore();
    std::string Text;
    if (FFile == nullptr) return Text;
    std::rewind(FFile);
    char Buffer[512];
    for (std::size_t Got; (Got = std::fread(Buffer, 1, sizeof Buffer, FFile)) > 0;) Text.append(Buffer, Got);
    return Text;
  }

 private:
  void Restore() {
    if (FSaved < 0) return;
    std::fflush(stderr);
    ::dup2(FSaved, 2);
    ::close(FSaved);
    FSaved = -1;
  }
  std::FILE* FFile;
  int FSaved = -1;
};

}  // namespace testsupport
