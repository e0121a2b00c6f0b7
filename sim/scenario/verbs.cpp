#include "verbs.h"

#include "generations.h"
#include "hostile/plan.h"
#include "vocabulary.h"
#include "words.h"

#include "bm/host_protocol.h"
#include "bm/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bm::sim {

namespace {

// A number, all of the word; throws when the word is not one.
double number(const std::string &word, int line, const char *what) {
  char *end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  // strtod stops at the first character it cannot use, so *end catches 12x. An empty word leaves
  // end at the terminator and needs its own test. isfinite turns away inf, nan and a number too
  // large for a double, such as 1e999.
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
  // Options are applied in the order written. When ios= and cf= are both given the later one wins,
  // as both set coreFoundation and ios.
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
  // Waits until the whole line is read, because the default depends on the platform version, which
  // may come after other options: tweak=no ios=6.0 gets 600 and ios=7.0 gets 180, while
  // background-time=30 is kept on either.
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
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t equals = words[i].find('=');
    if (equals == std::string::npos || equals == 0)
      throw ScenarioError(command.line, "a field is name=value, not \"" + words[i] + "\"");
    command.event.fields.emplace_back(words[i].substr(0, equals), words[i].substr(equals + 1));
  }
  checkEvent(command);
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
    // Called for its exception alone: the result is not kept, and the list stays in the command's
    // arguments as text.
    generationsIn(word.substr(4));
  } catch (const std::invalid_argument &error) {
    throw ScenarioError(command.line, std::string("section: ") + error.what());
  }
}

void checkInstalled(Command &command, const CheckContext &context) {
  checkApp(command, context.apps);
}

// assertion ID IDENTIFIER: an installed application, and an identifier the owner of the
// assertions takes.
void checkAssertion(Command &command, const CheckContext &context) {
  checkApp(command, context.apps);
  if (const std::string_view why = platform::whyNotAssertionIdentifier(command.arguments[1]);
      !why.empty())
    // Not repeated: what it holds may be a terminal's control sequence.
    throw ScenarioError(command.line, "no assertion can have that identifier: " + std::string(why));
}

// KEY VALUE, the value at index and its key before it: a quoted value is a string; otherwise
// true, false or a number.
void checkValue(const Command &command, size_t index) {
  // The quotes decide the type: a bare 12 must read as a number, "12" is taken as a string, and a
  // bare hello is an error. index must be at least 1, since the key before the value is named in
  // the message.
  const std::string &value = command.arguments[index];
  if (command.isQuoted(index) || value == "true" || value == "false")
    return;
  number(value, command.line, command.arguments[index - 1].c_str());
}

void checkKeyValue(Command &command, const CheckContext &context) {
  checkKey(command, context.apps);
  checkValue(command, 1);
}

void checkUnset(Command &command, const CheckContext &context) { checkKey(command, context.apps); }

// The number of values of a settings command, as its usage says.
void settingsCount(const Command &command, size_t least, size_t most) {
  // The row of "settings" allows 1 to 3 values for its three forms together. This narrows the
  // range to one form, so checkSettings must call it before it reads past the first value.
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
    if (command.arguments.size() == 2)
      checkPane(command);
  } else if (what == "set") {
    settingsCount(command, 3, 3);
    checkKey(command, context.apps);
    checkValue(command, 2);
  } else if (what == "overscroll") {
    settingsCount(command, 2, 2);
    command.points = number(command.arguments[1], command.line, "overscroll");
  } else {
    throw ScenarioError(command.line, "unknown settings command \"" + what + "\"" +
                                          didYouMean(what, {"open", "set", "overscroll"}));
  }
}

void checkCopy(Command &command, const CheckContext &) {
  // A single value is the text itself, even when it looks like filler:1K; a size is looked for
  // only when a text follows it.
  if (command.arguments.size() == 2)
    command.filler = fillerSize(command.arguments[0], command.line);
}

void checkRestart(Command &command, const CheckContext &context) {
  const std::string &process = command.arguments[0];
  if (process != "backboardd" && process != "SpringBoard")
    throw ScenarioError(command.line, "restart backboardd or SpringBoard, not \"" + process + "\"");
  // The answer follows the device the line is checked for: "restart backboardd" passes at ios=6.0
  // and fails at ios=5.1, where the process does not exist.
  if (process == "backboardd" && !hasBackboardd(context.device.coreFoundation))
    throw ScenarioError(command.line, "this device has no backboardd (it came with iOS 6)");
}

void checkWait(Command &command, const CheckContext &) {
  command.seconds = seconds(command.arguments[0], command.line, "wait");
}

void checkRepeat(Command &command, const CheckContext &) {
  const double times = number(command.arguments[0], command.line, "repeat");
  // The range is tested before the cast, since converting a double that does not fit an int is
  // undefined. 3 and 3.0 pass, while 2.5 differs from its floor and is refused. The upper bound
  // also limits the product that parseScenario forms from times.
  if (times < 1 || times > 1000 || times != std::floor(times))
    throw ScenarioError(command.line, "repeat takes a whole number from 1 to 1000");
  command.times = static_cast<int>(times);
}

// The keyword belongs to the verb. In "expect EVENT for 3" no time is found, so "for" is read as a
// field and refused for want of a "=".
void checkExpect(Command &command, const CheckContext &) { eventAndTime(command, "within", 5); }

void checkExpectNo(Command &command, const CheckContext &) { eventAndTime(command, "for", 2); }

void checkHostile(Command &command, const CheckContext &) {
  try {
    hosts::hostile::parsePlan(command.arguments);
  } catch (const std::invalid_argument &error) {
    throw ScenarioError(command.line, std::string("hostile: ") + error.what());
  }
}

// preferences-file SHAPE [post]
void checkPreferencesFile(Command &command, const CheckContext &) {
  try {
    preferencesFileShape(command.arguments[0]);
  } catch (const std::invalid_argument &error) {
    throw ScenarioError(command.line, std::string("preferences-file: ") + error.what());
  }
  if (command.arguments.size() == 2 && command.arguments[1] != "post")
    throw ScenarioError(command.line,
                        "preferences-file SHAPE is followed by post or nothing, not \"" +
                            command.arguments[1] + "\"");
}

// The largest size_t, so the test count > row.most in parseLine cannot be true for such a row.
constexpr size_t kAny = ~size_t{0};

} // namespace

const std::vector<VerbRow> &verbTable() {
  static const std::vector<VerbRow> table{
      // verb, name, usage, least, most, checker, what it does, the page may send it
      {Verb::Device, "device",
       "device [ios=VERSION|cf=NUMBER] [background-time=SECONDS] [rocketbootstrap=yes|no] "
       "[tweak=yes|no]",
       0, kAny, checkDevice, "boots the device; first", false},
      {Verb::Section, "section", "section \"TITLE\" [ios=LIST]", 1, 2, checkSection,
       "a heading; with ios= the lines up to the next section are played only at those generations "
       "(LIST as matrix's --ios; e.g. ios=6.0-8.0)",
       false},
      {Verb::Set, "set", "set KEY VALUE", 2, 2, checkKeyValue,
       "writes a preference (true/false, a number, a \"text\") and posts the change; KEY is one "
       "of bmsim list keys, or undeclared:KEY for one the library does not read, written on "
       "purpose",
       false},
      {Verb::Write, "write", "write KEY VALUE", 2, 2, checkKeyValue, "writes it without posting",
       false},
      {Verb::Unset, "unset", "unset KEY", 1, 1, checkUnset, "removes it and posts", false},
      {Verb::PreferencesFile, "preferences-file", "preferences-file SHAPE [post]", 1, 2,
       checkPreferencesFile,
       "puts a made file in the preferences file's place, as an attacker might (with post, then "
       "posts the change)\nSHAPE: xml-arrays:DEPTH | xml-dicts:DEPTH | text-lists:DEPTH (a "
       "dictionary whose one value nests DEPTH deep, up to 1000000) | fifo | zero-link (a "
       "symbolic link to /dev/zero)",
       false},
      {Verb::Launch, "launch", "launch ID", 1, 1, checkInstalled, "launches the app in front",
       true},
      {Verb::Kill, "kill", "kill ID", 1, 1, checkInstalled, "kills the app's process", true},
      {Verb::Assertion, "assertion", "assertion ID IDENTIFIER", 2, 2, checkAssertion,
       "the running app takes a process assertion under IDENTIFIER (\"Called by Radio\"; up to "
       "256 bytes of UTF-8, no control characters) through the platform's class, as its code "
       "would, and holds it until it comes to the front; the owner reports app.assertion",
       false},
      {Verb::Home, "home", "home", 0, 0, nullptr,
       "the home button: the app in front goes to the background", true},
      {Verb::Lock, "lock", "lock", 0, 0, nullptr, "locks the device", true},
      {Verb::Unlock, "unlock", "unlock", 0, 0, nullptr, "unlocks it", true},
      {Verb::Copy, "copy", "copy [filler:SIZE] TEXT", 1, 2, checkCopy,
       "the general pasteboard's string (after SIZE bytes of filler words, K or M for KiB or MiB; "
       "up to 32 MiB is copied)",
       true},
      {Verb::CopyURL, "copy-url", "copy-url URL", 1, 1, nullptr,
       "the general pasteboard's URL item", true},
      {Verb::Settings, "settings",
       "settings open [PANE] | settings set KEY VALUE | settings overscroll POINTS", 1, 3,
       checkSettings,
       "the Settings application, as its user (launched when needed): PANE one of bmsim list "
       "panes, KEY a row it shows; a line its user could not play (a row not shown) fails",
       true},
      {Verb::Hostile, "hostile",
       "hostile SERVICE ID [inline | region | regions=N] [no-address] [length=N] [times=N] "
       "[numbered=K] PAYLOAD",
       0, kAny, checkHostile,
       "Hostile (com.example.hostile), a sandboxed app of the device, sends a crafted message with "
       "id ID to the named service (times=N: N alike, in a burst; numbered=K: each archive's "
       "\"{n}\" the message's number from K) and reports hostile.send service= id= bytes= sent= "
       "result= (result=ok, or the look-up's or send's error, e.g. MACH_SEND_TIMED_OUT)\nPAYLOAD: "
       "none | hex:HEX (raw bytes) | filler:SIZE | arrays:DEPTH (an XML property list of DEPTH "
       "nested arrays, 15 bytes a level) | archive KEY=VALUE... (a keyed archive of a dictionary) "
       "| archive VALUE (of any value); SIZE may end in K or M\nVALUE: string:TEXT url:URL "
       "number:N data:HEX bool:true|false {KEY=VALUE,...} [VALUE,...]; inside {} and [] a TEXT "
       "ends at \",\" \"}\" or \"]\"\ninline: behind the inline length, in the message (the "
       "default up to 4096 bytes); length=N writes N as the inline length, whatever follows "
       "it\nregion: in an out-of-line region (the default above 4096 bytes); regions=N: N regions, "
       "each holding the payload; no-address: descriptors with a size and no address",
       false},
      {Verb::Restart, "restart", "restart backboardd|SpringBoard", 1, 1, checkRestart,
       "ends the system process and starts it again", true},
      {Verb::Reboot, "reboot", "reboot", 0, 0, nullptr,
       "ends every process of the system and boots it again", true},
      {Verb::Wait, "wait", "wait SECONDS", 1, 1, checkWait, "lets the device run for a while",
       false},
      {Verb::Repeat, "repeat", "repeat N ... end", 1, 1, checkRepeat,
       "the lines between, N times over", false},
      {Verb::End, "end", "end", 0, 0, nullptr, "ends a repeat", false},
      {Verb::Expect, "expect", "expect EVENT [field=value...] [within SECONDS]", 1, kAny,
       checkExpect,
       "an event, within SECONDS (5 unless told); a value ending in * is a prefix; it looks at "
       "every event since the last line that is not an expectation",
       false},
      {Verb::ExpectNo, "expect-no", "expect-no EVENT [field=value...] [for SECONDS]", 1, kAny,
       checkExpectNo, "no such event for SECONDS (2 unless told), looking from the same place",
       false},
  };
  return table;
}

std::string languageHelp() {
  constexpr size_t kColumn = 24;
  std::string help;
  for (const VerbRow &row : verbTable()) {
    // The usage on a line of its own when it leaves no room for the text beside it.
    const std::string usage = "  " + std::string(row.usage);
    const bool beside = usage.size() + 2 <= kColumn;
    if (!beside)
      help += wrapped(row.usage, 2, 6);
    std::string_view about = row.about;
    for (bool first = true; !about.empty(); first = false) {
      const size_t end = std::min(about.find('\n'), about.size());
      std::string text = wrapped(about.substr(0, end), kColumn, kColumn);
      if (first && beside)
        text.replace(0, usage.size(), usage);
      help += text;
      about.remove_prefix(std::min(end + 1, about.size()));
    }
  }
  std::string releases = "Releases (device ios=, section ios=, --ios):";
  for (const std::string &release : knownGenerations())
    releases += " " + release;
  help += wrapped(releases, 0, 2);
  std::string events = "Events (their fields: bmsim list events):";
  for (const std::string_view event : platform::deviceEvents())
    events += " " + std::string(event);
  return help + wrapped(events, 0, 2);
}

PreferencesFileShape preferencesFileShape(const std::string &word) {
  if (word == "fifo")
    return {PreferencesFileShape::Fifo};
  if (word == "zero-link")
    return {PreferencesFileShape::ZeroLink};
  const size_t colon = word.find(':');
  const std::string form = word.substr(0, colon);
  const PreferencesFileShape::Kind kind = form == "xml-arrays"   ? PreferencesFileShape::XMLArrays
                                          : form == "xml-dicts"  ? PreferencesFileShape::XMLDicts
                                          : form == "text-lists" ? PreferencesFileShape::TextLists
                                                                 : PreferencesFileShape::Fifo;
  const std::string depth = colon == std::string::npos ? "" : word.substr(colon + 1);
  constexpr size_t kMaxMadeDepth = 1000000;
  if (kind == PreferencesFileShape::Fifo || depth.empty() || depth.size() > 7 ||
      depth.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(depth) > kMaxMadeDepth)
    throw std::invalid_argument("SHAPE is xml-arrays:DEPTH, xml-dicts:DEPTH, text-lists:DEPTH "
                                "(DEPTH up to 1000000), fifo or zero-link, not \"" +
                                word + "\"");
  return {kind, std::stoul(depth)};
}

std::string preferencesFileText(const PreferencesFileShape &shape) {
  const auto repeated = [&](std::string_view text) {
    std::string out;
    out.reserve(text.size() * shape.depth);
    for (size_t i = 0; i < shape.depth; ++i)
      out += text;
    return out;
  };
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                          "<dict><key>Deep</key>";
  switch (shape.kind) {
  case PreferencesFileShape::XMLArrays:
    return xml + repeated("<array>") + repeated("</array>") + "</dict></plist>\n";
  case PreferencesFileShape::XMLDicts:
    return xml + repeated("<dict><key>k</key>") + "<true/>" + repeated("</dict>") +
           "</dict></plist>\n";
  case PreferencesFileShape::TextLists:
    return "{Deep = " + repeated("(") + repeated(")") + ";}\n";
  default:
    return "";
  }
}

// Names are compared whole and case counts, so Lock is unknown where lock is found.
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
  // Reached when a value is added to Verb without a row in the table, which the compiler does not
  // notice.
  throw std::logic_error("a verb without a row");
}

} // namespace bm::sim
