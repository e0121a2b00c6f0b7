// The two message services: BackBoarddNotification serves "Brightmantle.backboardd" (the lock
// news from SpringBoard), Brightmantle serves "Brightmantle.datasource" (the browsers' banner
// requests). Each object registers its service on the current thread's run loop when it is made.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <objc/runtime.h>

extern "C" {

// Defines the two classes; once per process, before the first object is made.
void registerServiceClasses(void);

// Makes the process's one object of the class (alloc, init) and keeps it as the class's shared
// instance for the life of the process.
void createBackBoarddNotification(void);
void createBrightmantle(void);

// Registers the named service for owner on the current thread's run loop; a failure is logged.
void startService(const char *serviceName, id owner);

// Reads one received message, acts on its id, answers its reply port and gives back every
// out-of-line region it carries.
void handleServiceMessage(CFMachPortRef port, void *msg, CFIndex size, void *info);

// Whether this process serves the named service on the calling thread's run loop.
bool servesOnThisThread(const char *serviceName);
// Handles every message waiting at a service of this process, as its run loop would. False when
// none was waiting.
bool serveWaitingMessages(const char *serviceName);

} // extern "C"
