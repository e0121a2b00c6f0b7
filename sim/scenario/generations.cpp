/*
 * Decides which parts of a scenario play on which platform version. A list such as "4.2-5.1,7.0"
 * becomes spans of version numbers, which generationsIn tests against the known releases and
 * generationApplies against one device's number. planScenario works in two passes: it finds the
 * device line and the sections, then blanks the sections that do not apply. The second pass has to
 * wait, since it needs the device's version.
 */
#include "generations.h"

#include "verbs.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace bm::sim {

namespace {

// One item of a list: the platform versions from low to high, both included.
struct Span {
  // A single release has both ends equal; an open end is infinite.
  double low, high;
};

double versionOf(const std::string &release) {
  try {
    return coreFoundationOf(release);
  } catch (const std::runtime_error &) {
    std::string known;
    for (const std::string &name : knownGenerations())
      known += (known.empty() ? "" : " ") + name;
    throw std::invalid_argument("unknown iOS version \"" + release + "\" (known: " + known + ")");
  }
}

std::vector<Span> spansOf(const std::string &list) {
  // Infinite ends also take in a version given by number that lies outside the known releases.
  if (list == "all")
    return {{-INFINITY, INFINITY}};
  std::vector<Span> spans;
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t dash = item.find('-');
    if (item.empty() || item == "-")
      throw std::invalid_argument("an empty item in the list \"" + list + "\"");
    if (dash == std::string::npos) {
      const double version = versionOf(item);
      spans.push_back({version, version});
      continue;
    }
    const std::string from = item.substr(0, dash), to = item.substr(dash + 1);
    // "6.0-" has nothing after the dash, so its high end is infinite; "-5.1" has nothing before it
    // and starts at minus infinity.
    const Span span{from.empty() ? -INFINITY : versionOf(from),
                    to.empty() ? INFINITY : versionOf(to)};
    if (span.low > span.high)
      throw std::invalid_argument("the range \"" + item + "\" runs backwards");
    spans.push_back(span);
  }
  // getline gives no item after a trailing comma and none at all for an empty list, so both are
  // caught here. The emptiness test comes first because back() needs a character.
  if (spans.empty() || list.back() == ',')
    throw std::invalid_argument("an empty item in the list \"" + list + "\"");
  return spans;
}

// The verb of a line; empty for an empty or comment line, and for one that cannot be read, which
// the scenario's own parse reports if the line is played.
std::string verbOf(const std::string &line) {
  try {
    // The 0 is never seen, as the error that would carry it is dropped below.
    const std::optional<Command> command = readLine(line, 0);
    return command ? command->name : std::string();
  } catch (const ScenarioError &) {
    return {};
  }
}

// The device line at another generation: its other options kept, ios= and cf= replaced.
std::string deviceLineAt(const Command &device, const std::string &ios) {
  // The two vectors stay in step, one flag for each argument. At 7.0, "device cf=800 tweak=no"
  // becomes "device ios=7.0 tweak=no".
  std::vector<std::string> arguments{"ios=" + ios};
  std::vector<bool> quoted{false};
  for (size_t i = 0; i < device.arguments.size(); ++i) {
    const std::string &argument = device.arguments[i];
    if (!argument.starts_with("ios=") && !argument.starts_with("cf=")) {
      arguments.push_back(argument);
      quoted.push_back(device.isQuoted(i));
    }
  }
  return toLine(commandOf("device", std::move(arguments), std::move(quoted)));
}

} // namespace

const std::vector<std::string> &knownGenerations() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> found;
    for (const Release &release : releases())
      found.push_back(release.name);
    return found;
  }();
  return names;
}

std::vector<std::string> generationsIn(const std::string &list) {
  const std::vector<Span> spans = spansOf(list);
  std::vector<std::string> releases;
  // Going through the releases and not the spans gives each one once and in order, even when spans
  // overlap.
  for (const std::string &release : knownGenerations()) {
    const double version = coreFoundationOf(release);
    if (std::any_of(spans.begin(), spans.end(),
                    [&](const Span &s) { return s.low <= version && version <= s.high; }))
      releases.push_back(release);
  }
  return releases;
}

bool generationApplies(const std::string &list, double coreFoundation) {
  // An empty list means no restriction; spansOf would throw for it.
  if (list.empty())
    return true;
  const std::vector<Span> spans = spansOf(list);
  return std::any_of(spans.begin(), spans.end(), [&](const Span &s) {
    return s.low <= coreFoundation && coreFoundation <= s.high;
  });
}

ScenarioPlan planScenario(const std::string &text, const InstalledApps &apps,
                          const std::string &ios) {
  std::vector<std::string> lines;
  std::stringstream reader(text);
  for (std::string line; std::getline(reader, line);)
    lines.push_back(line);

  ScenarioPlan plan;
  bool deviceFound = false;
  // The device and the sections first: which lines play depends on the generation.
  std::vector<std::pair<size_t, Command>> sections;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string verb = verbOf(lines[i]);
    const int number = static_cast<int>(i + 1);
    if (verb == "section") {
      sections.emplace_back(i, *parseLine(lines[i], number, apps, {}));
    } else if (verb == "device" && !deviceFound) {
      const Command device = *parseLine(lines[i], number, apps, {});
      if (!ios.empty())
        lines[i] = deviceLineAt(device, ios);
      // Parsed again after the rewrite, so that options which default by version follow the new
      // one.
      plan.device = ios.empty() ? device.device : parseLine(lines[i], number, apps, {})->device;
      deviceFound = true;
    }
  }
  // Without a device line the scenario's own check says what is wrong.

  for (size_t s = 0; s < sections.size(); ++s) {
    const auto &[at, command] = sections[s];
    // 4 is the length of "ios=", leaving the bare list.
    PlannedSection section{command.arguments[0], command.line,
                           command.arguments.size() > 1 ? command.arguments[1].substr(4) : ""};
    section.applies = generationApplies(section.generations, plan.device.coreFoundation);
    if (!section.applies) {
      const size_t end = s + 1 < sections.size() ? sections[s + 1].first : lines.size();
      // Starts at the section's own line, so the title is blanked too. A device line inside the
      // section stays, because the scenario cannot play without one.
      for (size_t i = at; i < end; ++i)
        if (verbOf(lines[i]) != "device")
          lines[i].clear();
    }
    // Sections that do not apply are listed as well, marked by applies.
    plan.sections.push_back(section);
  }
  for (const std::string &line : lines)
    plan.text += line + "\n";
  return plan;
}

} // namespace bm::sim
