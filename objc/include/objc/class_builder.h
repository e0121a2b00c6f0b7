// Defines Objective-C classes from C++.
//
//   struct Counter { int ticks = 0; };
//   static bm::objc::State<Counter> counterState;
//
//   static void tick(id self, SEL) { counterState.of(self).ticks++; }
//
//   ClassBuilder builder("Ticker", objc_getClass("NSObject"));
//   builder.method("tick", "v@:", tick).state(counterState);
//   Class ticker = builder.registerClass();
//
// A class with C++ state gets a dealloc of its own that destroys the state and then runs the
// superclass's dealloc; such a class does not define dealloc itself. A method reaches its
// superclass's implementation with sendSuper (objc/send.h).
#pragma once

#include "objc/send.h"

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace bm::objc {

// Where the C++ state of a built class's objects lives. Trivial, so that it can be a plain static
// that is filled when the class is registered.
template <class T> class State {
public:
  constexpr State() = default;

  // The object's state, created (default-constructed) at first use. Create it in the object's
  // init when other threads may reach the object first.
  T &of(id self) const {
    void *&slot = *reinterpret_cast<void **>(reinterpret_cast<char *>(self) + offset_);
    if (!slot)
      slot = new T();
    return *static_cast<T *>(slot);
  }
  bool valid() const { return offset_ != 0; }

private:
  friend class ClassBuilder;
  std::ptrdiff_t offset_ = 0;
};

// An instance variable of a built class, for classes that define dealloc themselves (plain
// values and object pointers; the class's own dealloc releases what it holds).
template <class T> class IvarSlot {
  static_assert(std::is_trivially_copyable_v<T>, "an instance variable holds a plain value");

public:
  constexpr IvarSlot() = default;
  T &of(id self) const { return *reinterpret_cast<T *>(reinterpret_cast<char *>(self) + offset_); }

private:
  friend class ClassBuilder;
  std::ptrdiff_t offset_ = 0;
};

// An object instance variable ("@") that owns what it holds: storing adopts or retains, as stated,
// and releases the object held before; the class's dealloc calls clear.
class ObjectIvar {
public:
  constexpr ObjectIvar() = default;
  id of(id self) const { return slot_.of(self); }
  // Takes over a reference the caller owns.
  void adopt(id self, id object) const {
    id old = std::exchange(slot_.of(self), object);
    send(old, selector<"release">());
  }
  void retain(id self, id object) const { adopt(self, send<id>(object, selector<"retain">())); }
  void clear(id self) const { adopt(self, nullptr); }

private:
  friend class ClassBuilder;
  IvarSlot<id> slot_;
};

class ClassBuilder {
public:
  // A new class named name below superclass (which must exist).
  ClassBuilder(std::string name, Class superclass);

  // Adds an instance method with its type encoding ("v@:", "@@:@", ...).
  template <class F> ClassBuilder &method(const char *sel, const char *types, F *imp) {
    return addMethod(false, sel, types, reinterpret_cast<IMP>(imp));
  }
  // Adds a class method.
  template <class F> ClassBuilder &classMethod(const char *sel, const char *types, F *imp) {
    return addMethod(true, sel, types, reinterpret_cast<IMP>(imp));
  }
  // Gives every object of the class a T, destroyed once when the object is deallocated. At most
  // once per class; where is filled in when registerClass succeeds.
  template <class T> ClassBuilder &state(State<T> &where) {
    stateDestroy_ = [](void *p) { delete static_cast<T *>(p); };
    stateOffset_ = &where.offset_;
    return *this;
  }

  // Adds an instance variable with its type encoding ("q", "C", "@"); where is filled in when
  // registerClass succeeds.
  template <class T> ClassBuilder &ivar(const char *name, IvarSlot<T> &where, const char *types) {
    ivars_.push_back({name, sizeof(T), alignof(T), types, &where.offset_});
    return *this;
  }
  // An object instance variable that owns its object.
  ClassBuilder &ivar(const char *name, ObjectIvar &where) { return ivar(name, where.slot_, "@"); }

  // Registers the class and answers it; nil when the superclass is missing, the name is taken,
  // dealloc is defined beside C++ state, or the process has run out of state slots.
  Class registerClass();

private:
  struct PendingMethod {
    bool classSide;
    SEL sel;
    std::string types;
    IMP imp;
  };
  ClassBuilder &addMethod(bool classSide, const char *sel, const char *types, IMP imp);
  struct PendingIvar {
    std::string name;
    std::size_t size;
    std::size_t alignment;
    std::string types;
    std::ptrdiff_t *offset;
  };
  std::vector<PendingIvar> ivars_;

  std::string name_;
  Class superclass_;
  std::vector<PendingMethod> methods_;
  void (*stateDestroy_)(void *) = nullptr;
  std::ptrdiff_t *stateOffset_ = nullptr;
};

} // namespace bm::objc
