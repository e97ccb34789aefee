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
// object written by two threads needs a lock). Each runs on the thread that
// calls it, and what it throws reaches that caller. Calling an empty one
// (Assigned() false) is undefined: callers test Assigned() first, as the
// toolkit does, which reports an Exception instead.
#pragma once

#include "rtl/Version.h"

#include <concepts>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "rtl/CheckPoints.h"

namespace rtl {

// A plain procedure without arguments. Assigned when its code is not null.
class TProcedure {
 public:
  using TCode = void (*)();

  TProcedure() = default;
  // Implicit on purpose: a function name is a procedure, so that
  // ExeProcInThread(MyFunction) reads as it should.
  // NOLINTNEXTLINE(google-explicit-constructor)
  TProcedure(TCode ACode) noexcept : FCode(ACode) {}

  [[nodiscard]] bool Assigned() const noexcept { return FCode != nullptr; }
  // Calls the procedure. Requires: Assigned().
  void operator()() const {
    RTL_DCHECK(Assigned(), "TProcedure::operator(): Assigned()");
    FCode();
  }
  friend bool operator==(const TProcedure&, const TProcedure&) = default;

 private:
  TCode FCode = nullptr;
};

// A method of an object: code address plus the instance it is called on.
// Holds a plain, non-owning pointer to the instance; it is assigned when its
// code is not null. Made with rtl::MethodOf<&Class::Method>(instance).
// Requires: the instance outlives every call made through it; nothing here
// keeps it alive or notices when it is gone.
template <typename... Args>
class TMethod {
 public:
  using TCode = void (*)(void* AData, Args... AArgs);

  TMethod() = default;
  TMethod(TCode ACode, void* AData) noexcept : FCode(ACode), FData(AData) {}

  [[nodiscard]] bool Assigned() const noexcept { return FCode != nullptr; }
  // The instance it is bound to (not owned).
  [[nodiscard]] void* Data() const noexcept { return FData; }
  // Calls the method on its instance. Requires: Assigned().
  void operator()(Args... AArgs) const {
    RTL_DCHECK(Assigned(), "TMethod::operator(): Assigned()");
    FCode(FData, std::forward<Args>(AArgs)...);
  }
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

// The class is passed as a type argument too, not only inside M: g++ 12
// gives an instantiation whose only internal-linkage argument is a member
// pointer (a method of a class in an unnamed namespace) external linkage, so
// two such classes of one name in two files would share one instantiation,
// and calls would reach the wrong method. A type argument with internal
// linkage keeps the instantiation internal.
template <typename Class, auto M, typename... Args>
void CallMember(void* AData, Args... AArgs) {
  (static_cast<Class*>(AData)->*M)(std::forward<Args>(AArgs)...);
}

template <auto M, typename Method>
struct Binder;
template <auto M, typename... Args>
struct Binder<M, TMethod<Args...>> {
  static TMethod<Args...> Bind(void* AData) {
    return TMethod<Args...>(&CallMember<typename MemberTraits<decltype(M)>::Class, M, Args...>, AData);
  }
};
// The memory of closure objects: small blocks that the library recycles
// between threads (Proc.cpp). Throws: std::bad_alloc.
void* AllocateClosure(std::size_t ABytes);
void FreeClosure(void* ABlock, std::size_t ABytes) noexcept;

// A standard allocator on those blocks, for std::allocate_shared.
template <typename T>
struct TClosureAllocator {
  using value_type = T;
  TClosureAllocator() = default;
  template <typename U>
  TClosureAllocator(const TClosureAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor): rebinding

  T* allocate(std::size_t ACount) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "closure blocks are aligned for fundamental types only");
    if (ACount > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateClosure(ACount * sizeof(T)));
  }
  void deallocate(T* ABlock, std::size_t ACount) noexcept { FreeClosure(ABlock, ACount * sizeof(T)); }
  template <typename U>
  friend bool operator==(const TClosureAllocator&, const TClosureAllocator<U>&) noexcept {
    return true;
  }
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
// object (the count is atomic); the last copy to go frees it, on whichever
// thread drops it, so a captured value's destructor may run there. What it
// captured by reference (or as a plain pointer) is not kept alive. Making one
// from a callable costs one small block, which a closure freed before, on
// any thread, usually supplies. Invoke from several threads at once runs the
// one callable concurrently: it must then be safe for that.
class TClosure {
 public:
  TClosure() = default;

  // Implicit on purpose: a lambda is a closure, so that
  // ExeProcInThread([&] { ... }) reads as it should. The constraint keeps
  // TClosure itself out, so copies and moves use the ordinary constructors
  // (the forwarding-reference check does not read requires-clauses).
  // Throws: std::bad_alloc when the closure object cannot be allocated.
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TClosure> &&
           !std::is_pointer_v<std::decay_t<F>> &&               // plain procedures are TProcedure
           !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&  // an empty procedure is TProcedure
           std::invocable<std::decay_t<F>&>)
      // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
      TClosure(F&& AFunc)
      : FImpl(std::allocate_shared<Impl<std::decay_t<F>>>(detail::TClosureAllocator<Impl<std::decay_t<F>>>(),
                                                          std::forward<F>(AFunc))) {}

  [[nodiscard]] bool Assigned() const noexcept { return FImpl != nullptr; }
  // Runs the closure. Requires: Assigned().
  void Invoke() const {
    RTL_DCHECK(Assigned(), "TClosure::Invoke: Assigned()");
    FImpl->Invoke();
  }
  void operator()() const { Invoke(); }
  // How many TClosure values share this closure object (0 when empty). For
  // tests and diagnostics; the answer may be stale by the time it is read.
  [[nodiscard]] long UseCount() const noexcept { return FImpl.use_count(); }
  friend bool operator==(const TClosure& A, const TClosure& B) noexcept { return A.FImpl == B.FImpl; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Invoke() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    // Impl lives only behind FImpl and is never copied or moved.
    template <typename G>
    explicit Impl(G&& AFunc) : Func(std::forward<G>(AFunc)) {}  // NOLINT(bugprone-forwarding-reference-overload)
    void Invoke() override { Func(); }
    F Func;
  };
  std::shared_ptr<Base> FImpl;
};

}  // namespace rtl
