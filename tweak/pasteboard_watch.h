// The pasteboard watch: while it runs, a loop on a global queue polls the general pasteboard once
// a second and hands every copied URL to a target on the main thread
// (openURLInNewTabForBackgroundTask:), holding a background task of the process meanwhile. The
// loop leaves at its next pass once its watch was stopped or superseded by a newer start.
#pragma once

#include "objc/send.h"

extern "C" {

// The task begun by the latest start; UIBackgroundTaskInvalid once that task was ended. Written
// by whichever thread starts a watch or takes its task (the main thread, a loop, an expiration
// handler), always with atomic operations; read atomically.
extern bm::objc::NSUInteger watchTaskIdentifier;

// Begins a watch: app is the process's UIApplication (background task, canOpenURL:), target
// receives the URLs. On the main thread; returns at once. A watch that still runs is replaced.
void startPasteboardWatch(id app, id target);
// Ends the watch. On the main thread; returns at once; the loop notices within a second.
void stopPasteboardWatch(id app);
// SpringBoard's stop: the same, but endBackgroundTask: is sent with whatever identifier is held,
// UIBackgroundTaskInvalid included.
void stopPasteboardWatchAlways(id app);

} // extern "C"
