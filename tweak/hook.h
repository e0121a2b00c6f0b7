// Method hooks on host classes.
//
// A replaced method reaches the host's behaviour through its own previousImplementation slot. The
// slot holds either the implementation that the replacement displaced or, when the class only
// inherited the method, the method's superclassFallback, which runs whatever the class's saved
// superclass implements at the moment of the call.
//
//   BOOL isTimeLimited(id self, SEL _cmd) {
//     ...
//     return Hook<isTimeLimited>::previous(self, _cmd);
//   }
//   Hook<isTimeLimited>::install(lookUpHookedClass("BKProcessAssertion"), "isTimeLimited");
//
// One instantiation of Hook per replacement gives each method its slot, its class's saved
// superclass and a fallback with the method's exact arguments and result.
#pragma once

#include "guard.h"

#include <objc/runtime.h>

#include <type_traits>
#include <utility>

// A host class to hook, looked up by name, and the superclass it had when its hooks were
// installed. cls is nil when the host does not have the class.
struct HookedClass {
  Class cls = nullptr;
  Class superclass = nullptr;
};

// Looks the class up and saves its superclass. Call before the class's first hook.
HookedClass lookUpHookedClass(const char *name);

// Replaces the class's instance method for sel with replacement and makes the previous behaviour
// reachable through *previousImplementation. Does nothing, leaving the slot empty, when the
// class is nil or neither it nor its superclasses implement sel.
void installMethodHook(Class cls, SEL sel, IMP replacement, IMP superclassFallback,
                       IMP *previousImplementation);

// Adds a method the class does not implement yet, with a fixed encoding ("v@:" or "v@:@"). A
// class that has the method keeps its own; a missing class gets nothing.
void addMethod(Class cls, const char *name, IMP implementation, const char *types);
// The same for one of the library's functions, which runs inside catchingExceptions.
template <auto Implementation> void addMethod(Class cls, const char *name, const char *types) {
  addMethod(cls, name, bm::tweak::Guarded<Implementation>::imp(), types);
}

// An added method whose encoding follows from its signature: "v@:" or "v@:@".
template <auto Implementation> struct Addition;

template <void (*Implementation)(id, SEL)> struct Addition<Implementation> {
  static constexpr size_t arity = 0;
  static void install(const HookedClass &hookedClass, const char *selectorName) {
    addMethod<Implementation>(hookedClass.cls, selectorName, "v@:");
  }
};

template <void (*Implementation)(id, SEL, id)> struct Addition<Implementation> {
  static constexpr size_t arity = 1;
  static void install(const HookedClass &hookedClass, const char *selectorName) {
    addMethod<Implementation>(hookedClass.cls, selectorName, "v@:@");
  }
};

template <auto Replacement> struct Hook;

template <class R, class... A, R (*Replacement)(id, SEL, A...)> struct Hook<Replacement> {
  using Implementation = R (*)(id, SEL, A...);
  // How many arguments the replacement takes after the receiver and selector.
  static constexpr size_t arity = sizeof...(A);

  // Empty until installed; filled before the replacement becomes reachable.
  static inline IMP previousImplementation = nullptr;
  // The hooked class's superclass, saved when the hook was installed.
  static inline Class superclass = nullptr;

  static R superclassFallback(id self, SEL sel, A... args) {
    IMP current = class_getMethodImplementation(superclass, sel);
    return reinterpret_cast<Implementation>(current)(self, sel, args...);
  }

  // The host's behaviour, with the receiver, selector and arguments the replacement passes. An
  // exception from it goes on to the host.
  static R previous(id self, SEL sel, A... args) {
    // The thread's slot is looked up once: in a loaded library each look-up is a call.
    Run *const run = running;
    if constexpr (std::is_void_v<R>) {
      bm::tweak::callingHost([&] { callPrevious(self, sel, args...); });
      if (run)
        run->ran = true;
    } else {
      R answer = bm::tweak::callingHost([&] { return callPrevious(self, sel, args...); });
      if (run) {
        run->ran = true;
        run->answer = answer;
      }
      return answer;
    }
  }

  // The replacement runs inside guarded, below.
  static void install(const HookedClass &hookedClass, const char *selectorName) {
    superclass = hookedClass.superclass;
    installMethodHook(hookedClass.cls, sel_registerName(selectorName),
                      reinterpret_cast<IMP>(guarded), reinterpret_cast<IMP>(superclassFallback),
                      &previousImplementation);
  }

private:
  static R callPrevious(id self, SEL sel, A... args) {
    return reinterpret_cast<Implementation>(previousImplementation)(self, sel, args...);
  }

  // One run of the replacement on this thread: whether the host's behaviour ran and what it
  // answered. Runs of the same method nest when the host's behaviour calls it again.
  struct Run {
    Run *outer;
    bool ran = false;
    std::conditional_t<std::is_void_v<R>, bool, R> answer{};
  };
  static inline thread_local Run *running = nullptr;

  // The replacement as the host calls it. When the library's own code raises, the host gets its
  // own behaviour, as without the library: what its previous implementation answered when it ran,
  // otherwise what it answers now. An exception of the host's own goes on to the host's caller.
  static R guarded(id self, SEL sel, A... args) {
    Run *&slot = running; // the thread's slot, looked up once
    Run run{slot};
    slot = &run;
    try {
      if constexpr (std::is_void_v<R>) {
        Replacement(self, sel, args...);
        slot = run.outer;
        return;
      } else {
        R answer = Replacement(self, sel, args...);
        slot = run.outer;
        return answer;
      }
    } catch (...) {
      slot = run.outer;
      if (std::exchange(bm::tweak::hostExceptionUnwinding, false))
        throw;
      bm::tweak::logCaughtException(sel_getName(sel));
    }
    if constexpr (std::is_void_v<R>) {
      if (!run.ran)
        callPrevious(self, sel, args...);
    } else {
      return run.ran ? run.answer : callPrevious(self, sel, args...);
    }
  }
};
