// The general exception class, GUIDs and run-time class names.
#pragma once

#include "rtl/Version.h"

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace rtl {

// The general exception class. Every std::exception counts as one of its
// kind in this library (what() is the message); an object of any other type
// thrown is "some other raised object". A value whose copies share one
// unchangeable message, as std::runtime_error's do, so that copying it
// (throwing it, catching it by value, std::exception_ptr) cannot fail; one
// object, or copies of it, may be read by several threads at once.
class Exception : public std::exception {
 public:
  // Any thread. Throws: std::bad_alloc (the message is kept apart, once).
  explicit Exception(std::string AMessage) : FMessage(std::make_shared<const std::string>(std::move(AMessage))) {}
  // Copied, never moved (a moved-from one would have no message left): a
  // move copies, which costs one atomic increment.
  Exception(const Exception&) noexcept = default;
  Exception& operator=(const Exception&) noexcept = default;
  ~Exception() override = default;

  [[nodiscard]] const std::string& Message() const noexcept { return *FMessage; }
  [[nodiscard]] const char* what() const noexcept override { return FMessage->c_str(); }

 private:
  std::shared_ptr<const std::string> FMessage;  // never null
};
static_assert(std::is_nothrow_copy_constructible_v<Exception> && std::is_nothrow_copy_assignable_v<Exception>);

// A GUID in its 38-character braced text form, upper-case hexadecimal digits
// in groups of 8-4-4-4-12: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
using TGuidText = std::array<char, 38>;

// A fresh random (version 4) GUID. Costs no system call and no allocation
// after the calling thread's first use. Thread-safe.
TGuidText NewGuidText() noexcept;

// The unqualified name of a type, without namespaces: "TWorkThread".
// Namespaces inside template arguments are kept. Any thread.
// Throws: std::bad_alloc.
std::string ClassNameOf(const std::type_info& AType);

// The run-time class name of an object: its most derived class (for a
// polymorphic T; the static type otherwise). Any thread.
template <typename T>
std::string ClassName(const T& AObject) {
  return ClassNameOf(typeid(AObject));
}

// The process-wide default reporter: where a report goes that no callback
// takes. The toolkit's threads hand it what their debug callback would have
// received when none is set (the report of a job or a request that raised),
// so that no error is lost silently. It starts as StandardErrorReporter;
// the program may put its own in its place, or nullptr to drop such
// reports. A reporter runs on the thread that reports (a worker, a data
// thread) and may be called by several at once; what it raises reaches
// the report's caller as the callback's raise would.
// Memory order: a report made after SetDefaultReporter returned, on any
// thread, goes to the reporter it set (or a later one).
using TReporter = void (*)(std::string_view AReport);
// Writes AReport as one line on standard error: "threadtoolkit: " + the
// report, each line break in it (the report's "\r\n") made "; ". Any
// thread; a line is written whole. Throws: std::bad_alloc.
void StandardErrorReporter(std::string_view AReport);
// Sets the default reporter (nullptr: none). Any thread.
void SetDefaultReporter(TReporter AReporter) noexcept;
// The default reporter now set; nullptr when none. Any thread.
[[nodiscard]] TReporter DefaultReporter() noexcept;
// Hands AReport to the default reporter, if one is set. Any thread.
// Throws: what the reporter raises.
void ReportByDefault(std::string_view AReport);

// Writes "fatal: " + AWhat to standard error and aborts. For misuse that
// cannot be reported by an exception (inside a destructor, say). Any
// thread; never returns.
[[noreturn]] void FatalMisuse(std::string_view AWhat) noexcept;

}  // namespace rtl
