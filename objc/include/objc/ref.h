// Owning references and autorelease pools, under manual reference counting.
//
//   Ref<> owned = Ref<>::adopt(send<id>(send<id>(cls, "alloc"_sel), "init"_sel)); // +1 taken over
//   Ref<> kept = Ref<>::retain(someAutoreleasedObject);                           // retained here
//   id handedOut = owned.leak();                                                  // caller owns it
//
// Whether a new holder adopts a reference it was given or retains it is always stated where it is
// made; there is no implicit conversion from a raw pointer.
#pragma once

#include "objc/send.h"

#include <type_traits>
#include <utility>

namespace bm::objc {

// One counted reference, given back exactly once when the holder ends, also when an exception
// passes. Counting says how a reference is taken and given back: objects by retain and release
// (Ref), CoreFoundation objects by CFRetain and CFRelease (CFRef, in the platform's owners).
// Null is allowed and gives back nothing.
template <class T, class Counting> class Reference {
  static_assert(std::is_pointer_v<T>, "a Reference holds a pointer");

public:
  Reference() = default;
  Reference(std::nullptr_t) {}

  // Takes over a reference the caller already owns (+1 from alloc, new, copy or a Create call).
  [[nodiscard]] static Reference adopt(T object) { return Reference(object); }
  // Takes a reference of its own; the caller's own reference stays the caller's.
  [[nodiscard]] static Reference retain(T object) {
    if (object)
      Counting::retain(object);
    return Reference(object);
  }

  Reference(const Reference &other) : Reference(retain(other.object_).leak()) {}
  Reference(Reference &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Reference &operator=(Reference other) noexcept {
    swap(other);
    return *this;
  }
  ~Reference() {
    if (object_)
      Counting::release(object_);
  }

  T get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference out: the caller now owns it and this holder is empty.
  [[nodiscard]] T leak() { return std::exchange(object_, nullptr); }
  // Gives back the held reference, if any, and holds nothing.
  void reset() { Reference().swap(*this); }
  void swap(Reference &other) noexcept { std::swap(object_, other.object_); }

private:
  explicit Reference(T object) : object_(object) {}
  T object_ = nullptr;
};

// Objects under manual reference counting: retain and release messages.
struct ObjectCounting {
  static void retain(id object) { send(object, selector<"retain">()); }
  static void release(id object) { send(object, selector<"release">()); }
};

template <class T = id> using Ref = Reference<T, ObjectCounting>;

// An NSAutoreleasePool for the life of the guard: objects autoreleased meanwhile are released
// when the guard ends.
class AutoreleasePool {
public:
  AutoreleasePool()
      : pool_(send<id>(send<id>(objc_getClass("NSAutoreleasePool"), selector<"alloc">()),
                       selector<"init">())) {}
  AutoreleasePool(const AutoreleasePool &) = delete;
  AutoreleasePool &operator=(const AutoreleasePool &) = delete;
  ~AutoreleasePool() { send(pool_, selector<"drain">()); }

private:
  id pool_;
};

} // namespace bm::objc
