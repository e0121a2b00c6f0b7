// Class and selector look-up and typed message sends.
//
//   using namespace bm::objc::literals;
//   id s = send<id>("NSString"_cls, "stringWithUTF8String:"_sel, "text");
//   NSUInteger n = send<NSUInteger>(s, "length"_sel);
//
// Arguments travel with the C++ types they have at the call: pass exactly the types the method
// takes (NSUInteger, not int; BOOL or bool; double, not float where the method takes double).
#pragma once

#include <objc/runtime.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <type_traits>

namespace bm::objc {

using NSInteger = long;
using NSUInteger = unsigned long;

struct NSRange {
  NSUInteger location;
  NSUInteger length;
};
struct CGPoint {
  double x, y;
};
struct CGSize {
  double width, height;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};

// A name known at compile time, usable as a template argument.
template <std::size_t N> struct Name {
  char chars[N];
  consteval Name(const char (&text)[N]) { std::copy_n(text, N, chars); }
};

// The selector of a name known at compile time, registered once per process.
template <Name N> SEL selector() {
  static const SEL sel = sel_registerName(N.chars);
  return sel;
}

// The class of a name known at compile time. A class that exists is remembered; a missing one is
// looked up again at the next call, since a process may register it later.
template <Name N> Class lookUpClass() {
  static std::atomic<Class> cached{nullptr};
  Class found = cached.load(std::memory_order_acquire);
  if (!found) {
    found = objc_getClass(N.chars);
    cached.store(found, std::memory_order_release);
  }
  return found;
}

namespace literals {
template <Name N> SEL operator""_sel() { return selector<N>(); }
template <Name N> Class operator""_cls() { return lookUpClass<N>(); }
} // namespace literals

// Any object pointer (id, Class, a CoreFoundation reference) as the runtime's id.
template <class T> inline id toID(T object) {
  static_assert(std::is_pointer_v<T> || std::is_null_pointer_v<T>, "a receiver is a pointer");
  return reinterpret_cast<id>(const_cast<void *>(static_cast<const void *>(object)));
}

// What a message to nil answers: nothing, zero, nil, 0.0 or an all-zero struct.
template <class R> inline R nilResult() {
  if constexpr (!std::is_void_v<R>)
    return R{};
}

// nullptr goes out as a nil object; every other argument as it is.
template <class A> using Argument = std::conditional_t<std::is_null_pointer_v<A>, id, A>;

// Calls an implementation with the given result and argument types.
template <class R, class... A> inline R callIMP(IMP imp, id self, SEL sel, A... args) {
  return reinterpret_cast<R (*)(id, SEL, Argument<A>...)>(imp)(self, sel, args...);
}

// Sends a message. A nil receiver runs nothing and answers nilResult<R>().
template <class R = void, class Receiver, class... A>
inline R send(Receiver receiver, SEL sel, A... args) {
  id self = toID(receiver);
  if (!self)
    return nilResult<R>();
  return callIMP<R>(class_getMethodImplementation(object_getClass(self), sel), self, sel, args...);
}

// Sends a message to the superclass of definingClass (the class whose method is running); for a
// class method pass the metaclass, object_getClass(definingClass).
template <class R = void, class... A>
inline R sendSuper(id self, Class definingClass, SEL sel, A... args) {
  if (!self)
    return nilResult<R>();
  return callIMP<R>(class_getMethodImplementation(class_getSuperclass(definingClass), sel), self,
                    sel, args...);
}

// Whether an object answers a selector (respondsToSelector:, nil answers NO).
template <class Receiver> inline bool responds(Receiver receiver, SEL sel) {
  return send<BOOL>(receiver, selector<"respondsToSelector:">(), sel);
}

// Whether an object is an instance of a class or of one of its subclasses.
template <class Receiver> inline bool isKindOf(Receiver receiver, Class cls) {
  return cls && send<BOOL>(receiver, selector<"isKindOfClass:">(), cls);
}

} // namespace bm::objc
