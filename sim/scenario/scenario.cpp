#include "scenario.h"

#include "bm/timeline.h"
#include "verbs.h"
#include "words.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace bm::sim {

namespace {

// The most commands a scenario plays, its repeats counted out.
constexpr size_t kMaxCommands = 100000;

} // namespace

const std::vector<Release> &releases() {
  static const std::vector<Release> table{{"4.0", kCFCoreFoundationVersionNumber_iOS_4_0},
                                          {"4.1", kCFCoreFoundationVersionNumber_iOS_4_1},
                                          {"4.2", kCFCoreFoundationVersionNumber_iOS_4_2},
                                          {"5.0", kCFCoreFoundationVersionNumber_iOS_5_0},
                                          {"5.1", kCFCoreFoundationVersionNumber_iOS_5_1},
                                          {"6.0", kCFCoreFoundationVersionNumber_iOS_6_0},
                                          {"7.0", kCFCoreFoundationVersionNumber_iOS_7_0},
                                          {"7.1", kCFCoreFoundationVersionNumber_iOS_7_1},
                                          {"8.0", kCFCoreFoundationVersionNumber_iOS_8_0}};
  return table;
}

std::string EventPattern::text() const {
  std::string out = name;
  for (const auto &[key, value] : fields)
    out += " " + key + "=" + value;
  return out;
}

double coreFoundationOf(const std::string &ios) {
  for (const Release &release : releases())
    if (release.name == ios)
      return release.coreFoundation;
  throw std::runtime_error("unknown iOS version \"" + ios + "\"");
}

std::vector<Word> splitWords(const std::string &line) {
  // Quotes toggle inside a word rather than delimit it: a"b c"d is the single word ab cd, marked
  // quoted. inWord is kept apart from the text so that "" still gives a word, an empty one.
  std::vector<Word> words;
  Word word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      word.quoted = true;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord)
        words.push_back(std::move(word));
      // Clears the text and the quoted mark, which would otherwise carry over to the next word.
      word = {};
      inWord = false;
    } else {
      word.text += c;
      inWord = true;
    }
  }
  if (quoted)
    throw std::runtime_error("a double quote is not closed");
  if (inWord)
    words.push_back(std::move(word));
  return words;
}

std::string toLine(const Command &command) {
  std::string line = command.name;
  for (size_t i = 0; i < command.arguments.size(); ++i) {
    const std::string &value = command.arguments[i];
    // A line is text: it holds no double quote inside a value, no line break and no other control
    // character (a NUL would end the value where the device reads it).
    if (value.find('"') != std::string::npos || std::any_of(value.begin(), value.end(), [](char c) {
          return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
        }))
      throw std::invalid_argument(
          "a value cannot hold a double quote, a line break or another control character");
    const bool quote =
        command.isQuoted(i) || value.empty() || value.find_first_of(" \t#") != std::string::npos;
    line += quote ? " \"" + value + "\"" : " " + value;
  }
  return line;
}

Command commandOf(std::string verb, std::vector<std::string> arguments, std::vector<bool> quoted) {
  Command command;
  command.name = std::move(verb);
  // An unknown name raises nothing here: verb then keeps its default, Verb::Section, while name
  // holds the text as given.
  if (const VerbRow *row = findVerb(command.name))
    command.verb = row->verb;
  command.arguments = std::move(arguments);
  command.quoted = std::move(quoted);
  return command;
}

std::optional<Command> readLine(const std::string &text, int number) {
  // A line is text: a tab at most, no other control character (a NUL would end a value where the
  // device reads it, and no line with one could be written back).
  for (const char c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(c));
      throw ScenarioError(number,
                          std::string("a line cannot hold a control character (") + code + ")");
    }
  // A "#" outside quotes starts a comment.
  std::string line = text;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else if (line[i] == '#' && !quoted) {
      line.resize(i);
      break;
    }
  }
  std::vector<Word> words;
  try {
    words = splitWords(line);
  } catch (const std::runtime_error &error) {
    throw ScenarioError(number, error.what());
  }
  if (words.empty())
    return std::nullopt;
  Command command;
  command.line = number;
  command.source = line;
  command.name = words[0].text;
  for (auto word = words.begin() + 1; word != words.end(); ++word) {
    command.arguments.push_back(std::move(word->text));
    command.quoted.push_back(word->quoted);
  }
  const VerbRow *row = findVerb(command.name);
  if (!row) {
    std::vector<std::string_view> verbs;
    for (const VerbRow &each : verbTable())
      verbs.push_back(each.name);
    throw ScenarioError(number, "unknown command \"" + command.name + "\"" +
                                    didYouMean(command.name, verbs));
  }
  command.verb = row->verb;
  return command;
}

std::optional<Command> parseLine(const std::string &text, int number, const InstalledApps &apps,
                                 const DeviceOptions &device) {
  std::optional<Command> read = readLine(text, number);
  if (!read)
    return std::nullopt;
  Command &command = *read;
  const VerbRow &row = rowOf(command.verb);
  const size_t count = command.arguments.size();
  // The count is tested before the checker runs, so a checker can index the arguments that least
  // guarantees without looking at the size.
  if (count < row.least)
    throw ScenarioError(number, std::string("missing value; usage: ") + row.usage);
  if (count > row.most)
    throw ScenarioError(number, std::string("too many values; usage: ") + row.usage);
  if (row.check)
    row.check(command, {apps, device});
  return read;
}

std::vector<Command> parseScenario(const std::string &text, const InstalledApps &apps) {
  std::vector<Command> commands;
  std::optional<DeviceOptions> device;
  // The open repeat blocks: each one's "repeat" command and where its commands begin.
  std::vector<std::pair<Command, size_t>> blocks;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::optional<Command> parsed = parseLine(line, number, apps, device.value_or(DeviceOptions{}));
    if (!parsed)
      continue;
    Command &command = *parsed;
    if (!device && command.verb != Verb::Device && command.verb != Verb::Section)
      throw ScenarioError(number, "the first command must be \"device\"");
    if (command.verb == Verb::Device) {
      if (device)
        throw ScenarioError(number, "\"device\" comes once, first");
      device = command.device;
    } else if (command.verb == Verb::Repeat) {
      // The start is kept as an index, not an iterator, because later additions may move the
      // vector's storage.
      blocks.emplace_back(command, commands.size());
      continue;
    } else if (command.verb == Verb::End) {
      if (blocks.empty())
        throw ScenarioError(number, "\"end\" without \"repeat\"");
      const auto [repeat, from] = blocks.back();
      blocks.pop_back();
      // Copied out, because a vector's own elements cannot be the range inserted into it. Inner
      // blocks close first and are already unrolled: device, repeat 2, lock, repeat 3, home, end,
      // end gives an outer block of lock and three homes with from = 1, so 1 + 4 * 2 = 9 commands.
      const std::vector<Command> block(commands.begin() + from, commands.end());
      // Tested before the copies are made, so nested repeats stop at the limit instead of filling
      // memory.
      if (from + block.size() * repeat.times > kMaxCommands)
        throw ScenarioError(repeat.line, "more than " + std::to_string(kMaxCommands) +
                                             " commands when repeated");
      for (int i = 1; i < repeat.times; ++i)
        commands.insert(commands.end(), block.begin(), block.end());
      continue;
    }
    commands.push_back(std::move(command));
  }
  if (!blocks.empty())
    throw ScenarioError(blocks.back().first.line, "\"repeat\" has no \"end\"");
  if (!device)
    throw ScenarioError(1, "the scenario has no \"device\" command");
  return commands;
}

std::string secondsText(double value) {
  // %g drops trailing zeros and keeps six significant digits, so 12.0 becomes 12.
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

} // namespace bm::sim
