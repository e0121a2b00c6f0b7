// The messages of the simulated device's own processes (bm/host_channel.h): between the
// applications' UIKit, SpringBoard, the owner of the process assertions (backboardd, or
// SpringBoard before iOS 6) and bmsim. Texts are words separated by spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bm::platform {

// Served by the owner of the process assertions.
inline constexpr const char *kAssertionService = "com.apple.assertiond";
// Served by SpringBoard: application check-ins, and bmsim's commands.
inline constexpr const char *kApplicationService = "com.apple.springboard.apps";
inline constexpr const char *kControlService = "com.apple.springboard.control";
// Served by the Settings application: bmsim's commands ("open [PANE]", "set KEY VALUE",
// "overscroll POINTS").
inline constexpr const char *kSettingsControlService = "com.apple.Preferences.control";
// Posted by the owner of the process assertions when it has started; applications check in
// with it again and take their background tasks anew.
inline constexpr const char *kAssertionOwnerStarted = "com.apple.assertiond.started";

enum HostMessageId : int32_t {
  // An application to the assertion owner, with the application's port: "PID BUNDLE NAME".
  kProcessCheckIn = 1,
  // An application to the assertion owner: "PID TASK" (a background task begins, or ends).
  kTaskBegin = 2,
  kTaskEnd = 3,
  // An application to the assertion owner, with a port for the answer: "PID NUMBER IDENTIFIER", a
  // process assertion it takes under an identifier of its own (the rest of the text; spaces
  // allowed), numbered among its tasks and ended as they are (kTaskEnd). Answered on that port
  // with kAssertionAnswer.
  kAssertionBegin = 7,
  // SpringBoard to the assertion owner: the device's lock state, and a nudge to decide idle
  // sleep now.
  kDeviceLocked = 4,
  kDeviceUnlocked = 5,
  kAllowIdleSleep = 6,
  // An application to SpringBoard, with the application's port: "PID BUNDLE".
  kApplicationCheckIn = 10,
  // To an application: it enters the background, becomes active, or a task runs out ("TASK").
  kEnterBackground = 20,
  kBecomeActive = 21,
  kTaskExpired = 22,
  // The assertion owner to an application: "NUMBER yes" when it holds the assertion, "NUMBER no"
  // when it refused it.
  kAssertionAnswer = 23,
  // SpringBoard to an application, for bmsim: "IDENTIFIER", take a process assertion under it.
  kTakeAssertion = 24,
  // bmsim to SpringBoard: a command line ("launch ID", "home", "lock", "unlock", "kill ID",
  // "assertion ID IDENTIFIER").
  kControlCommand = 30,
};

// The longest identifier, in bytes, that an application's own assertion may have.
inline constexpr size_t kAssertionIdentifierLimit = 256;

// Whether text may be an identifier of an application's own assertion: 1 to
// kAssertionIdentifierLimit bytes of UTF-8 (shortest forms, no surrogates) without a control
// character (C0, DEL or C1). Otherwise why not, in words; empty when it may.
std::string_view whyNotAssertionIdentifier(std::string_view text);

} // namespace bm::platform
