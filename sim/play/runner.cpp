/*
 * Plays parsed commands one by one against a simulated device and reports which of them held. The
 * list's play calls the single command's play, which records the line and goes through dispatch to
 * the verb's player. Players and expectations share one growing list of events: readEvents adds to
 * it, and since_ marks where the last action began, so that expectations search from there. A
 * player answers false for a line that did not hold, while device errors and interruptions are
 * thrown. Several players use device_ unchecked, so a device line has to come before them.
 */
#include "runner.h"

#include "bm/device_folder.h"
#include "bm/files.h"
#include "bm/foundation.h"
#include "bm/pasteboard.h"
#include "bm/preferences.h"
#include "bm/system_names.h"
#include "objc/bridge.h"
#include "vocabulary.h"

#include <CoreFoundation/CoreFoundation.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace bm::objc;
using namespace bm::objc::literals;
using Clock = std::chrono::steady_clock;

namespace bm::sim {

namespace {

// How often a wait or an expectation reads the timeline: an event is seen at most this late.
// Between two looks at the device, when no event comes: its processes' health is looked at so
// often.
constexpr Clock::duration kPollInterval = std::chrono::seconds(1);
// How long the Settings application may take to answer a command (it may be starting).
constexpr double kSettingsAnswerSeconds = 20;

// A preference value as the Settings app stores it: true/false a boolean, a number a number, a
// quoted text a string.
id preferenceValue(const Command &command) {
  const std::string &value = command.arguments[1];
  // Tested first, so that a quoted "true" or "12" stays a string instead of becoming a boolean or
  // a number.
  if (command.isQuoted(1))
    return nsstring(value);
  if (value == "true" || value == "false")
    return send<id>("NSNumber"_cls, "numberWithBool:"_sel, BOOL(value == "true"));
  // The scenario's check let only numbers through.
  return platform::numberFromText(value);
}

// Text that is no URL and holds no "http", to make a copied text long.
std::string fillerText(uint64_t size) {
  static const std::string words = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  std::string text;
  text.reserve(size);
  // The last piece is cut to fit, so the text has exactly the size asked for: for 100, the 57
  // characters of the sentence and then its first 43. A size of 0 gives an empty text.
  while (text.size() < size)
    text.append(words, 0, std::min<uint64_t>(words.size(), size - text.size()));
  return text;
}

std::string inMiB(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024 * 1024));
  return text;
}

} // namespace

// Fields that the pattern does not list are ignored, so a pattern with a name alone matches every
// event of that name.
bool matches(const EventPattern &pattern, const platform::TimelineEvent &event) {
  if (pattern.name != event.name)
    return false;
  for (const auto &[key, wanted] : pattern.fields) {
    const std::string actual = event.field(key);
    // A final star asks for a prefix: "com.apple.*" compares the first 10 characters, and a value
    // shorter than the prefix fails. A lone "*" compares none and so accepts whatever the field
    // holds. A star elsewhere is an ordinary character.
    if (!wanted.empty() && wanted.back() == '*') {
      if (actual.compare(0, wanted.size() - 1, wanted, 0, wanted.size() - 1) != 0)
        return false;
    } else if (actual != wanted) {
      return false;
    }
  }
  return true;
}

Runner::Runner(Narration narration, bool keep) : narrator_(narration), keep_(keep) {}
Runner::~Runner() = default;

void Runner::readEvents() {
  // Commands are dispatched through here before a device line has made the device, so having none
  // is a normal case.
  if (!device_)
    return;
  const std::vector<platform::TimelineEvent> fresh = timeline_.read();
  for (const platform::TimelineEvent &event : fresh)
    narrator_.tell(event);
  // The watcher is called even when nothing new came, so it also gets the clock of a quiet spell.
  if (watcher_)
    watcher_(fresh, timeline_.clock());
  // Comes last, so that the events just read are already told and handed on, whatever the check
  // finds.
  device_->checkSystem();
}

// Keeps the device observed for the given time instead of merely sleeping. A pollSeconds of 0 or
// less means the usual interval.
void Runner::idle(double seconds, double pollSeconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  const Clock::duration poll =
      pollSeconds > 0
          ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pollSeconds))
          : kPollInterval;
  // The body runs before the deadline is tested, so even a wait of 0 seconds reads the timeline
  // and notices an interruption.
  do {
    readEvents();
    if (interrupted())
      throw std::runtime_error("interrupted");
    // Never past the deadline: a short wait costs what it asks for. An event ends it at once.
    timeline_.awaitNews(
        std::chrono::duration<double>(
            std::clamp(std::chrono::duration_cast<Clock::duration>(deadline - Clock::now()),
                       Clock::duration{}, poll))
            .count());
  } while (Clock::now() < deadline);
  // Takes in what arrived during the last wait, after the loop's own last read.
  readEvents();
}

bool Runner::awaitMatch(const EventPattern &pattern, size_t from, double seconds) {
  return awaitEvent(pattern, from, seconds).has_value();
}

// Gives the index in events() of the first match at or after "from", or nothing once the time is
// up. The index lets playSettings read the fields of the very event that answered.
std::optional<size_t> Runner::awaitEvent(const EventPattern &pattern, size_t from, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    readEvents();
    for (size_t i = from; i < events().size(); ++i)
      if (matches(pattern, events()[i]))
        return i;
    // What was compared once is not compared again: with 40 events looked at, the next round
    // starts at index 40.
    from = events().size();
    // Tested after the search, so a limit of 0 seconds still finds an event that is already there,
    // and events that came just before the deadline get a last look.
    if (Clock::now() >= deadline)
      return std::nullopt;
    if (interrupted())
      throw std::runtime_error("interrupted");
    timeline_.awaitNews(
        std::chrono::duration<double>(
            std::clamp(std::chrono::duration_cast<Clock::duration>(deadline - Clock::now()),
                       Clock::duration{}, kPollInterval))
            .count());
  }
}

// Reports a line that did not hold and marks its section and its record. It does not stop the run:
// the caller returns false, and the list's play decides what follows.
void Runner::fail(const Command &command, const std::string &why) {
  std::printf("FAILED line %d: %s\n  %s\n  last events:\n", command.line, command.source.c_str(),
              why.c_str());
  const std::vector<platform::TimelineEvent> &events = this->events();
  // The size is tested before subtracting because it is unsigned: 40 events start at 25, while 10
  // start at 0 instead of wrapping round.
  for (size_t i = events.size() > 15 ? events.size() - 15 : 0; i < events.size(); ++i)
    std::printf("    %8.3f  %-12s %s%s\n", events[i].seconds, events[i].process.c_str(),
                events[i].name.c_str(), fieldsText(events[i]).c_str());
  if (!sections_.empty())
    sections_.back().held = false;
  // A reason set here stays: play fills in shortfall_ only where the record has none.
  if (!played_.empty())
    played_.back().why = why;
  std::fflush(stdout);
}

bool Runner::playPreference(const Command &command) {
  AutoreleasePool pool;
  const std::string path = platform::devicePath(kPreferencesPath);
  const bool remove = command.verb == Verb::Unset;
  // An unset has no value argument, so preferenceValue must not be called for it; nil stands for
  // removal.
  if (!platform::storePreference(path, nsstring(keyOf(command)),
                                 remove ? nil : preferenceValue(command)))
    throw std::runtime_error("cannot write " + path);
  // "write" changes the file alone, as an editor would; "set" and "unset" tell the library.
  if (command.verb != Verb::Write)
    CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                         CFSTR(BM_SETTINGS_CHANGED_NOTIFICATION), nullptr, nullptr,
                                         true);
  return true;
}

bool Runner::playPreferencesFile(const Command &command) {
  const std::string path = platform::devicePath(kPreferencesPath);
  const PreferencesFileShape shape = preferencesFileShape(command.arguments[0]);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  // Whatever an earlier line left has to go first: mkfifo and symlink fail on a path that exists,
  // and a plain write could otherwise end up in an old FIFO or link. A file that was not there is
  // no error.
  std::filesystem::remove(path, error);
  if (shape.kind == PreferencesFileShape::Fifo) {
    if (mkfifo(path.c_str(), 0600) != 0)
      throw std::runtime_error("cannot make a FIFO at " + path);
  } else if (shape.kind == PreferencesFileShape::ZeroLink) {
    if (symlink("/dev/zero", path.c_str()) != 0)
      throw std::runtime_error("cannot link " + path + " to /dev/zero");
  } else {
    platform::writeFileWhole(path, preferencesFileText(shape));
  }
  // A second word on the line asks for the library to be told; without it the file changes
  // silently.
  if (command.arguments.size() == 2)
    CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                         CFSTR(BM_SETTINGS_CHANGED_NOTIFICATION), nullptr, nullptr,
                                         true);
  return true;
}

bool Runner::playCopy(const Command &command) {
  AutoreleasePool pool;
  id pasteboard = send<id>("UIPasteboard"_cls, "generalPasteboard"_sel);
  // The change count is compared before and after, since it tells whether the pasteboard took the
  // content, even when the same text is copied twice.
  const long before = send<long>(pasteboard, "changeCount"_sel);
  const std::string &given = command.arguments.back();
  id url = nil;
  std::string text;
  if (command.verb == Verb::CopyURL) {
    url = send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring(given));
    if (url)
      send(pasteboard, "setURL:"_sel, url);
  } else {
    // The filler goes in front, so a URL in the given text stands at the very end of a long one.
    text = fillerText(command.filler) + given;
    send(pasteboard, "setString:"_sel, nsstring(text));
  }
  if (send<long>(pasteboard, "changeCount"_sel) != before)
    return true;
  // For a URL the text stays empty, so the size test below can only speak of copied text.
  if (command.verb == Verb::CopyURL && !url)
    shortfall_ = "nothing copied: \"" + given + "\" is not a URL";
  else if (text.size() > platform::maxPasteboardText())
    shortfall_ = "nothing copied: the text is " + inMiB(text.size()) +
                 "; the pasteboard holds at most " + inMiB(platform::maxPasteboardText());
  else
    shortfall_ = "nothing copied: the pasteboard did not take it";
  std::printf("  %s: %s\n", command.name.c_str(), shortfall_.c_str());
  std::fflush(stdout);
  // Nothing copied is still a line that was played: it counts as done, and play puts shortfall_ in
  // its record as the reason.
  return true;
}

bool Runner::playSection(const Command &command) {
  sections_.push_back({command.arguments[0]});
  if (narrator_.narration() == Narration::Story)
    std::printf("\n== %s\n", command.arguments[0].c_str());
  return true;
}

// Echoes its own line, because dispatch leaves the device line out of its echo. The new device is
// built before the one it replaces is destroyed.
bool Runner::playDevice(const Command &command) {
  if (narrator_.narration() != Narration::Story)
    std::printf("> %s\n", command.source.c_str());
  device_ = std::make_unique<SimDevice>(command.device, keep_);
  if (keep_)
    std::printf("  device folder: %s\n", device_->root().c_str());
  return true;
}

// Hands the line to the device as words joined by single spaces, the verb first, as in "launch
// com.example.radio". One player thus serves the verbs that the device carries out itself.
bool Runner::playControl(const Command &command) {
  std::string text = command.name;
  for (const std::string &word : command.arguments)
    text += " " + word;
  device_->control(text);
  return true;
}

bool Runner::playSettings(const Command &command) {
  std::string text;
  for (const std::string &word : command.arguments)
    text += (text.empty() ? "" : " ") + word;
  // Older events are read in before the mark is taken, so that the answer to an earlier command is
  // not mistaken for this one's.
  readEvents();
  const size_t from = events().size();
  device_->settings(text);
  // The Settings application answers each command once it has done it, or says why it could not.
  // One that ended before it answered (killed as the command reached it) took the command with
  // it: the command goes once more, to the application started anew.
  const auto settingsEnded = [this](size_t since) {
    for (size_t i = since; i < events().size(); ++i)
      if (events()[i].name == "app.exit" && events()[i].field("id") == "com.apple.Preferences")
        return true;
    return false;
  };
  std::optional<size_t> answer;
  bool again = false;
  // Counts rounds, not measured time: a round without an answer lasts about a second, so the limit
  // is reached after 20 of them.
  for (double waited = 0; !answer && waited < kSettingsAnswerSeconds; waited += 1) {
    answer = awaitEvent({"settings.done", {}}, from, 1);
    // The search for the exit starts from the same mark in every round and would find the same
    // event again, so "again" keeps the command from being sent more than twice.
    if (!answer && !again && settingsEnded(from)) {
      again = true;
      device_->settings(text);
    }
  }
  if (!answer)
    throw std::runtime_error("the Settings application did not answer within " +
                             secondsText(kSettingsAnswerSeconds) + " s");
  const platform::TimelineEvent &done = events()[*answer];
  if (done.field("result") == "done")
    return true;
  std::string why = "the Settings application could not: " + done.field("why");
  // Only a set names a row, so only then can the message add where that row is.
  if (command.arguments[0] == "set")
    if (const std::string where = whereRowIs(keyOf(command)); !where.empty())
      why += "; " + where;
  shortfall_ = why;
  fail(command, why);
  return false;
}

bool Runner::playHostile(const Command &command) {
  device_->sendHostile(command.arguments);
  return true;
}

bool Runner::playRestart(const Command &command) {
  device_->restart(command.arguments[0]);
  return true;
}

bool Runner::playReboot(const Command &) {
  device_->reboot();
  return true;
}

bool Runner::playWait(const Command &command) {
  idle(command.seconds);
  return true;
}

// Expectations in a row search from the same mark, so their order need not be that of the events,
// and one event can satisfy two of them.
bool Runner::playExpect(const Command &command) {
  if (awaitMatch(command.event, since_, command.seconds))
    return true;
  fail(command, "expected " + command.event.text() + " within " + secondsText(command.seconds) +
                    " s; it did not happen");
  return false;
}

// Holds by running out of time: it takes its full seconds when nothing matches, and fails as soon
// as a match is seen.
bool Runner::playExpectNo(const Command &command) {
  // From the same mark as expect: an event that came while an earlier line waited counts too.
  if (!awaitMatch(command.event, since_, command.seconds))
    return true;
  fail(command, "expected no " + command.event.text() + " for " + secondsText(command.seconds) +
                    " s; it happened");
  return false;
}

bool Runner::play(const Command &command) {
  PlayedLine line;
  line.line = command.line;
  line.verb = command.verb;
  line.began = Clock::now();
  line.eventsFrom = events().size();
  // Recorded before the line is played, because dispatch and fail write to the last record while
  // it runs.
  played_.push_back(std::move(line));
  bool held = false;
  try {
    held = dispatch(command);
  } catch (const std::exception &error) {
    // The record is completed before the error goes on to the list's play, so a line that broke
    // off still has its reason, its end and its events.
    played_.back().why = error.what();
    played_.back().ended = Clock::now();
    played_.back().eventsTo = events().size();
    throw;
  }
  PlayedLine &played = played_.back();
  played.ended = Clock::now();
  played.eventsTo = events().size();
  // A command that is not an expectation fails when it could not be played as its user would.
  played.outcome = !held                     ? PlayedLine::Outcome::Failed
                   : command.isExpectation() ? PlayedLine::Outcome::Held
                                             : PlayedLine::Outcome::Done;
  // This also gives a reason to a line that is done, such as a copy that the pasteboard did not
  // take.
  if (played.why.empty())
    played.why = shortfall_;
  return held;
}

// Builds the table from verb to player, indexed by the verb's value, so the rows may stand in
// whatever order. A new verb needs a row here, or the build fails.
constexpr std::array<Runner::Player, kVerbCount> Runner::players() {
  const std::pair<Verb, Player> rows[] = {
      {Verb::Device, &Runner::playDevice},
      {Verb::Section, &Runner::playSection},
      {Verb::Set, &Runner::playPreference},
      {Verb::Write, &Runner::playPreference},
      {Verb::Unset, &Runner::playPreference},
      {Verb::PreferencesFile, &Runner::playPreferencesFile},
      {Verb::Launch, &Runner::playControl},
      {Verb::Kill, &Runner::playControl},
      {Verb::Assertion, &Runner::playControl},
      {Verb::Home, &Runner::playControl},
      {Verb::Lock, &Runner::playControl},
      {Verb::Unlock, &Runner::playControl},
      {Verb::Copy, &Runner::playCopy},
      {Verb::CopyURL, &Runner::playCopy},
      {Verb::Settings, &Runner::playSettings},
      {Verb::Hostile, &Runner::playHostile},
      {Verb::Restart, &Runner::playRestart},
      {Verb::Reboot, &Runner::playReboot},
      {Verb::Wait, &Runner::playWait},
      {Verb::Expect, &Runner::playExpect},
      {Verb::ExpectNo, &Runner::playExpectNo},
      {Verb::Repeat, nullptr},
      {Verb::End, nullptr},
  };
  std::array<Player, kVerbCount> table{};
  std::array<bool, kVerbCount> given{};
  for (const auto &[verb, play] : rows) {
    const auto index = static_cast<size_t>(verb);
    // Thrown while compiling: a constant cannot be made of a table that is wrong.
    if (given[index])
      throw std::logic_error("a verb with two players");
    given[index] = true;
    table[index] = play;
  }
  // Repeat and End pass this check because they have a row, though its player is null; dispatch
  // refuses them when they are played.
  for (bool g : given)
    if (!g)
      throw std::logic_error("a verb without a player");
  return table;
}

bool Runner::dispatch(const Command &command) {
  // Being constexpr is what makes the compiler run the checks in players().
  static constexpr std::array<Player, kVerbCount> table = players();
  // Otherwise the reason of an earlier line would show up in this one's record.
  shortfall_.clear();
  const Player play = table[static_cast<size_t>(command.verb)];
  if (!play)
    throw std::logic_error("\"" + command.name + "\" is not played alone");
  // Leaves before the mark is moved, so an expectation right after a heading still looks back to
  // the action before it.
  if (command.verb == Verb::Section)
    return playSection(command);
  // Each line that is not an expectation moves the mark, a wait included: after "launch", "wait 2"
  // and "expect", the search starts where the wait began. An event that was read before the wait
  // no longer counts.
  if (!command.isExpectation()) {
    readEvents();
    since_ = events().size();
  }
  // Replaces the count that play put there: an expectation's events thus begin at the action it
  // speaks of.
  played_.back().eventsFrom = since_;
  // Said at once, a file or pipe being read as it grows too: the line that plays now.
  if (narrator_.narration() == Narration::Events && command.verb != Verb::Device) {
    std::printf("> %s\n", command.source.c_str());
    std::fflush(stdout);
  }
  const bool held = (this->*play)(command);
  // Read once more so that events the player caused fall within this line's range, which play
  // closes next.
  readEvents();
  return held;
}

// Returns 0 when the lines played all held and 1 otherwise. With onToNextSection a failure skips
// the rest of its section: if a line of the first section fails, the lines up to the next heading
// are passed over, that section is played, and the status stays 1.
int Runner::play(const std::vector<Command> &commands, bool onToNextSection) {
  int status = 0;
  bool skipping = false;
  for (const Command &command : commands) {
    if (skipping && command.verb != Verb::Section)
      continue;
    skipping = false;
    try {
      if (play(command))
        continue;
    } catch (const std::exception &error) {
      // A thrown error has not gone through fail, so its section is marked here.
      if (!sections_.empty())
        sections_.back().held = false;
      // An interruption is no failure of the line: said as what it is, and the run ends.
      if (interrupted()) {
        std::printf("interrupted at line %d\n", command.line);
        return 1;
      }
      std::printf("FAILED: device error: %s\n", error.what());
      // Without a device the later sections have nothing to run on, so the run ends even when it
      // was to go on.
      if (!device_)
        return 1;
    }
    // Reached both by a line that did not hold and by a device error.
    status = 1;
    if (!onToNextSection)
      return status;
    skipping = true;
  }
  return status;
}

} // namespace bm::sim
