// The general exception class, GUIDs and run-time class names.
#pragma once

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include "rtl/Version.h"

namespace rtl {

// The general exception class. Every std::exception counts as one of its
// kind in this library (what() is the message); an object of any other type
// thrown is "some other raised object". A value: copies are independent, and
// one object may be read by several threads at once.
class Exception : public std::exception {
 public:
  explicit Exception(std::string AMessage) noexcept : FMessage(std::move(AMessage)) {}
  [[nodiscard]] const std::string& Message() const noexcept { return FMessage; }
  [[nodiscard]] const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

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

// Writes "fatal: " + AWhat to standard error and aborts. For misuse that
// cannot be reported by an exception (inside a destructor, say). Any
// thread; never returns.
[[noreturn]] void FatalMisuse(std::string_view AWhat) noexcept;

}  // namespace rtl
