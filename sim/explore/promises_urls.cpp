#include "promises.h"

#include <algorithm>
#include <map>

namespace bm::sim::explore {

using platform::TimelineEvent;

namespace {

// Whether a copy was made while the browser was certainly in front, its watch stopped: a stop lets
// the watch make one more pass, up to a second later.
bool madeInFront(const HistoryIndex &index, const std::string &browser, const Copy &copy) {
  constexpr double kLastPass = 1.5;
  double active = kForever;
  for (size_t i : index.eventsOf(browser)) {
    const TimelineEvent &event = index.events()[i];
    if (event.name == "app.active") {
      active = event.seconds;
    } else if (event.name == "app.background" || event.name == "app.exit" ||
               event.name == "app.launch") {
      if (copy.began > active + kLastPass && copy.ended < event.seconds)
        return true;
      active = kForever;
    }
  }
  return copy.began > active + kLastPass;
}

} // namespace

// Every tab and every reading-list item answers a URL copied after its process's watch started,
// while its options were on, and a copy is answered at most once by each browser.
void urlsAnswerCopies(const HistoryIndex &index, Findings &findings) {
  const std::vector<Copy> &made = index.copies();
  const SettingsInForce &settings = index.settings();
  std::map<std::string, std::vector<bool>> answered; // by browser, one flag a copy
  for (const TimelineEvent &event : index.events()) {
    std::string taker, option, expectation;
    double watchFrom = -kForever;
    const std::string url = event.field("url");
    if (event.name == "tab") {
      taker = event.field("browser");
      option =
          taker == "com.google.chrome.ios" ? "OpenTabBackgroundChrome" : "OpenTabBackgroundSafari";
      watchFrom = index.launchedBefore(taker, event.seconds);
      expectation = expectNoLine("tab", {{"browser", taker}, {"url", url}}, 1);
    } else if (event.name == "readinglist.add") {
      taker = "reading list";
      option = "AddToReadingList";
      // SpringBoard's watch starts with SpringBoard and when the option comes on.
      watchFrom = settings.cameOnBefore(option, event.seconds);
      for (const Step &step : index.steps())
        if (step.began < event.seconds &&
            (isStep(step, Verb::Restart, "SpringBoard") || isStep(step, Verb::Reboot)))
          watchFrom = std::max(watchFrom, step.began);
      expectation = expectNoLine("readinglist.add", {{"url", url}}, 1);
    } else {
      continue;
    }
    std::vector<bool> &used = answered[taker];
    used.resize(made.size());
    bool matched = false;
    for (size_t i = 0; i < made.size() && !matched; ++i) {
      const Copy &copy = made[i];
      if (used[i] || copy.began > event.seconds + kStamps || copy.ended < watchFrom ||
          std::find(copy.urls.begin(), copy.urls.end(), url) == copy.urls.end() ||
          settings.off(option, copy.began, event.seconds) ||
          settings.off("Openable", copy.began, event.seconds) ||
          (event.name == "tab" && madeInFront(index, taker, copy)))
        continue;
      used[i] = matched = true;
    }
    if (!matched)
      findings.report(event.name + " of " + url + " in " + taker +
                          " answers no copy made after its watch started, while its option was "
                          "on, that was not answered already",
                      event.seconds, expectation);
  }
}

// Each banner or notification that a tab was opened follows a tab of that URL, one each.
void bannersAnswerTabs(const HistoryIndex &index, Findings &findings) {
  std::map<std::string, int> tabs;
  for (const TimelineEvent &event : index.events()) {
    if (event.name == "tab") {
      ++tabs[event.field("url")];
      continue;
    }
    std::string text, field;
    if (event.name == "banner") {
      text = event.field("message");
      field = "message";
    } else if (event.name == "notification") {
      text = event.field("body");
      field = "body";
    }
    if (!text.starts_with("Opened "))
      continue;
    const std::string url = text.substr(7);
    if (tabs[url]-- > 0)
      continue;
    findings.report(event.name + " \"" + text + "\" without a tab of its own", event.seconds,
                    expectNoLine(event.name, {{field, text}}, 1));
  }
}

} // namespace bm::sim::explore
