/*
 * Puts replacements and new methods into host classes through the Objective-C runtime, telling
 * inherited methods from the class's own.
 */
#include "hook.h"

HookedClass lookUpHookedClass(const char *name) {
  HookedClass hooked;
  hooked.cls = objc_getClass(name);
  if (hooked.cls)
    hooked.superclass = class_getSuperclass(hooked.cls);
  return hooked;
}

void installMethodHook(Class cls, SEL sel, IMP replacement, IMP superclassFallback,
                       IMP *previousImplementation) {
  if (!cls)
    return;
  Method method = class_getInstanceMethod(cls, sel);
  if (!method)
    return;
  *previousImplementation = superclassFallback;
  // Adding fails when the class itself has the method, so success means it was only inherited and
  // the fallback already in the slot is right. The slot is filled first so that the replacement
  // never finds it empty.
  if (class_addMethod(cls, sel, replacement, method_getTypeEncoding(method)))
    return;
  *previousImplementation = method_getImplementation(method);
  *previousImplementation = method_setImplementation(method, replacement);
}

void addMethod(Class cls, const char *name, IMP implementation, const char *types) {
  if (cls)
    class_addMethod(cls, sel_registerName(name), implementation, types);
}
