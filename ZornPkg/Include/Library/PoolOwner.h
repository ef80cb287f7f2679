// Owners for pool memory and a scope guard, so that every exit of a routine releases what it
// holds without a ladder of frees.
//
// When to use which:
// - PoolPtr<T> holds one allocation from PoolAlloc and friends (a record, an array, CHAR16 text)
//   and frees it with PoolFree when it goes out of scope. Use it for every buffer a routine owns.
//   Hand the buffer on with release() when the caller (or a list, or a protocol) takes it over.
// - out() passes the owner to a routine that returns a new allocation through a pointer argument:
//   `Status = ReadFile(Name, Buffer.out(), &Size);`. Any buffer held before is freed first.
// - ScopeExit runs any other cleanup on every exit: closing a file handle, uninstalling a
//   protocol, restoring a task priority. dismiss() cancels it once the work has succeeded.
//
// Routines keep returning EFI_STATUS; these only decide who frees. Nothing here allocates, and an
// image that does not include this header gets nothing from it.
#pragma once

#include <Base.h>
#include <Library/MemoryAllocationLib.h>

namespace zorn {

namespace detail {
template <typename T>
struct RemoveReference {
  using Type = T;
};
template <typename T>
struct RemoveReference<T &> {
  using Type = T;
};
template <typename T>
struct RemoveReference<T &&> {
  using Type = T;
};
template <typename T>
struct RemoveExtent {
  using Type = T;
};
template <typename T>
struct RemoveExtent<T[]> {
  using Type = T;
};
template <typename T>
constexpr bool IsArray = false;
template <typename T>
constexpr bool IsArray<T[]> = true;
}  // namespace detail

// The freestanding std::move: turns a named owner into one that may be moved from.
template <typename T>
constexpr typename detail::RemoveReference<T>::Type &&Move(T &&Value) {
  return static_cast<typename detail::RemoveReference<T>::Type &&>(Value);
}

// Move-only owner of one pool allocation. PoolPtr<T> and PoolPtr<T[]> differ only in the
// accessors they offer (-> for a record, [] for an array).
template <typename T>
class PoolPtr {
 public:
  using ElementType = typename detail::RemoveExtent<T>::Type;

  constexpr PoolPtr() = default;
  constexpr PoolPtr(decltype(nullptr)) {}
  constexpr explicit PoolPtr(ElementType *Buffer) : Pointer(Buffer) {}
  // Takes over a buffer that a routine returned as VOID * (PoolAlloc and friends).
  template <typename U>
  requires(__is_same(U, VOID) && !__is_same(ElementType, VOID)) explicit PoolPtr(U *Buffer)
      : Pointer(static_cast<ElementType *>(Buffer)) {}
  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  PoolPtr(PoolPtr &&Other) : Pointer(Other.release()) {}
  PoolPtr &operator=(PoolPtr &&Other) {
    if (this != &Other) {
      reset(Other.release());
    }
    return *this;
  }
  ~PoolPtr() { reset(); }

  ElementType *get() const { return Pointer; }
  explicit operator bool() const { return Pointer != nullptr; }

  // Gives up ownership: the caller (or whoever it hands the pointer to) frees it.
  [[nodiscard]] ElementType *release() {
    ElementType *Old = Pointer;
    Pointer = nullptr;
    return Old;
  }

  // Frees what is held and takes over Buffer (or holds nothing).
  void reset(ElementType *Buffer = nullptr) {
    ElementType *Old = Pointer;
    Pointer = Buffer;
    if (Old != nullptr && Old != Buffer) {
      PoolFree(const_cast<VOID *>(static_cast<const VOID *>(Old)));
    }
  }

  // For an output argument of type ElementType **: frees what is held, so the routine may store
  // its new allocation there.
  ElementType **out() {
    reset();
    return &Pointer;
  }
  // For an output argument of type VOID **.
  VOID **outVoid() {
    reset();
    return reinterpret_cast<VOID **>(&Pointer);
  }

  template <typename U = T>
  requires(!detail::IsArray<U>) ElementType *operator->() const { return Pointer; }
  template <typename U = ElementType>
  requires(!detail::IsArray<T> && !__is_same(U, VOID)) U &operator*() const { return *Pointer; }
  template <typename U = ElementType>
  requires(detail::IsArray<T>) U &operator[](UINTN Index) const { return Pointer[Index]; }

 private:
  ElementType *Pointer = nullptr;
};

// Pool text: the most common owned buffer.
using PoolString = PoolPtr<CHAR16[]>;
using PoolAsciiString = PoolPtr<CHAR8[]>;

// Allocates Count elements of T from the pool (zeroed); an empty owner when the pool is exhausted
// or the size would overflow.
template <typename T>
PoolPtr<T[]> PoolAllocArray(UINTN Count) {
  if (Count > MAX_UINTN / sizeof(T)) {
    return PoolPtr<T[]>();
  }
  return PoolPtr<T[]>(static_cast<T *>(PoolAllocZeroed(Count * sizeof(T))));
}

// Allocates one zeroed T from the pool.
template <typename T>
PoolPtr<T> PoolAllocRecord() {
  return PoolPtr<T>(static_cast<T *>(PoolAllocZeroed(sizeof(T))));
}

// Runs a cleanup when the scope ends, unless dismissed.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F Cleanup) : Cleanup(Move(Cleanup)) {}
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;
  ~ScopeExit() {
    if (Armed) {
      Cleanup();
    }
  }
  void dismiss() { Armed = false; }

 private:
  F Cleanup;
  bool Armed = true;
};

}  // namespace zorn
