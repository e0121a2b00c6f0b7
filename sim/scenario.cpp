/*
 * Turns a scenario's text into a checked list of commands, ready to play in order. parseScenario
 * hands each line to parseLine, which cuts the comment, splits the words and checks them by verb;
 * what is wrong is thrown as a ScenarioError with the line's number. The device line has to come
 * before the other commands, sections aside, because its options are passed to the parse of each
 * later line. Repeat blocks are written out here as copies, so the finished list holds neither
 * "repeat" nor "end".
 */
#include "scenario.h"

#include "bm/timeline.h"
#include "hostile/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace bm::sim {

namespace {

// The most commands a scenario plays, its repeats counted out.
constexpr size_t kMaxCommands = 100000;

// The settings "settings set" accepts by their exact name.
constexpr const char *kGlobalKeys[] = {"Enabled",
                                       "PreventSleepTime",
                                       "Openable",
                                       "OpenTabBackgroundSafari",
                                       "OpenTabBackgroundChrome",
                                       "Mobilizer",
                                       "SafariSurvivor",
                                       "AddToReadingList",
                                       "Notification"};
// Settings kept for each application: the prefix counts only when the rest of the key is the ID of
// an installed app.
constexpr const char *kApplicationPrefixes[] = {"BMEnable-", "BMImmediatelyIdleSleepEnable-",
                                                "BMStartUpEnable-", "BMAutoRelaunchEnable-"};

// Looked up by exact text, so "7" is not found although "7.0" is.
const std::map<std::string, double> &iosVersions() {
  static const std::map<std::string, double> versions{
      {"4.0", kCFCoreFoundationVersionNumber_iOS_4_0},
      {"4.1", kCFCoreFoundationVersionNumber_iOS_4_1},
      {"4.2", kCFCoreFoundationVersionNumber_iOS_4_2},
      {"5.0", kCFCoreFoundationVersionNumber_iOS_5_0},
      {"5.1", kCFCoreFoundationVersionNumber_iOS_5_1},
      {"6.0", kCFCoreFoundationVersionNumber_iOS_6_0},
      {"7.0", kCFCoreFoundationVersionNumber_iOS_7_0},
      {"7.1", kCFCoreFoundationVersionNumber_iOS_7_1},
      {"8.0", kCFCoreFoundationVersionNumber_iOS_8_0}};
  return versions;
}

// A number, all of the word; throws when the word is not one.
double number(const std::string &word, int line, const char *what) {
  char *end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  // strtod stops at the first character it cannot use, so "5s" leaves end on the "s" and is
  // refused. An empty word needs its own test, because there end already points at the terminator.
  // The finite test refuses "inf", "nan" and numbers too large for a double.
  if (word.empty() || *end || !std::isfinite(value))
    throw ScenarioError(line, std::string("bad number for ") + what + ": \"" + word + "\"");
  return value;
}

// A number that may be zero but not less; for values that may be negative, such as overscroll,
// number is called directly.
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
    // 7 is the length of "filler:", so only the size itself is read.
    return hosts::hostile::sizeInBytes(word.substr(7), "filler", hosts::hostile::kMaxFiller);
  } catch (const std::invalid_argument &) {
    // The reader's own error has no line number, so it is replaced by one that has, with the full
    // usage.
    throw ScenarioError(line, wrong);
  }
}

// Both bounds are included. Callers run this before they index the arguments, which the later
// checks do without looking at the size.
void expectCount(const Command &command, size_t least, size_t most, const char *usage) {
  const size_t count = command.arguments.size();
  if (count < least)
    throw ScenarioError(command.line, std::string("missing value; usage: ") + usage);
  if (count > most)
    throw ScenarioError(command.line, std::string("too many values; usage: ") + usage);
}

// Options are taken from left to right and a later one overwrites an earlier one; ios= and cf= set
// the same two members, so the last of them wins.
DeviceOptions deviceOptions(const Command &command) {
  DeviceOptions options;
  bool backgroundGiven = false;
  for (const std::string &argument : command.arguments) {
    const size_t equals = argument.find('=');
    if (equals == std::string::npos || equals + 1 == argument.size())
      throw ScenarioError(command.line, "missing value in \"" + argument + "\"");
    // Split at the first "=", so the value may hold more of them.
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
      // Any finite number is taken without a look at the known releases, and the name shows it as
      // written: cf=800 gives "cf 800".
      options.ios = "cf " + value;
    } else if (key == "background-time") {
      options.backgroundTime = seconds(value, command.line, "background-time");
      backgroundGiven = true;
    } else if (key == "rocketbootstrap" || key == "tweak") {
      // With other words refused here, comparing with "yes" below is enough to tell the two apart.
      if (value != "yes" && value != "no")
        throw ScenarioError(command.line, key + " is yes or no, not \"" + value + "\"");
      (key == "tweak" ? options.tweak : options.rocketBootstrap) = value == "yes";
    } else {
      throw ScenarioError(command.line, "unknown device option \"" + key + "\"");
    }
  }
  // Decided after the loop, because ios= or cf= may stand after the other options. Without
  // background-time, ios=6.0 gives 600 and ios=7.0 gives 180.
  if (!backgroundGiven)
    options.backgroundTime =
        options.coreFoundation < kCFCoreFoundationVersionNumber_iOS_7_0 ? 600 : 180;
  return options;
}

// EVENT [field=value...] followed by an optional keyword and a time.
void eventAndTime(Command &command, const char *keyword, double fallback, const char *usage) {
  // The time is looked for from the back: in "expect NAME a=b within 3" the next-to-last word is
  // the keyword, so 3 becomes the seconds and NAME a=b the pattern. The cutting is done on a copy,
  // and the command keeps all its arguments.
  std::vector<std::string> words = command.arguments;
  if (words.empty())
    throw ScenarioError(command.line, std::string("missing event; usage: ") + usage);
  command.seconds = fallback;
  if (words.size() >= 2 && words[words.size() - 2] == keyword) {
    command.seconds = seconds(words.back(), command.line, keyword);
    words.resize(words.size() - 2);
  } else if (words.back() == keyword) {
    throw ScenarioError(command.line, std::string("missing value after ") + keyword);
  }
  command.event.name = words[0];
  // A misspelt name must stop the parse: no event would ever match it, and an expect-no would hold
  // for the wrong reason.
  if (!knownEvents().contains(command.event.name))
    throw ScenarioError(command.line, "unknown event \"" + command.event.name + "\"");
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t equals = words[i].find('=');
    // The name may not be empty, but the value may: "a=" is taken as field a with an empty value.
    if (equals == std::string::npos || equals == 0)
      throw ScenarioError(command.line, "a field is name=value, not \"" + words[i] + "\"");
    command.event.fields.emplace_back(words[i].substr(0, equals), words[i].substr(equals + 1));
  }
}

// Reads the first argument unasked, so the count has to be checked before.
void checkApp(const Command &command, const InstalledApps &apps) {
  if (!apps.contains(command.arguments[0]))
    throw ScenarioError(command.line, "unknown app \"" + command.arguments[0] + "\"");
}

void checkValue(const Command &command) {
  // The source line is searched because splitWords has already dropped the quotes from the
  // arguments.
  const std::string &source = command.source;
  const std::string &value = command.arguments[1];
  // A quoted value is a string; otherwise true, false or a number.
  const bool quoted = source.find('"') != std::string::npos;
  if (quoted || value == "true" || value == "false")
    return;
  // Called only for the error it throws; the key is named in the message.
  number(value, command.line, command.arguments[0].c_str());
}

// settings open [PANE] | settings set KEY VALUE | settings overscroll POINTS
void checkSettings(Command &command, const InstalledApps &apps) {
  const char *usage = "settings open [PANE] | settings set KEY VALUE | settings overscroll POINTS";
  // A wide check first, so that the first argument can be read; each subcommand then narrows the
  // count.
  expectCount(command, 1, 3, usage);
  const std::string &what = command.arguments[0];
  if (what == "open") {
    expectCount(command, 1, 2, usage);
  } else if (what == "set") {
    expectCount(command, 3, 3, usage);
    const std::string &key = command.arguments[1];
    bool known =
        std::find(std::begin(kGlobalKeys), std::end(kGlobalKeys), key) != std::end(kGlobalKeys);
    // For an installed app with the ID "x", "BMEnable-x" is known; with another ID after the
    // prefix the key stays unknown.
    for (const char *prefix : kApplicationPrefixes)
      if (key.starts_with(prefix) && apps.contains(key.substr(std::strlen(prefix))))
        known = true;
    if (!known)
      throw ScenarioError(command.line, "unknown setting \"" + key + "\"");
    // checkValue looks for key and value at indexes 0 and 1, so it gets a copy without the leading
    // "set"; the command itself keeps its three arguments.
    Command value = command;
    value.arguments.erase(value.arguments.begin());
    checkValue(value);
  } else if (what == "overscroll") {
    expectCount(command, 2, 2, usage);
    // The points are stored in the seconds member, and they may be negative.
    command.seconds = number(command.arguments[1], command.line, "overscroll");
  } else {
    throw ScenarioError(command.line, "unknown settings command \"" + what + "\"");
  }
}

} // namespace

std::string EventPattern::text() const {
  std::string out = name;
  for (const auto &[key, value] : fields)
    out += " " + key + "=" + value;
  return out;
}

// Throws without a line number, since it knows none; deviceOptions adds it.
double coreFoundationOf(const std::string &ios) {
  auto found = iosVersions().find(ios);
  if (found == iosVersions().end())
    throw std::runtime_error("unknown iOS version \"" + ios + "\"");
  return found->second;
}

const std::set<std::string> &knownEvents() {
  static const std::set<std::string> events(platform::deviceEvents().begin(),
                                            platform::deviceEvents().end());
  return events;
}

// Quotes only switch the separators off and on and are not kept, so they may open in the middle of
// a word: a"b c"d is the one word ab cd. There is no way to escape a quote.
std::vector<std::string> splitWords(const std::string &line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // Set even before any character follows, so that "" gives an empty argument instead of none.
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord)
        words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted)
    throw std::runtime_error("a double quote is not closed");
  if (inWord)
    words.push_back(word);
  return words;
}

std::optional<Command> parseLine(const std::string &text, int number, const InstalledApps &apps,
                                 const DeviceOptions &device) {
  // A "#" outside quotes starts a comment.
  std::string line = text;
  // Follows quotes the same way splitWords does, so the two agree on what is quoted. It runs
  // before the split, so an odd quote inside a comment does no harm.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else if (line[i] == '#' && !quoted) {
      line.resize(i);
      break;
    }
  }
  std::vector<std::string> words;
  try {
    words = splitWords(line);
  } catch (const std::runtime_error &error) {
    throw ScenarioError(number, error.what());
  }
  // A blank or comment-only line is no command, and parseScenario skips it.
  if (words.empty())
    return std::nullopt;
  Command command;
  command.line = number;
  // The source is kept after the comment is cut, so a quote in the comment cannot make checkValue
  // take a bare word for a string.
  command.source = line;
  command.verb = words[0];
  command.arguments.assign(words.begin() + 1, words.end());
  const std::string &verb = command.verb;
  if (verb == "device") {
    command.device = deviceOptions(command);
  } else if (verb == "set" || verb == "write") {
    expectCount(command, 2, 2, "set KEY VALUE");
    checkValue(command);
  } else if (verb == "unset") {
    expectCount(command, 1, 1, "unset KEY");
  } else if (verb == "launch" || verb == "kill") {
    expectCount(command, 1, 1, "launch ID");
    checkApp(command, apps);
  } else if (verb == "home" || verb == "lock" || verb == "unlock" || verb == "reboot" ||
             verb == "end") {
    expectCount(command, 0, 0, verb.c_str());
  } else if (verb == "copy") {
    expectCount(command, 1, 2, "copy [filler:SIZE] TEXT");
    // Only the first of two arguments is read as a filler; a single one is the text, even when it
    // starts with "filler:".
    if (command.arguments.size() == 2)
      command.filler = fillerSize(command.arguments[0], number);
  } else if (verb == "copy-url") {
    expectCount(command, 1, 1, "copy-url URL");
  } else if (verb == "restart") {
    expectCount(command, 1, 1, "restart backboardd|SpringBoard");
    if (command.arguments[0] != "backboardd" && command.arguments[0] != "SpringBoard")
      throw ScenarioError(number, "restart backboardd or SpringBoard, not \"" +
                                      command.arguments[0] + "\"");
    // Depends on the options of the device line read earlier, which is why parseLine is given
    // them.
    if (command.arguments[0] == "backboardd" &&
        device.coreFoundation < kCFCoreFoundationVersionNumber_iOS_6_0)
      throw ScenarioError(number, "this device has no backboardd (it came with iOS 6)");
  } else if (verb == "wait") {
    expectCount(command, 1, 1, "wait SECONDS");
    command.seconds = seconds(command.arguments[0], number, "wait");
  } else if (verb == "repeat") {
    expectCount(command, 1, 1, "repeat N ... end");
    // The qualifier is needed because the parameter number hides the function of that name.
    const double times = sim::number(command.arguments[0], number, "repeat");
    // 2.5 differs from its floor 2 and is refused. The range is tested before the cast below, so
    // the value fits an int.
    if (times < 1 || times > 1000 || times != std::floor(times))
      throw ScenarioError(number, "repeat takes a whole number from 1 to 1000");
    command.times = static_cast<int>(times);
  } else if (verb == "expect") {
    eventAndTime(command, "within", 5, "expect EVENT [field=value...] [within SECONDS]");
  } else if (verb == "expect-no") {
    eventAndTime(command, "for", 2, "expect-no EVENT [field=value...] [for SECONDS]");
  } else if (verb == "settings") {
    checkSettings(command, apps);
  } else if (verb == "hostile") {
    try {
      // The plan is parsed here only to find its errors early; the command keeps the plain
      // arguments.
      hosts::hostile::parsePlan(command.arguments);
    } catch (const std::invalid_argument &error) {
      throw ScenarioError(number, std::string("hostile: ") + error.what());
    }
  } else if (verb == "section") {
    expectCount(command, 1, 1, "section \"TITLE\"");
  } else {
    throw ScenarioError(number, "unknown command \"" + verb + "\"");
  }
  return command;
}

std::vector<Command> parseScenario(const std::string &text, const InstalledApps &apps) {
  std::vector<Command> commands;
  std::optional<DeviceOptions> device;
  // The open repeat blocks: each one's "repeat" command and where its commands begin.
  std::vector<std::pair<Command, size_t>> blocks;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // Until the device line has been read, lines are checked against default options.
    std::optional<Command> parsed = parseLine(line, number, apps, device.value_or(DeviceOptions{}));
    if (!parsed)
      continue;
    Command &command = *parsed;
    if (!device && command.verb != "device" && command.verb != "section")
      throw ScenarioError(number, "the first command must be \"device\"");
    if (command.verb == "device") {
      if (device)
        throw ScenarioError(number, "\"device\" comes once, first");
      device = command.device;
    } else if (command.verb == "repeat") {
      // Only the place where the block begins is noted; the "repeat" command itself is not added
      // to the list.
      blocks.emplace_back(command, commands.size());
      continue;
    } else if (command.verb == "end") {
      if (blocks.empty())
        throw ScenarioError(number, "\"end\" without \"repeat\"");
      // The binding copies the pair, so both names stay valid after pop_back.
      const auto [repeat, from] = blocks.back();
      blocks.pop_back();
      // Copied out first, because a vector cannot insert a range of its own elements into itself.
      const std::vector<Command> block(commands.begin() + from, commands.end());
      // Tested before anything is copied, and counting what inner blocks have already grown to:
      // one command in two nested repeats of 1000 makes 1000 at the inner "end" and throws at the
      // outer one.
      if (from + block.size() * repeat.times > kMaxCommands)
        throw ScenarioError(repeat.line, "more than " + std::to_string(kMaxCommands) +
                                             " commands when repeated");
      // Starts at 1 because the first pass is already in the list: two commands repeated 3 times
      // get two more copies, six in all. The copies keep their line numbers.
      for (int i = 1; i < repeat.times; ++i)
        commands.insert(commands.end(), block.begin(), block.end());
      continue;
    }
    commands.push_back(std::move(command));
  }
  // The last entry is the innermost open block, so its line is the one reported.
  if (!blocks.empty())
    throw ScenarioError(blocks.back().first.line, "\"repeat\" has no \"end\"");
  if (!device)
    throw ScenarioError(1, "the scenario has no \"device\" command");
  return commands;
}

} // namespace bm::sim
