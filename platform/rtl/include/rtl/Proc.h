// Callable shapes of the run-time library: a plain procedure, a method of an
// object and a reference-counted closure.
//
// The three are distinct types on purpose, so that an overload set taking one
// of each resolves every argument without ambiguity:
//   - a function name or `void (*)()`           -> TProcedure
//   - rtl::MethodOf<&C::M>(obj)                   -> TMethod<...>
//   - any other callable (lambda, functor)        -> TClosure
// A lambda without captures goes to TClosure too: it could reach TProcedure
// only through two user-defined conversions, which C++ never chains.
//
// All three are values: copying one is cheap and thread-safe in the sense of
// the standard library (distinct objects may be used by distinct threads; one
// object written by two threads needs a lock).
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "rtl/Pool.h"

namespace rtl {

// A plain procedure without arguments. Assigned when its code is not null.
class TProcedure {
 public:
  using TCode = void (*)();

  TProcedure() = default;
  TProcedure(TCode ACode)
      : FCode(ACode) {}  // NOLINT(google-explicit-constructor): a function converts as in the original

  [[nodiscard]] bool Assigned() const { return FCode != nullptr; }
  [[nodiscard]] TCode Code() const { return FCode; }
  // Calls the procedure. Requires: Assigned().
  void operator()() const { FCode(); }
  friend bool operator==(const TProcedure&, const TProcedure&) = default;

 private:
  TCode FCode = nullptr;
};

// A method of an object: code address plus the instance it is called on.
// Holds a plain, non-owning pointer to the instance; it is assigned when its
// code is not null. Made with rtl::MethodOf<&Class::Method>(instance).
template <typename... Args>
class TMethod {
 public:
  using TCode = void (*)(void* AData, Args... AArgs);

  TMethod() = default;
  TMethod(TCode ACode, void* AData) : FCode(ACode), FData(AData) {}

  [[nodiscard]] bool Assigned() const { return FCode != nullptr; }
  [[nodiscard]] TCode Code() const { return FCode; }
  [[nodiscard]] void* Data() const { return FData; }
  // Calls the method on its instance. Requires: Assigned().
  void operator()(Args... AArgs) const { FCode(FData, std::forward<Args>(AArgs)...); }
  friend bool operator==(const TMethod&, const TMethod&) = default;

 private:
  TCode FCode = nullptr;
  void* FData = nullptr;
};

namespace detail {
template <typename M>
struct MemberTraits;
template <typename C, typename... Args>
struct MemberTraits<void (C::*)(Args...)> {
  using Class = C;
  using Method = TMethod<Args...>;
};
template <typename C, typename... Args>
struct MemberTraits<void (C::*)(Args...) const> {
  using Class = const C;
  using Method = TMethod<Args...>;
};
template <typename C, typename... Args>
struct MemberTraits<void (C::*)(Args...) noexcept> : MemberTraits<void (C::*)(Args...)> {};
template <typename C, typename... Args>
struct MemberTraits<void (C::*)(Args...) const noexcept> : MemberTraits<void (C::*)(Args...) const> {};

template <auto M, typename... Args>
void CallMember(void* AData, Args... AArgs) {
  using Class = typename MemberTraits<decltype(M)>::Class;
  (static_cast<Class*>(AData)->*M)(std::forward<Args>(AArgs)...);
}

template <auto M, typename Method>
struct Binder;
template <auto M, typename... Args>
struct Binder<M, TMethod<Args...>> {
  static TMethod<Args...> Bind(void* AData) { return TMethod<Args...>(&CallMember<M, Args...>, AData); }
};
}  // namespace detail

// rtl::MethodOf<&TFrmBase::OnThreadDispMsg>(form): the method M bound to the
// instance. The instance must outlive every call made through the result.
template <auto M, typename C>
requires std::is_member_function_pointer_v<decltype(M)> &&
    std::derived_from<C, std::remove_const_t<typename detail::MemberTraits<decltype(M)>::Class>>
typename detail::MemberTraits<decltype(M)>::Method MethodOf(C* AInstance) {
  using Class = typename detail::MemberTraits<decltype(M)>::Class;
  using Method = typename detail::MemberTraits<decltype(M)>::Method;
  // The cast to the declaring class happens here, where the static type is
  // known, so the stored pointer is the right subobject even with multiple
  // inheritance.
  Class* Self = AInstance;
  return detail::Binder<M, Method>::Bind(const_cast<void*>(static_cast<const void*>(Self)));
}

// A reference-counted closure without arguments; its one operation is Invoke.
// It holds its own copies of what it captured. Copies share one closure
// object (the count is atomic); the last copy to go frees it. Making one from
// a callable costs one block from the pool (rtl/Pool.h), which a closure
// freed before, on any thread, usually supplies.
class TClosure {
 public:
  TClosure() = default;

  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TClosure> &&
           !std::is_pointer_v<std::decay_t<F>> &&               // plain procedures are TProcedure
           !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&  // an empty procedure is TProcedure
           std::invocable<std::decay_t<F>&>)
      TClosure(F&& AFunc)  // NOLINT(google-explicit-constructor): a lambda converts as in the original
      : FImpl(std::allocate_shared<Impl<std::decay_t<F>>>(TPoolAllocator<Impl<std::decay_t<F>>>(),
                                                          std::forward<F>(AFunc))) {}

  [[nodiscard]] bool Assigned() const { return FImpl != nullptr; }
  // Runs the closure. Requires: Assigned().
  void Invoke() const { FImpl->Invoke(); }
  void operator()() const { Invoke(); }
  // How many TClosure values share this closure object (0 when empty). For
  // tests and diagnostics; the answer may be stale by the time it is read.
  [[nodiscard]] long UseCount() const { return FImpl.use_count(); }
  friend bool operator==(const TClosure& A, const TClosure& B) { return A.FImpl == B.FImpl; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Invoke() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    template <typename G>
    explicit Impl(G&& AFunc) : Func(std::forward<G>(AFunc)) {}
    void Invoke() override { Func(); }
    F Func;
  };
  std::shared_ptr<Base> FImpl;
};

}  // namespace rtl
