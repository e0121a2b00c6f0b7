// LoadBaseline.dylib: injected instead of the library into the hosts of load_library's baseline
// boots, it makes at load what the library's load asks of the device, without the library:
//
// - in every host, a Darwin notification observed (a name of its own), as the settings observer;
// - in backboardd and SpringBoard, one service started as the library starts its own: a
//   CFMachPort on the main run loop, RocketBootstrap's unlock and the bootstrap registration,
//   under a name of its own;
//
// and reports their time as "load.requests" with micros=. In MobileSafari it then does what the
// pasteboard watch does on the platform's behalf: on a global-queue worker it compiles the watch's
// expression, reads the change count and goes on reading it once a second, so that the host's
// memory holds the expression engine and the worker as with the library. Once the expression is
// compiled it reports "load.probe" with expression=compiled.
#include "bm/device_folder.h"
#include "bm/owners.h"
#include "bm/timeline.h"
#include "objc/bridge.h"

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <servers/bootstrap.h>

#include <chrono>
#include <dlfcn.h>
#include <string>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// The watch's own pattern (tweak/pasteboard_watch.cpp).
constexpr const char *kURLPattern = "(https?://[-_.!~*'()a-zA-Z0-9;/?:@&=+$,%#]+)";

void changed(CFNotificationCenterRef, void *, CFStringRef, const void *, CFDictionaryRef) {}
void received(CFMachPortRef, void *, CFIndex, void *) {}

void startService(const char *name) {
  CFMachPortContext context = {0, nullptr, nullptr, nullptr, nullptr};
  const auto port = bm::platform::CFRef<CFMachPortRef>::adopt(
      CFMachPortCreate(kCFAllocatorDefault, received, &context, nullptr));
  const auto source = bm::platform::CFRef<CFRunLoopSourceRef>::adopt(
      CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port.get(), 0));
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopCommonModes);
  const std::string path = bm::platform::devicePath("/usr/lib/librocketbootstrap.dylib");
  if (void *rocketBootstrap = dlopen(path.c_str(), RTLD_LAZY))
    if (auto unlock = reinterpret_cast<kern_return_t (*)(const char *)>(
            dlsym(rocketBootstrap, "rocketbootstrap_unlock")))
      unlock(name);
  bootstrap_register(bm::platform::taskBootstrapPort().get(), name, CFMachPortGetPort(port.get()));
}

void watchLikeWorker() {
  dispatch_async(dispatch_get_global_queue(0, 0), ^{
    AutoreleasePool pool;
    id error = nil;
    id expression =
        send<id>("NSRegularExpression"_cls, "regularExpressionWithPattern:options:error:"_sel,
                 nsstring(kURLPattern), NSUInteger(0), &error);
    bm::platform::reportEvent("load.probe", {{"expression", expression ? "compiled" : "failed"}});
    id pasteboard = send<id>(objc_getClass("UIPasteboard"), "generalPasteboard"_sel);
    for (;;) {
      AutoreleasePool passPool;
      send<long>(pasteboard, "changeCount"_sel);
      send("NSThread"_cls, "sleepForTimeInterval:"_sel, 1.0);
    }
  });
}

bool isBundle(id identifier, const char *name) {
  return send<BOOL>(identifier, "isEqualToString:"_sel, nsstring(name));
}

__attribute__((constructor)) void startBaseline() {
  AutoreleasePool pool;
  id identifier = send<id>(send<id>("NSBundle"_cls, "mainBundle"_sel), "bundleIdentifier"_sel);
  const auto start = std::chrono::steady_clock::now();
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr, changed,
                                  CFSTR("com.example.loadbaseline.changed"), nullptr,
                                  CFNotificationSuspensionBehaviorCoalesce);
  if (isBundle(identifier, "com.apple.backboardd") || isBundle(identifier, "com.apple.springboard"))
    startService("LoadBaseline.service");
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  bm::platform::reportEvent("load.requests", {{"micros", std::to_string(micros)}});
  if (isBundle(identifier, "com.apple.mobilesafari"))
    watchLikeWorker();
}

} // namespace
