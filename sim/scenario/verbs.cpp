#include "verbs.h"

#include "generations.h"
#include "hostile/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bm::sim {

namespace {

constexpr const char *kGlobalKeys[] = {"Enabled",
                                       "PreventSleepTime",
                                       "Openable",
                                       "OpenTabBackgroundSafari",
                                       "OpenTabBackgroundChrome",
                                       "Mobilizer",
                                       "SafariSurvivor",
                                       "AddToReadingList",
                                       "Notification"};
constexpr const char *kApplicationPrefixes[] = {"BMEnable-", "BMImmediatelyIdleSleepEnable-",
                                                "BMStartUpEnable-", "BMAutoRelaunchEnable-"};

// A number, all of the word; throws when the word is not one.
double number(const std::string &word, int line, const char *what) {
  char *end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  if (word.empty() || *end || !std::isfinite(value))
    throw ScenarioError(line, std::string("bad number for ") + what + ": \"" + word + "\"");
  return value;
}

double seconds(const std::string &word, int line, const char *what) {
  const double value = number(word, line, what);
  if (value < 0)
    throw ScenarioError(line, std::string("a time cannot be negative: ") + what);
  return value;
}

// The SIZE of "filler:SIZE", read as a hostile line's filler is: at most 64 MiB, past what the
// pasteboard holds, so that a scenario can show a copy refused.
uint64_t fillerSize(const std::string &word, int line) {
  const char *wrong = "copy's filler is filler:SIZE (bytes, or a number and K or M), up to 64M";
  if (!word.starts_with("filler:"))
    throw ScenarioError(line, wrong);
  try {
    return hosts::hostile::sizeInBytes(word.substr(7), "filler", hosts::hostile::kMaxFiller);
  } catch (const std::invalid_argument &) {
    throw ScenarioError(line, wrong);
  }
}

// device [ios=VERSION | cf=NUMBER] [background-time=SECONDS] [rocketbootstrap=yes|no]
// [tweak=yes|no]
void checkDevice(Command &command, const CheckContext &) {
  DeviceOptions options;
  bool backgroundGiven = false;
  for (const std::string &argument : command.arguments) {
    const size_t equals = argument.find('=');
    if (equals == std::string::npos || equals + 1 == argument.size())
      throw ScenarioError(command.line, "missing value in \"" + argument + "\"");
    const std::string key = argument.substr(0, equals);
    const std::string value = argument.substr(equals + 1);
    if (key == "ios") {
      try {
        options.coreFoundation = coreFoundationOf(value);
      } catch (const std::runtime_error &error) {
        throw ScenarioError(command.line, error.what());
      }
      options.ios = value;
    } else if (key == "cf") {
      options.coreFoundation = number(value, command.line, "cf");
      options.ios = "cf " + value;
    } else if (key == "background-time") {
      options.backgroundTime = seconds(value, command.line, "background-time");
      backgroundGiven = true;
    } else if (key == "rocketbootstrap" || key == "tweak") {
      if (value != "yes" && value != "no")
        throw ScenarioError(command.line, key + " is yes or no, not \"" + value + "\"");
      (key == "tweak" ? options.tweak : options.rocketBootstrap) = value == "yes";
    } else {
      throw ScenarioError(command.line, "unknown device option \"" + key + "\"");
    }
  }
  if (!backgroundGiven)
    options.backgroundTime =
        options.coreFoundation < kCFCoreFoundationVersionNumber_iOS_7_0 ? 600 : 180;
  command.device = options;
}

// EVENT [field=value...] followed by an optional keyword and a time.
void eventAndTime(Command &command, const char *keyword, double fallback) {
  std::vector<std::string> words = command.arguments;
  command.seconds = fallback;
  if (words.size() >= 2 && words[words.size() - 2] == keyword) {
    command.seconds = seconds(words.back(), command.line, keyword);
    words.resize(words.size() - 2);
  } else if (words.back() == keyword) {
    throw ScenarioError(command.line, std::string("missing value after ") + keyword);
  }
  if (words.empty())
    throw ScenarioError(command.line, std::string("missing event before ") + keyword);
  command.event.name = words[0];
  if (!knownEvents().contains(command.event.name))
    throw ScenarioError(command.line, "unknown event \"" + command.event.name + "\"");
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t equals = words[i].find('=');
    if (equals == std::string::npos || equals == 0)
      throw ScenarioError(command.line, "a field is name=value, not \"" + words[i] + "\"");
    command.event.fields.emplace_back(words[i].substr(0, equals), words[i].substr(equals + 1));
  }
}

// section "TITLE" [ios=LIST]: the generations it is for (generationsIn's list), every one unless
// said.
void checkSection(Command &command, const CheckContext &) {
  if (command.arguments.size() < 2)
    return;
  const std::string &word = command.arguments[1];
  if (!word.starts_with("ios="))
    throw ScenarioError(command.line,
                        "a section's generations are ios=LIST (ios=6.0-8.0), not \"" + word + "\"");
  try {
    generationsIn(word.substr(4));
  } catch (const std::invalid_argument &error) {
    throw ScenarioError(command.line, std::string("section: ") + error.what());
  }
}

void checkApp(Command &command, const CheckContext &context) {
  if (!context.apps.contains(command.arguments[0]))
    throw ScenarioError(command.line, "unknown app \"" + command.arguments[0] + "\"");
}

// KEY VALUE: a quoted value is a string; otherwise true, false or a number.
void checkValue(const Command &command, const std::string &key, const std::string &value) {
  const std::string &source = command.source;
  const bool quoted = source.find('"') != std::string::npos;
  if (quoted || value == "true" || value == "false")
    return;
  number(value, command.line, key.c_str());
}

void checkKeyValue(Command &command, const CheckContext &) {
  checkValue(command, command.arguments[0], command.arguments[1]);
}

// The number of values of a settings command, as its usage says.
void settingsCount(const Command &command, size_t least, size_t most) {
  const char *usage = findVerb("settings")->usage;
  if (command.arguments.size() < least)
    throw ScenarioError(command.line, std::string("missing value; usage: ") + usage);
  if (command.arguments.size() > most)
    throw ScenarioError(command.line, std::string("too many values; usage: ") + usage);
}

void checkSettings(Command &command, const CheckContext &context) {
  const std::string &what = command.arguments[0];
  if (what == "open") {
    settingsCount(command, 1, 2);
  } else if (what == "set") {
    settingsCount(command, 3, 3);
    const std::string &key = command.arguments[1];
    bool known =
        std::find(std::begin(kGlobalKeys), std::end(kGlobalKeys), key) != std::end(kGlobalKeys);
    for (const char *prefix : kApplicationPrefixes)
      if (key.starts_with(prefix) && context.apps.contains(key.substr(std::strlen(prefix))))
        known = true;
    if (!known)
      throw ScenarioError(command.line, "unknown setting \"" + key + "\"");
    checkValue(command, key, command.arguments[2]);
  } else if (what == "overscroll") {
    settingsCount(command, 2, 2);
    command.seconds = number(command.arguments[1], command.line, "overscroll");
  } else {
    throw ScenarioError(command.line, "unknown settings command \"" + what + "\"");
  }
}

void checkCopy(Command &command, const CheckContext &) {
  if (command.arguments.size() == 2)
    command.filler = fillerSize(command.arguments[0], command.line);
}

void checkRestart(Command &command, const CheckContext &context) {
  const std::string &process = command.arguments[0];
  if (process != "backboardd" && process != "SpringBoard")
    throw ScenarioError(command.line, "restart backboardd or SpringBoard, not \"" + process + "\"");
  if (process == "backboardd" &&
      context.device.coreFoundation < kCFCoreFoundationVersionNumber_iOS_6_0)
    throw ScenarioError(command.line, "this device has no backboardd (it came with iOS 6)");
}

void checkWait(Command &command, const CheckContext &) {
  command.seconds = seconds(command.arguments[0], command.line, "wait");
}

void checkRepeat(Command &command, const CheckContext &) {
  const double times = number(command.arguments[0], command.line, "repeat");
  if (times < 1 || times > 1000 || times != std::floor(times))
    throw ScenarioError(command.line, "repeat takes a whole number from 1 to 1000");
  command.times = static_cast<int>(times);
}

void checkExpect(Command &command, const CheckContext &) { eventAndTime(command, "within", 5); }

void checkExpectNo(Command &command, const CheckContext &) { eventAndTime(command, "for", 2); }

void checkHostile(Command &command, const CheckContext &) {
  try {
    hosts::hostile::parsePlan(command.arguments);
  } catch (const std::invalid_argument &error) {
    throw ScenarioError(command.line, std::string("hostile: ") + error.what());
  }
}

constexpr size_t kAny = ~size_t{0};

} // namespace

const std::vector<VerbRow> &verbTable() {
  static const std::vector<VerbRow> table{
      // verb, name, usage, least, most, checker, the page may send it
      {Verb::Device, "device",
       "device [ios=VERSION|cf=NUMBER] [background-time=SECONDS] [rocketbootstrap=yes|no] "
       "[tweak=yes|no]",
       0, kAny, checkDevice, false},
      {Verb::Section, "section", "section \"TITLE\" [ios=LIST]", 1, 2, checkSection, false},
      {Verb::Set, "set", "set KEY VALUE", 2, 2, checkKeyValue, false},
      {Verb::Write, "write", "write KEY VALUE", 2, 2, checkKeyValue, false},
      {Verb::Unset, "unset", "unset KEY", 1, 1, nullptr, false},
      {Verb::Launch, "launch", "launch ID", 1, 1, checkApp, true},
      {Verb::Kill, "kill", "kill ID", 1, 1, checkApp, true},
      {Verb::Home, "home", "home", 0, 0, nullptr, true},
      {Verb::Lock, "lock", "lock", 0, 0, nullptr, true},
      {Verb::Unlock, "unlock", "unlock", 0, 0, nullptr, true},
      {Verb::Copy, "copy", "copy [filler:SIZE] TEXT", 1, 2, checkCopy, true},
      {Verb::CopyURL, "copy-url", "copy-url URL", 1, 1, nullptr, true},
      {Verb::Settings, "settings",
       "settings open [PANE] | settings set KEY VALUE | settings overscroll POINTS", 1, 3,
       checkSettings, true},
      {Verb::Hostile, "hostile", "hostile KIND [OPTIONS...]", 0, kAny, checkHostile, false},
      {Verb::Restart, "restart", "restart backboardd|SpringBoard", 1, 1, checkRestart, true},
      {Verb::Reboot, "reboot", "reboot", 0, 0, nullptr, true},
      {Verb::Wait, "wait", "wait SECONDS", 1, 1, checkWait, false},
      {Verb::Repeat, "repeat", "repeat N ... end", 1, 1, checkRepeat, false},
      {Verb::End, "end", "end", 0, 0, nullptr, false},
      {Verb::Expect, "expect", "expect EVENT [field=value...] [within SECONDS]", 1, kAny,
       checkExpect, false},
      {Verb::ExpectNo, "expect-no", "expect-no EVENT [field=value...] [for SECONDS]", 1, kAny,
       checkExpectNo, false},
  };
  return table;
}

const VerbRow *findVerb(std::string_view name) {
  for (const VerbRow &row : verbTable())
    if (name == row.name)
      return &row;
  return nullptr;
}

const VerbRow &rowOf(Verb verb) {
  for (const VerbRow &row : verbTable())
    if (row.verb == verb)
      return row;
  throw std::logic_error("a verb without a row");
}

} // namespace bm::sim
