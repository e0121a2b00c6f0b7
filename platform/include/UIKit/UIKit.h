// The UIKit names the system uses beside its classes (UIApplication, UIPasteboard,
// UILocalNotification, found by name at run time).
#pragma once

#include <objc/runtime.h>

// The task number that names no background task.
inline constexpr unsigned long UIBackgroundTaskInvalid = 0;

extern "C" {
// The sound name of a local notification that plays the default sound.
extern id UILocalNotificationDefaultSoundName;
}
