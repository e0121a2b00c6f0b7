// The model that bmsim explore checks walks against, on small made-up histories: each promise
// kept, and each broken in the way a fault would break it.
#include "explore_model.h"
#include "explore_walk.h"
#include "generations.h"
#include "promised.h"
#include "promises.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <set>

namespace bm::sim::explore {
namespace {

const InstalledApps kApps{"com.example.radio", "com.apple.mobilesafari", "com.google.chrome.ios",
                          "com.apple.Preferences"};

struct Line {
  double began;
  std::string text;
  double took = 0.01;
};

struct Event {
  double seconds;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

// The history with these lines as its steps, in the order they began.
History withLines(History history, std::vector<Line> lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line &a, const Line &b) { return a.began < b.began; });
  int number = 2;
  for (const Line &line : lines) {
    std::optional<Command> command = parseLine(line.text, number++, kApps, history.device);
    EXPECT_TRUE(command) << line.text;
    history.steps.push_back({*command, line.began, line.began + line.took});
  }
  return history;
}

History historyOf(const std::string &ios, std::initializer_list<Line> lines,
                  std::initializer_list<Event> events, double end) {
  History history;
  history.device.ios = ios;
  history.device.coreFoundation = coreFoundationOf(ios);
  history = withLines(history, lines);
  for (const Event &event : events)
    history.events.push_back({event.seconds, "SpringBoard", event.name, event.fields});
  history.end = end;
  return history;
}

struct Case {
  std::string name;
  History history;
  const char *broken; // the property the history breaks; empty when it keeps every one
};

const char *const kRadio = "com.example.radio";
const char *const kSafari = "com.apple.mobilesafari";

// A history of Safari: launched at 1, sent to the background at 1.1, a copy of a URL at copied,
// its tab at 3.5 (and a second one when twice) at address, each with its banner.
// A banner of Safari's, from iOS 7, telling of a tab opened for url.
std::vector<std::pair<std::string, std::string>> openedBanner(const std::string &url) {
  return {{"title", "Safari"},
          {"message", "Opened " + url},
          {"section", "com.apple.mobilesafari"},
          {"via", "_queueBulletin:"}};
}

History withEvents(History history, const std::vector<Event> &events);

History safariTab(double copied, std::initializer_list<Line> before = {}, bool twice = false,
                  const std::string &address = "http://example.com/a") {
  std::vector<Line> lines(before);
  lines.push_back({copied, "copy \"see http://example.com/a\""});
  lines.push_back({1, "launch com.apple.mobilesafari"});
  std::vector<Event> events{{1.0, "app.launch", {{"id", kSafari}, {"mode", "foreground"}}},
                            {1.05, "app.active", {{"id", kSafari}}},
                            {1.1, "app.background", {{"id", kSafari}}},
                            {3.5, "tab", {{"browser", kSafari}, {"url", address}}}};
  if (twice)
    events.push_back({3.6, "tab", {{"browser", kSafari}, {"url", address}}});
  History history = withLines(historyOf("7.0", {}, {}, 6), lines);
  for (const Event &event : events)
    history.events.push_back({event.seconds, "MobileSafari", event.name, event.fields});
  // Each tab told of by a banner of Safari's, as Notification is on unless the lines say not.
  for (const double at : twice ? std::vector<double>{3.5, 3.6} : std::vector<double>{3.5})
    history = withEvents(history, {{at + 0.05, "banner", openedBanner("http://example.com/a")}});
  return history;
}

// The radio, enabled at 0.5, launched at 1 and sent to the background with a task at 1.1.
std::vector<Event> keptRadio(std::initializer_list<Event> more) {
  std::vector<Event> events{{1.0, "app.launch", {{"id", kRadio}, {"mode", "foreground"}}},
                            {1.05, "app.active", {{"id", kRadio}}},
                            {1.1, "app.background", {{"id", kRadio}}},
                            {1.1, "app.task.begin", {{"id", kRadio}}}};
  events.insert(events.end(), more);
  return events;
}

History withEvents(History history, const std::vector<Event> &events) {
  for (const Event &event : events)
    history.events.push_back({event.seconds, "SpringBoard", event.name, event.fields});
  std::stable_sort(history.events.begin(), history.events.end(),
                   [](const auto &a, const auto &b) { return a.seconds < b.seconds; });
  return history;
}

std::vector<Case> cases() {
  const std::string enable = "write BMEnable-com.example.radio true";
  std::vector<Case> all;
  // URLs: a tab answers a copy made after its browser's watch started, once.
  all.push_back({"tab of a copy made after the launch", safariTab(2), ""});
  {
    // How the tab was opened: in front of the page shown, not animated; Chrome's plain.
    const auto opened = [&](Fields how, const char *browser = kSafari) {
      History history = safariTab(2);
      for (auto &event : history.events)
        if (event.name == "tab") {
          event.fields.insert(event.fields.end(), how.begin(), how.end());
          event.fields.front().second = browser;
        }
      return history;
    };
    all.push_back(
        {"a tab opened in front", opened({{"in-background", "no"}, {"animated", "no"}}), ""});
    all.push_back({"a tab opened behind the page",
                   opened({{"in-background", "yes"}, {"animated", "no"}}), "tabsOpenInFront"});
    all.push_back({"a tab opened animated", opened({{"in-background", "no"}, {"animated", "yes"}}),
                   "tabsOpenInFront"});
    all.push_back({"a Chrome tab of another transition",
                   opened({{"transition", "2"}}, "com.google.chrome.ios"), "tabsOpenInFront"});
  }
  all.push_back({"tab of a copy made before the launch", safariTab(0.5), "urlsAnswerCopies"});
  all.push_back({"two tabs of one copy", safariTab(2, {}, true), "urlsAnswerCopies"});
  // The tab came within a millisecond of its copy: the stamps cannot tell which came first.
  all.push_back({"tab as its copy was made", safariTab(3.5007), ""});
  all.push_back({"tab before its copy", safariTab(3.6), "urlsAnswerCopies"});
  all.push_back({"tab while Safari's option was off",
                 safariTab(2, {{0.2, "set OpenTabBackgroundSafari false"}}), "urlsAnswerCopies"});
  all.push_back({"tab while nothing was openable", safariTab(2, {{0.2, "set Openable false"}}),
                 "urlsAnswerCopies"});
  {
    History inFront = safariTab(5);
    inFront.events.insert(inFront.events.begin() + 3,
                          {{1.2, "MobileSafari", "app.active", {{"id", kSafari}}},
                           {5.5, "MobileSafari", "app.background", {{"id", kSafari}}}});
    inFront.events.back().seconds = 6;
    inFront.end = 8;
    all.push_back({"tab of a copy made while Safari was in front", inFront, "urlsAnswerCopies"});
    // Back in front at 1.2, its watch's last pass over by 4.2, a copy at 5 and its tab at 5.5;
    // unless the device, locked, went to sleep before that pass: Safari stood still, and the
    // pass came once it ran again.
    const auto frontThenCopied = [&](bool asleep) {
      History history = safariTab(5);
      for (auto &event : history.events)
        if (event.name == "tab" || event.name == "banner")
          event.seconds += 2;
      history = withEvents(history, {{1.2, "app.active", {{"id", kSafari}}}});
      if (asleep)
        history = withEvents(history, {{1.2, "device.lock", {}}, {1.3, "device.sleep", {}}});
      history.end = 8;
      return history;
    };
    all.push_back({"tab of a copy made with Safari in front, its watch's last pass over",
                   frontThenCopied(false), "urlsAnswerCopies"});
    all.push_back({"tab of a copy made with Safari in front, asleep before its watch's last pass",
                   frontThenCopied(true), ""});
    // In front for a moment, and back before its watch's last pass: the same watch goes on.
    History moment = safariTab(2);
    moment.events.insert(moment.events.begin() + 3,
                         {{1.8, "MobileSafari", "app.active", {{"id", kSafari}}},
                          {2.3, "MobileSafari", "app.background", {{"id", kSafari}}}});
    all.push_back({"tab of a copy made while Safari was in front for a moment", moment, ""});
  }
  const auto readingList = [&](double copied, bool told = true) {
    std::initializer_list<Event> added{
        {copied + 0.9, "readinglist.add", {{"url", "http://example.com/r"}}}};
    std::initializer_list<Event> addedAndTold{
        {copied + 0.9, "readinglist.add", {{"url", "http://example.com/r"}}},
        {copied + 0.95,
         "banner",
         {{"message", "Added to ReadingList see http://example.com/r"},
          {"section", "com.apple.mobilesafari"},
          {"via", "observer:addBulletin:forFeed:"}}}};
    return historyOf(
        "7.0", {{0.5, "set AddToReadingList true"}, {copied, "copy \"see http://example.com/r\""}},
        told ? addedAndTold : added, 4);
  };
  all.push_back({"reading list of a copy made after the option came on", readingList(1), ""});
  all.push_back({"reading list of a copy made before the option came on", readingList(0.2),
                 "urlsAnswerCopies"});
  all.push_back({"reading-list item not told of", readingList(1, false), "tabsAndItemsAnnounced"});
  {
    // Turned off and on again within the watch's last pass, the watch goes on and answers a copy
    // made meanwhile; after a longer spell off it starts afresh and does not.
    const auto offAndOn = [&](double copied, double onAgain) {
      return withEvents(withLines(readingList(1), {{0.6, "set AddToReadingList false"},
                                                   {copied, "copy \"see http://example.com/s\""},
                                                   {onAgain, "set AddToReadingList true"}}),
                        {{onAgain + 0.9, "readinglist.add", {{"url", "http://example.com/s"}}},
                         {onAgain + 0.95,
                          "banner",
                          {{"message", "Added to ReadingList see http://example.com/s"},
                           {"section", "com.apple.mobilesafari"},
                           {"via", "observer:addBulletin:forFeed:"}}}});
    };
    History shortSpell = offAndOn(0.65, 0.7);
    shortSpell.end = 6;
    all.push_back({"reading list of a copy made while off for a moment", shortSpell, ""});
    History longSpell = offAndOn(4.9, 5);
    longSpell.end = 8;
    all.push_back(
        {"reading list of a copy made while off for long", longSpell, "urlsAnswerCopies"});
  }
  {
    // Two taps of one row at one moment, the first storing the option as it was and the second
    // turning it over: each stored what the Settings app recorded while it answered that tap, in
    // turn. The item comes when the second turned it on.
    const auto tappedTwice = [&](bool second) {
      const auto tap = [](bool on) {
        return std::string("settings set AddToReadingList ") + (on ? "true" : "false");
      };
      const auto stored = [](bool on) {
        return Event{1.5, "settings.set", {{"key", "AddToReadingList"}, {"value", on ? "1" : "0"}}};
      };
      const Event done{1.5, "settings.done", {{"result", "done"}}};
      std::vector<Event> events{stored(!second), done, stored(second), done};
      if (second)
        events.insert(events.end(), {{2.4, "readinglist.add", {{"url", "http://example.com/r"}}},
                                     {2.45,
                                      "banner",
                                      {{"message", "Added to ReadingList see http://example.com/r"},
                                       {"section", "com.apple.mobilesafari"},
                                       {"via", "observer:addBulletin:forFeed:"}}}});
      const Line before{0.1, std::string("set AddToReadingList ") + (second ? "false" : "true")};
      return withEvents(
          withLines(historyOf("7.0", {}, {}, 6), {before,
                                                  {1.5, tap(!second)},
                                                  {1.5, tap(second)},
                                                  {1.5, "copy \"see http://example.com/r\""}}),
          events);
    };
    all.push_back({"reading list of a copy after taps of its option off and on at one moment",
                   tappedTwice(true), ""});
    all.push_back({"no reading list of a copy after taps of its option on and off at one moment",
                   tappedTwice(false), ""});
  }
  all.push_back(
      {"copy answered by no tab",
       withLines(historyOf("7.0",
                           {{1, "launch com.apple.mobilesafari"},
                            {2, "copy \"see http://example.com/a\""}},
                           {{1.0, "app.launch", {{"id", kSafari}, {"mode", "foreground"}}},
                            {1.05, "app.active", {{"id", kSafari}}},
                            {1.1, "app.background", {{"id", kSafari}}}},
                           6),
                 {}),
       "copiesAnsweredWhileOptionsOn"});
  {
    const std::string mobilized = "http://www.instapaper.com/m?u=http://example.com/a";
    all.push_back({"tab through the mobilizer",
                   safariTab(2, {{0.2, "set Mobilizer true"}}, false, mobilized), ""});
    all.push_back({"tab of the plain URL while the mobilizer was on",
                   safariTab(2, {{0.2, "set Mobilizer true"}}), "copiesAnsweredWhileOptionsOn"});
    // What a tap in the Settings app stored is what it recorded storing: none when its row was
    // not shown.
    const Line tapped{0.2, "settings set Mobilizer true"};
    const Event stored{0.6, "settings.set", {{"key", "Mobilizer"}, {"value", "1"}}};
    all.push_back({"tab through the mobilizer after a tap that stored it",
                   withEvents(safariTab(2, {tapped}, false, mobilized), {stored}), ""});
    all.push_back(
        {"tab of the plain URL after a tap that stored nothing", safariTab(2, {tapped}), ""});
    all.push_back({"tab through the mobilizer after a tap that stored nothing",
                   safariTab(2, {tapped}, false, mobilized), "urlsAnswerCopies"});
    all.push_back({"tab of the plain URL after a tap that stored the mobilizer",
                   withEvents(safariTab(2, {tapped}), {stored}), "copiesAnsweredWhileOptionsOn"});
    all.push_back({"tab through the mobilizer while it was off", safariTab(2, {}, false, mobilized),
                   "urlsAnswerCopies"});
  }
  {
    // Notification: told of at once while on, never while off, a local notification below iOS 5.
    History quiet = safariTab(2, {{0.2, "set Notification false"}});
    all.push_back({"banner while Notification was off", quiet, "tabsAndItemsAnnounced"});
    std::erase_if(quiet.events, [](const auto &event) { return event.name == "banner"; });
    all.push_back({"no banner while Notification was off", quiet, ""});
    History silent = safariTab(2);
    std::erase_if(silent.events, [](const auto &event) { return event.name == "banner"; });
    all.push_back({"a tab not told of", silent, "tabsAndItemsAnnounced"});
    // Ended right after its tab, before it could tell of it.
    all.push_back({"a tab not told of by a browser ended at once",
                   withEvents(withLines(silent, {{3.54, "kill com.apple.mobilesafari"}}),
                              {{3.55, "app.exit", {{"id", kSafari}}}}),
                   ""});
    // On the device's own clock a moment holds many events, in the order they happened: the tab
    // came before the browser's end and relaunch of the same moment.
    all.push_back({"a tab at the moment its browser was killed and relaunched",
                   withEvents(withLines(safariTab(2, {{0.3, "write BMAutoRelaunchEnable-"
                                                            "com.apple.mobilesafari true"}}),
                                        {{3.495, "kill com.apple.mobilesafari"}}),
                              {{3.5, "app.exit", {{"id", kSafari}}},
                               {3.5, "app.launch", {{"id", kSafari}, {"mode", "background"}}}}),
                   ""});
    // A suspended browser hears of a change only once it runs again: resumed, it may answer a
    // copy by the options it held.
    const std::string chrome = "com.google.chrome.ios";
    History resumed = historyOf("4.2",
                                {{0.5, "set OpenTabBackgroundChrome true"},
                                 {1, "launch com.google.chrome.ios"},
                                 {1.1, "home"},
                                 {19, "set Openable false"},
                                 {20, "copy-url http://example.com/u6"},
                                 {20.02, "launch com.google.chrome.ios"}},
                                {}, 25);
    for (const Event &event :
         std::vector<Event>{{1.0, "app.launch", {{"id", chrome}, {"mode", "foreground"}}},
                            {1.05, "app.active", {{"id", chrome}}},
                            {1.1, "app.background", {{"id", chrome}}},
                            {7.0, "app.suspend", {{"id", chrome}}},
                            {20.03, "app.active", {{"id", chrome}}},
                            {20.03, "tab", {{"browser", chrome}, {"url", "http://example.com/u6"}}},
                            {20.03,
                             "notification",
                             {{"body", "Opened http://example.com/u6"}, {"action", "Open"}}}})
      resumed.events.push_back({event.seconds, "Chrome", event.name, event.fields});
    all.push_back({"a tab of a browser resumed after a change it could not hear", resumed, ""});
    // The same URL copied twice: its first tab while Notification was off, the second's banner
    // after Notification came on, within the first's time to be told of.
    History toldOnce = safariTab(2, {{0.1, "set Notification false"},
                                     {3.55, "copy \"see http://example.com/a\""},
                                     {3.6, "set Notification true"}});
    std::erase_if(toldOnce.events, [](const auto &event) { return event.name == "banner"; });
    all.push_back(
        {"a banner of the second of two tabs alike, the first while Notification was off",
         withEvents(toldOnce,
                    {{4.5, "tab", {{"browser", kSafari}, {"url", "http://example.com/a"}}},
                     {4.55, "banner", openedBanner("http://example.com/a")}}),
         ""});
    // A tap in the Settings app lands some time after it: a line's own write just after it may
    // come first, and the tap's value stay.
    History tapped = withEvents(
        safariTab(2, {{0.1, "settings set Notification false"}, {0.2, "set Notification true"}}),
        {{1.5, "settings.set", {{"key", "Notification"}, {"value", "0"}}}});
    std::erase_if(tapped.events, [](const auto &event) { return event.name == "banner"; });
    all.push_back({"no banner after a tap and a write of Notification", tapped, ""});
    History old = silent;
    old.device.ios = "4.2";
    old.device.coreFoundation = coreFoundationOf("4.2");
    History notified = withEvents(
        old,
        {{3.55, "notification", {{"body", "Opened http://example.com/a"}, {"action", "Open"}}}});
    all.push_back({"a tab told of by a local notification below iOS 5", notified, ""});
    all.push_back({"a tab told of by a banner below iOS 5",
                   withEvents(old, {{3.55, "banner", openedBanner("http://example.com/a")}}),
                   "tabsAndItemsAnnounced"});
  }
  all.push_back(
      {"banner without a tab",
       historyOf("7.0", {}, {{2, "banner", {{"title", "Safari"}, {"message", "Opened http://x/"}}}},
                 3),
       "bannersAnswerTabs"});

  // Kept tasks: an enabled application's task never runs out.
  all.push_back(
      {"an enabled radio's task runs out",
       withEvents(historyOf("7.0", {{0.5, enable}, {1, "launch com.example.radio"}}, {}, 12),
                  keptRadio({{8, "app.task.expire", {{"id", kRadio}}}})),
       "keptTasksNeverRunOut"});
  all.push_back(
      {"an enabled radio is suspended (iOS 5)",
       withEvents(historyOf("5.0", {{0.5, enable}, {1, "launch com.example.radio"}}, {}, 12),
                  keptRadio({{8, "app.suspend", {{"id", kRadio}}}})),
       "keptTasksNeverRunOut"});
  all.push_back(
      {"a radio enabled after its task began runs out",
       withEvents(historyOf("7.0", {{1, "launch com.example.radio"}, {2, enable}}, {}, 12),
                  keptRadio({{8, "app.task.expire", {{"id", kRadio}}}})),
       ""});

  // A task's assertion: unlimited with Enabled and BMEnable- on, and keeping the device awake
  // while unlocked unless Enabled and immediate sleep are on; on both owners of the assertions.
  const auto assertion = [&](const std::string &ios, std::initializer_list<Line> settings,
                             const char *limited, const char *prevents) {
    return withEvents(historyOf(ios, settings, {}, 4),
                      {{1.0, "app.launch", {{"id", kRadio}, {"mode", "foreground"}}},
                       {1.1, "app.task.begin", {{"id", kRadio}}},
                       {1.11,
                        "app.assertion",
                        {{"id", kRadio}, {"limited", limited}, {"prevents-sleep", prevents}}}});
  };
  const Line disabled{0.2, "set Enabled false"};
  const Line immediate{0.3, "write BMImmediatelyIdleSleepEnable-com.example.radio true"};
  // A tap in the Settings app stores the whole file as it read it: a line's write of another key
  // made meanwhile may be undone.
  all.push_back(
      {"an assertion limited after a tap undid BMEnable-",
       withEvents(assertion("7.0", {{0.1, "settings set AddToReadingList false"}, {0.5, enable}},
                            "yes", "yes"),
                  {{0.9, "settings.set", {{"key", "AddToReadingList"}, {"value", "0"}}}}),
       ""});
  for (const char *ios : {"7.0", "5.1"}) {
    all.push_back({"a kept task's assertion", assertion(ios, {{0.5, enable}}, "no", "yes"), ""});
    all.push_back({"a kept task's assertion limited", assertion(ios, {{0.5, enable}}, "yes", "yes"),
                   "tasksAsTheirSwitchesSay"});
    all.push_back({"a task's assertion without BMEnable-", assertion(ios, {}, "yes", "yes"), ""});
    all.push_back({"a task's assertion unlimited without BMEnable-",
                   assertion(ios, {}, "no", "yes"), "tasksAsTheirSwitchesSay"});
    all.push_back({"an assertion unlimited with Enabled off",
                   assertion(ios, {disabled, {0.5, enable}}, "no", "yes"),
                   "tasksAsTheirSwitchesSay"});
    all.push_back(
        {"an assertion with immediate sleep", assertion(ios, {immediate}, "yes", "no"), ""});
    all.push_back({"an assertion keeping the device awake with immediate sleep",
                   assertion(ios, {immediate}, "yes", "yes"), "tasksAsTheirSwitchesSay"});
    all.push_back({"an assertion not keeping the device awake with Enabled off",
                   assertion(ios, {disabled, immediate}, "yes", "no"), "tasksAsTheirSwitchesSay"});
  }

  // An assertion under the application's own identifier, by the library's tests of it: backboardd
  // takes "Called by " and the process's own name, and "Called by Brightmantle"; SpringBoard the
  // background task's identifier alone; the immediate sleep that identifier alone everywhere.
  const auto own = [&](const std::string &ios, std::initializer_list<Line> settings,
                       const char *identifier, const char *limited, const char *prevents) {
    return withEvents(historyOf(ios, settings, {}, 4),
                      {{1.0, "app.launch", {{"id", kRadio}, {"mode", "foreground"}}},
                       {1.11,
                        "app.assertion",
                        {{"id", kRadio},
                         {"identifier", identifier},
                         {"limited", limited},
                         {"prevents-sleep", prevents}}}});
  };
  const struct {
    const char *ios, *identifier;
    bool enabled;
    const char *limited, *prevents, *broken;
  } owned[] = {
      {"7.0", "Called by Radio", true, "no", "yes", ""},
      {"7.0", "Called by Radio", true, "yes", "yes", "tasksAsTheirSwitchesSay"},
      {"6.0", "Called by Radio, from -[RadioAppDelegate play:]", true, "no", "yes", ""},
      {"7.0", "Called by Radio", false, "no", "yes", "tasksAsTheirSwitchesSay"},
      {"7.0", "Called by Brightmantle", true, "no", "yes", ""},
      {"7.0", "Called by MobileSafari", true, "yes", "yes", ""},
      {"7.0", "Called by MobileSafari", true, "no", "yes", "tasksAsTheirSwitchesSay"},
      {"7.0", "Called by radio", true, "no", "yes", "tasksAsTheirSwitchesSay"},
      {"7.0", "Called by com.example.radio", true, "no", "yes", "tasksAsTheirSwitchesSay"},
      {"7.0", "called by Radio", true, "no", "no", ""},
      {"7.0", "called by Radio", true, "yes", "no", "tasksAsTheirSwitchesSay"},
      {"7.0", "called by Radio", true, "no", "yes", "tasksAsTheirSwitchesSay"},
      {"5.1", "Called by Radio", true, "yes", "yes", ""},
      {"5.1", "Called by Radio", true, "no", "yes", "tasksAsTheirSwitchesSay"},
      {"5.1", "Called by Brightmantle", true, "no", "yes", "tasksAsTheirSwitchesSay"},
      {"5.1", "UIKitBackgroundCompletionTask", true, "no", "yes", ""},
  };
  for (const auto &c : owned)
    all.push_back({std::string("an assertion \"") + c.identifier + "\" at " + c.ios +
                       (c.enabled ? ", enabled" : "") + ": limited=" + c.limited,
                   c.enabled ? own(c.ios, {{0.5, enable}}, c.identifier, c.limited, c.prevents)
                             : own(c.ios, {}, c.identifier, c.limited, c.prevents),
                   c.broken});
  // The immediate sleep takes the background task's identifier alone.
  all.push_back({"an assertion called by its process keeping the device awake with immediate sleep",
                 own("7.0", {{0.5, enable}, immediate}, "Called by Radio", "no", "yes"), ""});
  all.push_back({"an assertion called by its process not keeping it awake with immediate sleep",
                 own("7.0", {{0.5, enable}, immediate}, "Called by Radio", "no", "no"),
                 "tasksAsTheirSwitchesSay"});

  // Sleep: only locked, and not before PreventSleepTime while a kept task runs.
  const auto lockedRadio = [&](std::initializer_list<Line> more, double slept) {
    std::vector<Line> lines{{0.5, enable}, {1, "launch com.example.radio"}, {2, "lock"}};
    lines.insert(lines.end(), more);
    return withEvents(withLines(historyOf("7.0", {}, {}, 30), lines),
                      keptRadio({{2.01, "device.lock", {}}, {slept, "device.sleep", {}}}));
  };
  all.push_back({"sleep 11 s after the lock", lockedRadio({}, 13), ""});
  // The lock button pressed again while locked starts the delay anew.
  const auto pressedAgain = [&](double slept) {
    return withEvents(lockedRadio({{5, "lock"}}, slept),
                      {{5.01, "device.lock", {{"again", "yes"}}}});
  };
  all.push_back({"sleep 11 s after the lock pressed again", pressedAgain(16), ""});
  all.push_back({"sleep 11 s after the first lock, 8 s after it was pressed again",
                 pressedAgain(13), "sleepOnlyLockedAndAfterPreventSleepTime"});
  all.push_back(
      {"sleep 3 s after the lock", lockedRadio({}, 5), "sleepOnlyLockedAndAfterPreventSleepTime"});
  all.push_back({"sleep 11 s after the lock with PreventSleepTime 15",
                 lockedRadio({{0.2, "set PreventSleepTime 15"}}, 13),
                 "sleepOnlyLockedAndAfterPreventSleepTime"});
  // PreventSleepTime set as the lock came: the library may have either value, but never less
  // than the lesser.
  all.push_back({"sleep 11 s after a lock as PreventSleepTime 15 was set",
                 lockedRadio({{1.8, "set PreventSleepTime 15"}}, 13), ""});
  all.push_back({"sleep 3 s after a lock as PreventSleepTime 15 was set",
                 lockedRadio({{1.8, "set PreventSleepTime 15"}}, 5),
                 "sleepOnlyLockedAndAfterPreventSleepTime"});
  {
    // Its task ended before the lock; the lock sent it back to the background and a new task
    // began in the same moment as the sleep.
    History raced = lockedRadio({}, 2.01);
    raced = withEvents(raced, {{1.5, "app.task.end", {{"id", kRadio}}},
                               {2.01, "app.task.begin", {{"id", kRadio}}}});
    all.push_back({"sleep at the lock as a task began with it", raced, ""});
    // That task won the race and kept the device awake past the lock: until PreventSleepTime.
    History kept = lockedRadio({}, 8);
    kept = withEvents(kept, {{1.5, "app.task.end", {{"id", kRadio}}},
                             {2.01, "app.task.begin", {{"id", kRadio}}}});
    all.push_back({"sleep 6 s after the lock while a task that began with it runs", kept,
                   "sleepOnlyLockedAndAfterPreventSleepTime"});
  }
  {
    // Locked again hard on an unlock that came after PreventSleepTime had passed: the owner of
    // the assertions may see the lock before the unlock's message.
    const auto relocked = [&](double lockedAgain, double slept) {
      return withEvents(lockedRadio({{14, "unlock"}, {lockedAgain, "lock"}}, 13),
                        {{14.01, "device.unlock", {}},
                         {lockedAgain + 0.01, "device.lock", {}},
                         {lockedAgain + slept, "device.sleep", {}}});
    };
    all.push_back({"sleep at a lock hard on an unlock", relocked(14.011, 0.02), ""});
    all.push_back({"sleep at a lock a second after an unlock", relocked(15, 0.02),
                   "sleepOnlyLockedAndAfterPreventSleepTime"});
    all.push_back({"sleep 5 s after a lock hard on an unlock", relocked(14.011, 5),
                   "sleepOnlyLockedAndAfterPreventSleepTime"});
  }
  {
    // Its process ended, its task with it, before the lock.
    History ended = lockedRadio({{1.5, "kill com.example.radio"}}, 3);
    ended = withEvents(ended, {{1.51, "app.exit", {{"id", kRadio}}}});
    all.push_back(
        {"sleep a second after the lock when the kept application has exited", ended, ""});
  }
  all.push_back(
      {"sleep at once with immediate sleep",
       lockedRadio({{0.3, "write BMImmediatelyIdleSleepEnable-com.example.radio true"}}, 2.5), ""});
  const auto unlocked = [](double slept) {
    return historyOf("7.0", {{1, "lock"}, {2, "unlock"}},
                     {{1.01, "device.lock", {}},
                      {1.02, "device.sleep", {}},
                      {2.01, "device.unlock", {}},
                      {slept, "device.sleep", {}}},
                     6);
  };
  all.push_back({"sleep while unlocked", unlocked(4), "sleepOnlyLockedAndAfterPreventSleepTime"});
  all.push_back({"sleep decided as the unlock came", unlocked(2.1), ""});

  // Relaunch and start-up, from iOS 6.
  const auto killedRadio = [&](const std::string &ios, std::initializer_list<Event> more) {
    return withEvents(historyOf(ios,
                                {{0.5, "write BMAutoRelaunchEnable-com.example.radio true"},
                                 {1, "launch com.example.radio"},
                                 {2, "kill com.example.radio"}},
                                {}, 6),
                      keptRadio(more));
  };
  all.push_back(
      {"relaunched after its exit",
       killedRadio("6.0", {{2.05, "app.exit", {{"id", kRadio}}},
                           {2.1, "app.launch", {{"id", kRadio}, {"mode", "background"}}}}),
       ""});
  all.push_back({"not relaunched after its exit",
                 killedRadio("6.0", {{2.05, "app.exit", {{"id", kRadio}}}}),
                 "relaunchAfterEveryExit"});
  {
    // Killed in front a moment after its launch: the walk's launch was spent on the process that
    // exited, and cannot stand for the relaunch.
    const auto justLaunched = [&](std::initializer_list<Line> more,
                                  std::initializer_list<Event> events) {
      std::vector<Line> lines{{0.5, "write BMAutoRelaunchEnable-com.example.radio true"},
                              {1, "launch com.example.radio"},
                              {1.011, "kill com.example.radio"}};
      lines.insert(lines.end(), more);
      return withEvents(withLines(historyOf("7.0", {}, {}, 6), lines), events);
    };
    const Event launched{1.005, "app.launch", {{"id", kRadio}, {"mode", "foreground"}}};
    const Event exited{1.03, "app.exit", {{"id", kRadio}}};
    all.push_back({"not relaunched after an exit right after its launch",
                   justLaunched({}, {launched, exited}), "relaunchAfterEveryExit"});
    all.push_back(
        {"launched again by the walk after an exit right after its launch",
         justLaunched(
             {{1.04, "launch com.example.radio"}},
             {launched, exited, {1.06, "app.launch", {{"id", kRadio}, {"mode", "foreground"}}}}),
         ""});
  }
  all.push_back(
      {"relaunched with relaunch off",
       withEvents(historyOf("6.0", {{1, "launch com.example.radio"}, {2, "kill com.example.radio"}},
                            {}, 6),
                  keptRadio({{2.05, "app.exit", {{"id", kRadio}}},
                             {2.1, "app.launch", {{"id", kRadio}, {"mode", "background"}}}})),
       "relaunchAfterEveryExit"});
  all.push_back(
      {"not relaunched with relaunch off, then relaunched after an exit with it on",
       withEvents(historyOf("7.1",
                            {{1, "launch com.example.radio"},
                             {2, "kill com.example.radio"},
                             {3, "write BMAutoRelaunchEnable-com.example.radio true"},
                             {3.5, "launch com.example.radio"},
                             {4, "kill com.example.radio"}},
                            {}, 8),
                  keptRadio({{2.0, "app.exit", {{"id", kRadio}}},
                             {3.5, "app.launch", {{"id", kRadio}, {"mode", "foreground"}}},
                             {4.0, "app.exit", {{"id", kRadio}}},
                             {4.0, "app.launch", {{"id", kRadio}, {"mode", "background"}}}})),
       ""});
  all.push_back({"not relaunched before iOS 6",
                 killedRadio("5.1", {{2.05, "app.exit", {{"id", kRadio}}}}), ""});
  const auto rebooted = [&](std::initializer_list<Event> more) {
    std::vector<Event> events{{0, "device.boot", {}}, {2.5, "device.boot", {}}};
    events.insert(events.end(), more);
    return withEvents(
        historyOf("8.0",
                  {{0.5, "write BMStartUpEnable-com.example.radio true"}, {2, "reboot", 0.6}}, {},
                  9),
        events);
  };
  all.push_back({"launched at boot",
                 rebooted({{2.7, "app.launch", {{"id", kRadio}, {"mode", "background"}}}}), ""});
  all.push_back({"not launched at boot", rebooted({}), "launchAfterEveryBoot"});
  {
    History offAtBoot = rebooted({{2.7, "app.launch", {{"id", kRadio}, {"mode", "background"}}}});
    offAtBoot.steps.front() = withLines(historyOf("8.0", {}, {}, 9),
                                        {{0.5, "write BMStartUpEnable-com.example.radio false"}})
                                  .steps.front();
    all.push_back({"launched at boot with start-up off", offAtBoot, "launchAfterEveryBoot"});
  }
  {
    // On the device's own clock the walk's first lines may play at the moment the device line
    // booted: the radio killed and relaunched, then a reboot, all at 0.01. The relaunch is not
    // the reboot's.
    const auto rebootedAtOnce = [&](bool launchedAtBoot) {
      std::vector<Event> events{{0.01, "device.boot", {}},
                                {0.01, "app.launch", {{"id", kRadio}, {"mode", "foreground"}}},
                                {0.01, "app.exit", {{"id", kRadio}}},
                                {0.01, "app.launch", {{"id", kRadio}, {"mode", "background"}}},
                                {0.21, "device.boot", {}}};
      if (launchedAtBoot)
        events.push_back({0.4, "app.launch", {{"id", kRadio}, {"mode", "background"}}});
      return withEvents(historyOf("8.0",
                                  {{0.01, "write BMAutoRelaunchEnable-com.example.radio true"},
                                   {0.01, "launch com.example.radio"},
                                   {0.01, "kill com.example.radio"},
                                   {0.01, "reboot", 0.2}},
                                  {}, 9),
                        events);
    };
    all.push_back(
        {"relaunched at the first boot's moment, then rebooted", rebootedAtOnce(false), ""});
    all.push_back({"relaunched at the first boot's moment, then rebooted and launched at boot",
                   rebootedAtOnce(true), "launchAfterEveryBoot"});
  }

  // The hidden group: at the fourth over-scroll past the threshold, not before.
  const auto overscrolled = [&](int counted, bool revealed, bool rowByRow = false) {
    std::vector<Line> lines{{1, "settings open"}};
    std::vector<Event> events{
        {1.0, "app.launch", {{"id", "com.apple.Preferences"}, {"mode", "foreground"}}},
        {1.05, "app.active", {{"id", "com.apple.Preferences"}}},
        {1.1,
         "settings.rows",
         {{"pane", "BrightmantlePreferenceController"},
          {"keys", "Enabled,PreventSleepTime"},
          {"count", "2"}}},
        {1.1, "settings.done", {{"command", "open"}, {"result", "done"}}}};
    // Each line answered as it ends, after what it made the pane do.
    const auto overscroll = [&](double at, const char *points) {
      lines.push_back({at, std::string("settings overscroll ") + points});
      events.push_back({at + 0.01,
                        "settings.done",
                        {{"command", std::string("overscroll ") + points}, {"result", "done"}}});
    };
    overscroll(1.5, "40"); // short of the threshold: not counted
    for (int i = 0; i < counted; ++i)
      overscroll(2.0 + i, "80");
    // During the last over-scroll: the group's rows come one at a time, each shown, its header
    // first.
    const double last = 1.0 + counted + 0.005;
    if (revealed && rowByRow)
      events.push_back({last,
                        "settings.rows",
                        {{"pane", "BrightmantlePreferenceController"},
                         {"keys", "Enabled,PreventSleepTime"},
                         {"count", "3"}}});
    if (revealed)
      events.push_back({last,
                        "settings.rows",
                        {{"pane", "BrightmantlePreferenceController"},
                         {"keys", "Enabled,PreventSleepTime,Mobilizer"},
                         {"count", "4"}}});
    return withEvents(withLines(historyOf("7.0", {}, {}, 10), lines), events);
  };
  all.push_back({"revealed at the fourth over-scroll", overscrolled(4, true), ""});
  all.push_back(
      {"revealed at the fourth over-scroll, a row at a time", overscrolled(4, true, true), ""});
  all.push_back({"revealed at the third over-scroll, a row at a time", overscrolled(3, true, true),
                 "hiddenGroupAtFourthOverscroll"});
  all.push_back({"revealed at the third over-scroll", overscrolled(3, true),
                 "hiddenGroupAtFourthOverscroll"});
  all.push_back({"not revealed at the fourth over-scroll", overscrolled(4, false),
                 "hiddenGroupAtFourthOverscroll"});
  all.push_back({"three over-scrolls, hidden", overscrolled(3, false), ""});
  // On the device's clock the lines after the fourth over-scroll may begin at its moment: a new
  // open and its over-scrolls too. The rows belong to the line the Settings app was answering.
  const auto atOneMoment = [&](int revealingDrag) {
    History history = historyOf("7.0", {}, {}, 10);
    std::vector<Line> lines{{1, "settings open"}};
    std::vector<Event> events{
        {1.0, "app.launch", {{"id", "com.apple.Preferences"}, {"mode", "foreground"}}},
        {1.0, "app.active", {{"id", "com.apple.Preferences"}}},
        {1.0,
         "settings.rows",
         {{"pane", "BrightmantlePreferenceController"}, {"keys", "Enabled"}, {"count", "1"}}},
        {1.0, "settings.done", {{"command", "open"}, {"result", "done"}}}};
    const Fields overscrolled{{"command", "overscroll 80"}, {"result", "done"}};
    for (int drag = 1; drag <= 4; ++drag) {
      lines.push_back({2, "settings overscroll 80"});
      if (drag == revealingDrag)
        events.push_back({2,
                          "settings.rows",
                          {{"pane", "BrightmantlePreferenceController"},
                           {"keys", "Enabled,Mobilizer"},
                           {"count", "2"}}});
      events.push_back({2, "settings.done", overscrolled});
    }
    lines.push_back({2, "settings open"});
    events.push_back(
        {2,
         "settings.rows",
         {{"pane", "BrightmantlePreferenceController"}, {"keys", "Enabled"}, {"count", "1"}}});
    events.push_back({2, "settings.done", {{"command", "open"}, {"result", "done"}}});
    for (int drag = 1; drag <= 3; ++drag) {
      lines.push_back({2, "settings overscroll 80"});
      events.push_back({2, "settings.done", overscrolled});
    }
    history = withLines(history, lines);
    for (const Event &event : events)
      history.events.push_back({event.seconds, "Preferences", event.name, event.fields});
    return history;
  };
  all.push_back(
      {"revealed at the fourth over-scroll, then opened anew, at one moment", atOneMoment(4), ""});
  all.push_back({"revealed at the third over-scroll, then opened anew, at one moment",
                 atOneMoment(3), "hiddenGroupAtFourthOverscroll"});
  // A device asleep stands its applications still: the Settings app too.
  all.push_back(
      {"not revealed at the fourth over-scroll of a device gone to sleep",
       withEvents(overscrolled(4, false), {{0.5, "device.lock", {}}, {5.5, "device.sleep", {}}}),
       ""});

  // Ends: an application ends only when the walk (or the system, for a task it did not end)
  // ended it; the system's processes stay.
  all.push_back({"the radio ends by itself",
                 withEvents(historyOf("5.0", {{1, "launch com.example.radio"}}, {}, 6),
                            keptRadio({{3, "app.exit", {{"id", kRadio}}}})),
                 "appsEndOnlyWhenEnded"});
  {
    History failed = historyOf("7.0", {{1, "restart SpringBoard"}}, {}, 3);
    failed.deviceErrorStep = 0;
    failed.deviceError = "SpringBoard ended";
    all.push_back({"SpringBoard ends", failed, "systemProcessesStay"});
  }
  return all;
}

TEST(ExploreModel, EachPromiseKeptAndBroken) {
  for (const Case &each : cases()) {
    SCOPED_TRACE(each.name);
    const std::vector<Violation> found = violations(each.history);
    if (!*each.broken) {
      for (const Violation &violation : found)
        ADD_FAILURE() << violation.property << ": " << violation.what;
      continue;
    }
    // A fault may break other promises too; this one must be among them.
    const auto breaking = std::find_if(found.begin(), found.end(), [&](const Violation &violation) {
      return violation.property == each.broken;
    });
    if (breaking == found.end()) {
      ADD_FAILURE() << each.broken << " expected; found "
                    << (found.empty() ? "nothing"
                                      : found.front().property + ": " + found.front().what);
      continue;
    }
    // What a shrunk walk ends with is a line of the language.
    if (!breaking->expectation.empty())
      EXPECT_NO_THROW(parseLine(breaking->expectation, 99, kApps, each.history.device))
          << breaking->expectation;
  }
}

// A sleep too soon after the lock, in a wait that runs on past PreventSleepTime: the walk is cut
// where the wait ends after the sleep and before PreventSleepTime, so that the right device, which
// sleeps at PreventSleepTime, passes what the faulty one fails.
TEST(ExploreModel, ASleepTooSoonIsCutBeforePreventSleepTime) {
  const std::string enable = "write BMEnable-com.example.radio true";
  for (const double slept : {12.5, 16.0}) {
    SCOPED_TRACE(slept);
    History history = withLines(historyOf("7.0", {}, {}, 30), {{0.2, "set PreventSleepTime 15"},
                                                               {0.5, enable},
                                                               {1, "launch com.example.radio"},
                                                               {2, "lock"},
                                                               {2.1, "wait 20", 20}});
    history =
        withEvents(history, keptRadio({{2.01, "device.lock", {}}, {slept, "device.sleep", {}}}));
    const std::vector<Violation> found = violations(history);
    ASSERT_EQ(found.size(), 1u);
    const Violation &cut = found.front();
    EXPECT_EQ(cut.step, 4u);
    const std::optional<Command> wait = parseLine(cut.shortenedStep, 6, kApps, history.device);
    ASSERT_TRUE(wait && wait->verb == Verb::Wait) << cut.shortenedStep;
    const std::optional<Command> expectation = parseLine(cut.expectation, 7, kApps, history.device);
    ASSERT_TRUE(expectation && expectation->verb == Verb::ExpectNo) << cut.expectation;
    const double ends = 2.1 + wait->seconds + expectation->seconds;
    EXPECT_GT(ends, slept + 0.2);
    EXPECT_LT(ends, 2.01 + 15 - 0.2);
  }
}

TEST(ExploreWalk, ASeedIsOneWalkOfTheLanguage) {
  WalkOptions options;
  options.steps = 60;
  options.generations = generationsIn("all");
  EXPECT_EQ(randomWalk(7, options), randomWalk(7, options));
  EXPECT_NE(randomWalk(7, options), randomWalk(8, options));
  for (uint64_t seed = 0; seed < 200; ++seed) {
    const std::string walk = randomWalk(seed, options);
    EXPECT_NO_THROW(parseScenario(walk, kApps)) << walk;
  }
  options.generations = {"5.1"};
  EXPECT_EQ(randomWalk(3, options).rfind("device ios=5.1 ", 0), 0u);
}

// A person uses the Settings app on an unlocked phone: a device asleep stands it still. The lock is
// the device's, which neither a reboot nor a restart of SpringBoard undoes.
TEST(ExploreWalk, TheSettingsAppIsUsedUnlocked) {
  WalkOptions options;
  options.generations = generationsIn("all");
  int used = 0, afterLockedReboot = 0;
  for (uint64_t seed = 0; seed < 300; ++seed) {
    const std::string walk = randomWalk(seed, options);
    bool locked = false, rebootedLocked = false;
    for (const Command &line : parseScenario(walk, kApps)) {
      if (line.verb == Verb::Lock || line.verb == Verb::Unlock)
        locked = line.verb == Verb::Lock;
      rebootedLocked =
          rebootedLocked || (locked && (line.verb == Verb::Reboot || line.verb == Verb::Restart));
      if (line.verb != Verb::Settings)
        continue;
      EXPECT_FALSE(locked) << "line " << line.line << " of seed " << seed << "\n" << walk;
      ++used;
      afterLockedReboot += rebootedLocked;
    }
  }
  EXPECT_GT(used, 300);
  EXPECT_GT(afterLockedReboot, 10); // the case this is about is among them
}

// A person drags the list of a pane the Settings app shows: one opened since the app last
// started. A drag with no pane open fails its line, and the walk ends there.
TEST(ExploreWalk, AWalkOverscrollsAPaneItOpened) {
  WalkOptions options;
  options.generations = generationsIn("all");
  int dragged = 0;
  for (uint64_t seed = 0; seed < 300; ++seed) {
    const std::string walk = randomWalk(seed, options);
    bool shown = false;
    for (const Command &line : parseScenario(walk, kApps)) {
      if (line.verb == Verb::Reboot || isStep({line}, Verb::Restart, "SpringBoard"))
        shown = false;
      if (line.verb != Verb::Settings)
        continue;
      if (line.arguments[0] == "open")
        shown = true;
      if (line.arguments[0] != "overscroll")
        continue;
      EXPECT_TRUE(shown) << "line " << line.line << " of seed " << seed << "\n" << walk;
      ++dragged;
    }
  }
  EXPECT_GT(dragged, 300);
}

// The value a walk's own lines last gave a setting before a line, or its default.
std::string settingBefore(const std::vector<Command> &lines, const std::string &key, size_t line) {
  std::string value = optionDefault(key);
  for (size_t i = 0; i < line && i < lines.size(); ++i) {
    const Command &command = lines[i];
    const auto &words = command.arguments;
    if ((command.verb == Verb::Set || command.verb == Verb::Write) && words[0] == key)
      value = words[1];
    else if (command.verb == Verb::Settings && words.size() == 3 && words[0] == "set" &&
             words[1] == key)
      value = words[2];
  }
  return value;
}

// A setting's key as the promises' conditions name it: an application's switch by its prefix.
std::string conditionOf(const std::string &key) {
  return key.starts_with("BM") ? key.substr(0, key.find('-') + 1) : key;
}

// Every value of every condition of every promise is brought about, and the promise's action
// taken in it, by walks often enough that a fault in its handling is met within minutes; what the
// walk says it reached holds by its own lines; and every setting the model reads is pursued both
// on and off.
TEST(ExploreWalk, WalksReachWhatThePromisesSpeakOf) {
  WalkOptions options;
  options.steps = 25;
  options.generations = generationsIn("all");
  constexpr int kWalks = 300;
  std::map<std::string, int> walksReaching, walksThatMay;     // by "promise: condition=value"
  std::map<std::string, std::set<std::string>> valuesPursued; // by condition
  for (uint64_t seed = 0; seed < kWalks; ++seed) {
    const Walk walk = randomWalkReaching(seed, options);
    const std::vector<Command> lines = parseScenario(walk.text, kApps);
    std::set<std::string> reached;
    for (const Reached &each : walk.reached) {
      reached.insert(each.promise + ": " + each.condition + "=" + each.value);
      valuesPursued[each.condition].insert(each.value);
      ASSERT_LT(each.line, lines.size());
      // The settings its value wants, as the walk's lines left them where the action began.
      for (const Promise &promise : promises())
        for (const Condition &condition : promise.conditions)
          for (const ConditionValue &value : condition.values) {
            if (promise.name != each.promise || condition.name != each.condition ||
                value.name != each.value)
              continue;
            for (Want want : value.wants) {
              if (want.need != Need::On && want.need != Need::Off)
                continue;
              if (const size_t at = want.key.find("APP"); at != std::string::npos)
                want.key.replace(at, 3, each.app);
              SCOPED_TRACE(each.promise + ": " + each.condition + "=" + each.value + " at line " +
                           std::to_string(each.line) + "\n" + walk.text);
              EXPECT_EQ(isOn(settingBefore(lines, want.key, each.line)), want.need == Need::On)
                  << want.key;
            }
          }
    }
    for (const std::string &target : reached)
      ++walksReaching[target];
    // The walks whose generation has each value.
    const double cf = lines.front().device.coreFoundation;
    for (const Promise &promise : promises())
      for (const Condition &condition : promise.conditions)
        for (const ConditionValue &value : condition.values)
          if ((!promise.fits || promise.fits(cf)) && (!value.fits || value.fits(cf)))
            ++walksThatMay[std::string(promise.name) + ": " + condition.name + "=" + value.name];
  }
  for (const auto &[target, may] : walksThatMay) {
    EXPECT_GE(may, kWalks / 10) << target;
    EXPECT_GE(walksReaching[target], may / 20) << target << " (of " << may << " walks that may)";
  }

  // The settings the model reads, over every history of the cases above.
  std::set<std::string> read;
  for (const Case &each : cases())
    for (const std::string &key : judge(each.history).settingsRead)
      read.insert(conditionOf(key));
  EXPECT_GE(read.size(), 10u);
  for (const std::string &key : read) {
    const std::set<std::string> &values = valuesPursued[key];
    EXPECT_TRUE(key == "PreventSleepTime" ? values.size() == 2
                                          : values.count("on") && values.count("off"))
        << key << " is read by the model but not pursued both ways";
  }
}

} // namespace
} // namespace bm::sim::explore
