#include "promised.h"
#include "promises.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace bm::sim::explore {

using platform::TimelineEvent;

namespace {

// A copy is seen at the watch's next pass, a second later at most, and handed on to the main
// thread at once; under load a moment more.
constexpr double kAnswerWithin = 2.5;
// The next pass after a copy: a later copy before it supersedes it.
constexpr double kNextPass = 1.2;
// A stop lets the watch make one more pass after its second's sleep, and a start before that
// pass has ended keeps the same watch going; on a loaded machine the sleep runs long.
constexpr double kLastPass = 3;

const char *tabOption(const std::string &browser) {
  return browser == kChrome ? "OpenTabBackgroundChrome" : "OpenTabBackgroundSafari";
}
// When the watch of a browser that came to the front at a moment has made its last pass: within
// kLastPass of its own running time. A device that went to sleep meanwhile stood it still, and
// the pass comes once it runs again, after the wake.
double lastPassAfter(const HistoryIndex &index, double active) {
  if (active == kForever || !index.sleptWithin(active, active + kLastPass))
    return active + kLastPass;
  for (size_t i : index.named("device.wake"))
    if (index.events()[i].seconds >= active)
      return index.events()[i].seconds + kLastPass;
  return kForever;
}

// Whether a copy was made while the browser was certainly in front, its watch stopped.
bool madeInFront(const HistoryIndex &index, const std::string &browser, const Copy &copy) {
  double active = kForever;
  for (size_t i : index.eventsOf(browser)) {
    const TimelineEvent &event = index.events()[i];
    if (event.name == "app.active") {
      active = event.seconds;
    } else if (event.name == "app.background" || event.name == "app.exit" ||
               event.name == "app.launch") {
      if (copy.began > lastPassAfter(index, active) && copy.ended < event.seconds)
        return true;
      active = kForever;
    }
  }
  return copy.began > lastPassAfter(index, active);
}

// When the browser's watch last started before a copy, as it went to the background or was
// launched into it, if it certainly ran on, in the background, from before the copy until
// `until`: no return to the front, no end, no suspension and no sleep meanwhile.
std::optional<double> watchingThrough(const HistoryIndex &index, const std::string &browser,
                                      const Copy &copy, double until) {
  std::optional<double> started;
  for (size_t i : index.eventsOf(browser)) {
    const TimelineEvent &event = index.events()[i];
    if (event.seconds > until)
      break;
    const bool starts = event.name == "app.background" ||
                        (event.name == "app.launch" && event.field("mode") == "background");
    const bool stops = event.name == "app.active" || event.name == "app.exit" ||
                       event.name == "app.kill" || event.name == "app.suspend" ||
                       event.name == "app.task.expire" || event.name == "app.launch";
    if (starts && event.seconds < copy.began - kSlack)
      started = event.seconds;
    else if (stops || starts)
      started = std::nullopt;
  }
  if (!started || index.disturbed(*started, until) || index.sleptWithin(*started, until))
    return std::nullopt;
  return started;
}

// Another copy of one of the copy's URLs near it, which may be what answers it.
bool copiedAgainNear(const HistoryIndex &index, const Copy &copy) {
  for (const Copy &other : index.copies()) {
    if (&other == &copy || other.began > copy.ended + kAnswerWithin ||
        other.ended < copy.began - kAnswerWithin)
      continue;
    for (const std::string &url : other.urls)
      if (std::find(copy.urls.begin(), copy.urls.end(), url) != copy.urls.end())
        return true;
  }
  return false;
}

// Since when app may have held options older than those in force at a copy: a suspended process
// hears of a change only once it runs again, so for one suspended at the copy (or resumed after
// it), from the start of that suspension. The copy's own start otherwise.
double optionsHeardSince(const HistoryIndex &index, const std::string &app, size_t at,
                         double copied) {
  double from = copied, suspended = kForever;
  for (size_t i : index.eventsOf(app)) {
    if (i >= at)
      break;
    const TimelineEvent &event = index.events()[i];
    if (event.name == "app.suspend") {
      suspended = std::min(suspended, event.seconds);
    } else if (event.name == "app.active" || event.name == "app.launch" ||
               event.name == "app.exit") {
      if (suspended < copied && event.seconds >= copied - kSlack)
        from = suspended;
      suspended = kForever;
    }
  }
  return std::min(from, suspended);
}

// The latest launch of app before the event at index, in the timeline's order: the events of one
// moment come in the order they happened (a device on its own clock stamps many alike).
double launchedBeforeEvent(const HistoryIndex &index, const std::string &app, size_t at) {
  double launched = -kForever;
  for (size_t i : index.eventsOf(app)) {
    if (i >= at)
      break;
    if (index.events()[i].name == "app.launch")
      launched = index.events()[i].seconds;
  }
  return launched;
}

} // namespace

// Every tab and every reading-list item answers a URL copied after its process's watch started,
// while its options were on, at the address the mobilizer option says, and a copy is answered at
// most once by each browser.
void urlsAnswerCopies(const HistoryIndex &index, Findings &findings) {
  const std::vector<Copy> &made = index.copies();
  const SettingsInForce &settings = index.settings();
  std::map<std::string, std::vector<bool>> answered; // by browser, one flag a copy
  for (size_t at = 0; at < index.events().size(); ++at) {
    const TimelineEvent &event = index.events()[at];
    std::string taker, option, expectation;
    double watchFrom = -kForever;
    const std::string address = event.field("url"), url = plainURL(address);
    const bool mobilized = url != address;
    if (event.name == "tab") {
      taker = event.field("browser");
      option = tabOption(taker);
      watchFrom = launchedBeforeEvent(index, taker, at);
      expectation = expectNoLine("tab", {{"browser", taker}, {"url", address}}, 1);
    } else if (event.name == "readinglist.add") {
      taker = "reading list";
      option = "AddToReadingList";
      // SpringBoard's watch starts with SpringBoard and when the option comes on; turned off and
      // on again within the watch's last pass, it goes on.
      watchFrom = settings.cameOnBefore(option, event.seconds, kLastPass + kPostSettles);
      for (const Step &step : index.steps())
        if (step.began < event.seconds &&
            (isStep(step, Verb::Restart, "SpringBoard") || isStep(step, Verb::Reboot)))
          watchFrom = std::max(watchFrom, step.began);
      expectation = expectNoLine("readinglist.add", {{"url", url}}, 1);
    } else {
      continue;
    }
    Fields judged{{"answered by", event.name == "tab" ? browserName(taker) : "the reading list"}};
    std::vector<bool> &used = answered[taker];
    used.resize(made.size());
    bool matched = false;
    for (size_t i = 0; i < made.size() && !matched; ++i) {
      const Copy &copy = made[i];
      const double heard =
          event.name == "tab" ? optionsHeardSince(index, taker, at, copy.began) : copy.began;
      if (used[i] || copy.began > event.seconds + kStamps || copy.ended < watchFrom ||
          std::find(copy.urls.begin(), copy.urls.end(), url) == copy.urls.end() ||
          settings.off(option, heard, event.seconds) ||
          settings.off("Openable", heard, event.seconds) ||
          (event.name == "tab" && madeInFront(index, taker, copy)))
        continue;
      if (event.name == "tab") {
        const auto mobilizer = settings.switchOver("Mobilizer", heard, event.seconds);
        if (mobilizer && *mobilizer != mobilized)
          continue;
        if (mobilizer)
          judged.push_back({"Mobilizer", onOff(*mobilizer)});
      }
      used[i] = matched = true;
    }
    findings.judged(judged);
    if (!matched)
      findings.report(event.name + " of " + address + " in " + taker +
                          " answers no copy made after its watch started, while its options "
                          "said so, that was not answered already",
                      event.seconds, expectation);
  }
}

// Each URL copied while a browser watches in the background, with its option, Openable and its
// option at the watch's start on, is opened in a new tab of that browser (through the mobilizer
// when that is on); while SpringBoard watches with AddToReadingList on, from iOS 6, it is added
// to the reading list. With any of them off, or the browser in front, it is not.
void copiesAnsweredWhileOptionsOn(const HistoryIndex &index, Findings &findings) {
  const SettingsInForce &settings = index.settings();
  const std::vector<Copy> &made = index.copies();
  const double cf = index.history().device.coreFoundation;
  for (size_t c = 0; c < made.size(); ++c) {
    const Copy &copy = made[c];
    const double until = copy.ended + kAnswerWithin;
    if (copy.urls.empty() || until > index.history().end)
      continue;
    const bool superseded = c + 1 < made.size() && made[c + 1].began < copy.ended + kNextPass;
    const auto openable = settings.switchOver("Openable", copy.began, until);
    const bool nearTwin = copiedAgainNear(index, copy);
    // What answered the copy's URLs within the window, of one kind (tab of a browser, or item).
    const auto answers = [&](const std::string &name, const std::string &browser) {
      std::vector<std::string> urls;
      for (size_t i : index.named(name)) {
        const TimelineEvent &event = index.events()[i];
        if (event.seconds >= copy.began - kStamps && event.seconds <= until &&
            (browser.empty() || event.field("browser") == browser))
          urls.push_back(event.field("url"));
      }
      return urls;
    };

    for (const char *browser : {kSafari, kChrome}) {
      const std::string option = tabOption(browser);
      const bool front = madeInFront(index, browser, copy);
      const std::optional<double> watching =
          front ? std::nullopt : watchingThrough(index, browser, copy, until);
      if (!front && !watching)
        continue;
      Fields judged{{"the browser", front ? "in front" : "in the background"}};
      std::optional<bool> expected; // answered or not, when certain
      if (front)
        expected = false;
      const auto optionNow = settings.switchOver(option, copy.began, until);
      const auto optionAtStart =
          watching ? settings.switchOver(option, *watching - kSlack, *watching) : std::nullopt;
      if (watching) {
        if (optionNow == false || optionAtStart == false || openable == false)
          expected = false;
        else if (optionNow && optionAtStart && openable && !superseded)
          expected = true;
      }
      if (!expected)
        continue;
      if (openable)
        judged.push_back({"Openable", onOff(*openable)});
      if (optionNow && (!optionAtStart || *optionAtStart == *optionNow))
        judged.push_back({option, onOff(*optionNow)});
      const std::vector<std::string> tabs = answers("tab", browser);
      if (!*expected) {
        if (nearTwin)
          continue;
        findings.judged(judged);
        for (const std::string &address : tabs)
          if (std::find(copy.urls.begin(), copy.urls.end(), plainURL(address)) != copy.urls.end())
            findings.report(
                std::string(browserName(browser)) + " opened " + address +
                    (front ? ", copied while it was in front"
                           : ", copied while " + option + " or Openable was off"),
                copy.began,
                expectNoLine("tab", {{"browser", browser}, {"url", address}}, kAnswerWithin));
        continue;
      }
      const auto mobilizer = settings.switchOver("Mobilizer", copy.began, until);
      if (!mobilizer)
        continue;
      judged.push_back({"Mobilizer", onOff(*mobilizer)});
      findings.judged(judged);
      for (const std::string &url : copy.urls) {
        const std::string address = *mobilizer ? mobilizerPrefix() + url : url;
        if (std::find(tabs.begin(), tabs.end(), address) == tabs.end())
          findings.report(
              url + " was copied while " + browserName(browser) +
                  " watched in the background with its options on, and no tab of " + address +
                  " came",
              copy.ended,
              expectLine("tab", {{"browser", browser}, {"url", address}}, kAnswerWithin));
      }
    }

    // SpringBoard's watch for the reading list, from iOS 6.
    if (!hasLaunchControl(cf) || index.disturbed(copy.began - kAnswerWithin, until))
      continue;
    const auto adding = settings.switchOver("AddToReadingList", copy.began - kSlack, until);
    if (!adding)
      continue;
    std::optional<bool> expected;
    if (!*adding || openable == false)
      expected = false;
    else if (openable && !superseded &&
             settings.cameOnBefore("AddToReadingList", copy.began, kLastPass + kPostSettles) <
                 copy.began - kPostSettles - kSlack)
      expected = true;
    if (!expected || (!*expected && nearTwin))
      continue;
    Fields judged{{"AddToReadingList", onOff(*adding)}};
    if (openable)
      judged.push_back({"Openable", onOff(*openable)});
    if (*adding)
      judged.push_back({"reading list", cf < kCFCoreFoundationVersionNumber_iOS_7_0
                                            ? "WebReadingList"
                                            : "SSReadingList"});
    findings.judged(judged);
    const std::vector<std::string> items = answers("readinglist.add", "");
    for (const std::string &url : copy.urls) {
      const bool added = std::find(items.begin(), items.end(), url) != items.end();
      if (*expected && !added)
        findings.report(url + " was copied while AddToReadingList was on, and it was not added "
                              "to the reading list",
                        copy.ended, expectLine("readinglist.add", {{"url", url}}, kAnswerWithin));
      else if (!*expected && added)
        findings.report(url + " was added to the reading list, copied while AddToReadingList or "
                              "Openable was off",
                        copy.began, expectNoLine("readinglist.add", {{"url", url}}, kAnswerWithin));
    }
  }
}

// Each new tab opens in front of the page shown: Safari's neither behind it nor animated,
// Chrome's with the plain transition.
void tabsOpenInFront(const HistoryIndex &index, Findings &findings) {
  for (size_t i : index.named("tab")) {
    const TimelineEvent &event = index.events()[i];
    const std::string browser = event.field("browser");
    const Fields wanted = browser == kChrome ? Fields{{"transition", "0"}}
                                             : Fields{{"in-background", "no"}, {"animated", "no"}};
    // Told by a tab of a build that says how it was opened.
    if (std::any_of(wanted.begin(), wanted.end(),
                    [&](const auto &field) { return event.field(field.first).empty(); }))
      continue;
    findings.judged({{"browser", browserName(browser)}});
    for (const auto &[field, value] : wanted)
      if (event.field(field) != value) {
        findings.report(std::string(browserName(browser)) + " opened " + event.field("url") +
                            " with " + field + "=" + event.field(field),
                        event.seconds,
                        expectLine("tab", {{"browser", browser}, {field, value}}, 1));
        break;
      }
  }
}

} // namespace bm::sim::explore
