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

template <class T = id> class Ref {
  static_assert(std::is_pointer_v<T>, "Ref holds an object pointer");

public:
  Ref() = default;
  Ref(std::nullptr_t) {}

  // Takes over a reference the caller already owns (+1 from alloc, new, copy or a Create call).
  [[nodiscard]] static Ref adopt(T object) { return Ref(object); }
  // Retains the object; the caller's own reference stays the caller's.
  [[nodiscard]] static Ref retain(T object) {
    send(object, selector<"retain">());
    return Ref(object);
  }

  Ref(const Ref &other) : object_(other.object_) { send(object_, selector<"retain">()); }
  Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref &operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  // Releases the held reference, if any.
  ~Ref() { send(object_, selector<"release">()); }

  T get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference out: the caller now owns it and this holder is empty.
  [[nodiscard]] T leak() { return std::exchange(object_, nullptr); }
  // Releases the held reference and holds nothing.
  void reset() { Ref().swap(*this); }
  void swap(Ref &other) noexcept { std::swap(object_, other.object_); }

private:
  explicit Ref(T object) : object_(object) {}
  T object_ = nullptr;
};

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
