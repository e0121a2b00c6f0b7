// What the library's tests share: the library's own functions and variables as this process
// loaded them, the preferences file, and the main run loop.
#pragma once

#include "bm/system_names.h"
#include "device_support.h"
#include "objc/bridge.h"
#include "tweak/assertions.h"
#include "tweak/messages.h"
#include "tweak/services.h"
#include "tweak/settings.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bm::test {

// A function or variable of the loaded library; the test program stops when it is missing.
void *librarySymbol(const char *name);
template <class T> T &libraryVariable(const char *name) {
  return *static_cast<T *>(librarySymbol(name));
}
template <class F> F *libraryFunction(const char *name) {
  return reinterpret_cast<F *>(librarySymbol(name));
}

// The "Brightmantle: ... ended with an exception" lines logged since the test began or last took
// them: a test that expects one takes it, and the test program does not count it against it.
std::vector<std::string> takeCaughtExceptions();

inline SettingsRecord settings() { return libraryVariable<SettingsStore>("Settings").current(); }
inline void reloadSettings() { libraryFunction<decltype(loadSettings)>("loadSettings")(); }
inline bool appEnabled(const char *prefix, const char *identifier) {
  return libraryFunction<decltype(appSettingEnabled)>("appSettingEnabled")(
      objc::nsstring(prefix), objc::nsstring(identifier));
}
inline CFMutableSetRef kept() { return libraryVariable<CFMutableSetRef>("keptAssertions"); }
inline bool sleepAllowed() { return libraryVariable<bool>("idleSleepAllowed"); }
inline void allowIdleSleep() {
  libraryFunction<decltype(allowIdleSleepForKeptAssertions)>("allowIdleSleepForKeptAssertions")();
}
inline void preventIdleSleep() {
  libraryFunction<decltype(preventIdleSleepForKeptAssertions)>(
      "preventIdleSleepForKeptAssertions")();
}

inline kern_return_t sendMessage(ServiceEndpoint *endpoint, int32_t id, const void *bytes,
                                 uint32_t length) {
  return libraryFunction<decltype(sendServiceMessage)>("sendServiceMessage")(endpoint, id, bytes,
                                                                             length);
}
inline void replyEmpty(mach_port_t port) {
  libraryFunction<decltype(sendEmptyReply)>("sendEmptyReply")(port);
}
inline void handleMessage(void *message, CFIndex size) {
  libraryFunction<decltype(handleServiceMessage)>("handleServiceMessage")(nullptr, message, size,
                                                                          nullptr);
}
// Hands the handler a message of size bytes as the run loop receives one from the sender's pid:
// with the audit trailer behind it. What the handler changed in the message is copied back.
void handleMessageFrom(pid_t sender, void *message, CFIndex size);
// Makes SpringBoard's record of the application (made when it has none) run under pid.
pid_t addRunningApplication(const char *bundleIdentifier, const char *displayName, pid_t pid);

inline ServiceEndpoint &libraryEndpoint(const char *name) {
  return libraryVariable<ServiceEndpoint>(name);
}

// A keyed archive, made by this process's Foundation, of a dictionary of strings (and a URL
// under "URL" when url is given).
std::vector<uint8_t> archivedRequest(const char *bundleIdentifier, const char *url);

// Whether the class's method for selector runs the library's code.
bool runsLibraryCode(Class cls, const char *selector);

// The preferences file's path on this machine.
std::string preferencesFile();
// Preferences files written by Python's plistlib, one per Python dictionary expression, in the
// binary form unless xml; all in one run of Python, which takes a while to start.
class PreferenceFiles {
public:
  explicit PreferenceFiles(const std::vector<std::string> &pythonDictionaries, bool xml = false);
  // Puts file number index in the preferences file's place.
  void use(std::size_t index) const;

private:
  TempDir folder_;
  std::size_t count_;
};
// Writes the preferences file from one Python dictionary expression.
void writePreferences(const std::string &pythonDictionary, bool xml = false);
void removePreferences();
// Posts the settings-changed notification from another process of the device.
void postSettingsChanged();

// Starts this test program as another process of the device: the app NAME with the bundle
// identifier, its host classes and the library, serving its run loop (--idle). Answers once the
// process says it is ready. A SpringBoard role knows this process as the running application
// runningApplication, when one is named.
std::unique_ptr<Process> startRole(const std::string &name, const std::string &bundleIdentifier,
                                   const std::string &runningApplication = {});

// Starts the peer program (tests/support/mach_peer.cpp) on the device as a plain tool.
std::unique_ptr<Process> startDevicePeer(const std::vector<std::string> &arguments);
// Starts the peer program as the application NAME.app with the bundle identifier, which this
// process's SpringBoard records know as running under the peer's pid.
std::unique_ptr<Process> startDevicePeerAs(const char *bundleIdentifier, const char *name,
                                           const std::vector<std::string> &arguments);

} // namespace bm::test
