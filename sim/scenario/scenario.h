// Scenario files: one command a line, "#" starts a comment, a value with spaces in double
// quotes. Parsing checks every line before a device is booted.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace bm::sim {

// What a scenario cannot be: the line (1-based) and why.
struct ScenarioError : std::runtime_error {
  ScenarioError(int line, const std::string &why)
      : std::runtime_error("line " + std::to_string(line) + ": " + why), line(line) {}
  int line;
};

// An event to look for: a name and fields that must all match; a value ending in "*" matches by
// prefix.
struct EventPattern {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string text() const;
};

struct DeviceOptions {
  std::string ios = "7.0";
  double coreFoundation = kCFCoreFoundationVersionNumber_iOS_7_0;
  double backgroundTime = 180;
  bool rocketBootstrap = true;
  bool tweak = true;
};

// What a device of a platform version has. backboardd came with iOS 6 and owns the process
// assertions from then on; before it SpringBoard owns them.
inline bool hasBackboardd(double coreFoundation) {
  return coreFoundation >= kCFCoreFoundationVersionNumber_iOS_6_0;
}
// Launch at boot and relaunch on exit, which need the launch control of iOS 6 and later.
inline bool hasLaunchControl(double coreFoundation) {
  return coreFoundation >= kCFCoreFoundationVersionNumber_iOS_6_0;
}

// The scenario language's commands; verbs.h has each one's row.
enum class Verb {
  Device,
  Section,
  Set,
  Write,
  Unset,
  PreferencesFile,
  Launch,
  Kill,
  Assertion,
  Home,
  Lock,
  Unlock,
  Copy,
  CopyURL,
  Settings,
  Hostile,
  Restart,
  Reboot,
  Wait,
  Repeat,
  End,
  Expect,
  ExpectNo,
};
inline constexpr size_t kVerbCount = static_cast<size_t>(Verb::ExpectNo) + 1;

struct Command {
  int line = 0;
  std::string source; // the line as written
  Verb verb = Verb::Section;
  std::string name;                   // the verb's name, as written
  std::vector<std::string> arguments; // quotes removed
  std::vector<bool> quoted;           // whether each argument was written in double quotes
  // Parsed forms, where the verb has them.
  DeviceOptions device;
  EventPattern event;
  double seconds = 0;  // wait, and the time of expect / expect-no
  double points = 0;   // settings overscroll
  int times = 0;       // repeat
  uint64_t filler = 0; // copy: bytes of filler text before TEXT
  bool isExpectation() const { return verb == Verb::Expect || verb == Verb::ExpectNo; }
  // repeat and end, which the parser unrolls: never played alone.
  bool isBlock() const { return verb == Verb::Repeat || verb == Verb::End; }
  bool isQuoted(size_t argument) const { return argument < quoted.size() && quoted[argument]; }
};

// The installed applications of the device, by bundle identifier, to check "launch" and "kill".
using InstalledApps = std::set<std::string>;

// Parses a whole scenario; throws ScenarioError for the first line that is wrong. A block of
// "repeat N" ... "end" comes out as its commands N times over.
std::vector<Command> parseScenario(const std::string &text, const InstalledApps &apps);

// Reads one line, numbered number, into its words: the verb and its values, unchecked beyond
// the verb's name; nothing for an empty or comment line. Throws ScenarioError for an unknown verb
// or an unclosed quote. For programs that read lines they wrote; parseLine checks a line whole.
std::optional<Command> readLine(const std::string &line, int number);

// Parses one line, numbered number, for a device booted with device (its "device" command
// itself is checked alone); nothing for an empty or comment line. Throws ScenarioError.
std::optional<Command> parseLine(const std::string &line, int number, const InstalledApps &apps,
                                 const DeviceOptions &device);

// A word of a line, and whether it was written in double quotes (whole or in part).
struct Word {
  std::string text;
  bool quoted = false;
};

// Splits a line into words; double quotes group words and are removed. Throws std::runtime_error
// for an unterminated quote.
std::vector<Word> splitWords(const std::string &line);

// The one way a command is written: the line that parses back to the same command. Its verb and
// values, each value in double quotes when it was written so or when it would not read back as
// one word without them (empty, or holding a space, a tab or "#"). Throws std::invalid_argument
// for a value no line can hold: one with a double quote, a line break or another control character,
// which the parser never makes.
std::string toLine(const Command &command);

// A command as a program makes one: the verb's name and its values, none quoted unless asked.
// Nothing is checked: parseLine of toLine() is what checks it.
Command commandOf(std::string verb, std::vector<std::string> arguments,
                  std::vector<bool> quoted = {});

// An iOS release a device can be, and its platform version.
struct Release {
  std::string name; // "7.0"
  double coreFoundation;
};
// Every release, oldest first: 4.0 … 8.0.
const std::vector<Release> &releases();

// The platform version of an iOS release ("7.0" → 847.20); throws std::runtime_error for an
// unknown one.
double coreFoundationOf(const std::string &ios);

// Seconds as a scenario writes them: "0.5", "12".
std::string secondsText(double value);

} // namespace bm::sim
