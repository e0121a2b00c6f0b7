#include "promised.h"
#include "promises.h"

#include <algorithm>
#include <map>

namespace bm::sim::explore {

using platform::TimelineEvent;

namespace {

// A notice follows its tab or item at once.
constexpr double kNoticeWithin = 1.5;

} // namespace

// Each banner or notification that a tab was opened follows a tab of that URL, one each.
void bannersAnswerTabs(const HistoryIndex &index, Findings &findings) {
  std::map<std::string, int> tabs;
  for (const TimelineEvent &event : index.events()) {
    if (event.name == "tab") {
      ++tabs[plainURL(event.field("url"))];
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
    findings.judged({{"notice", event.name == "banner" ? "banner" : "local notification"}});
    const std::string url = text.substr(7);
    if (tabs[url]-- > 0)
      continue;
    findings.report(event.name + " \"" + text + "\" without a tab of its own", event.seconds,
                    expectNoLine(event.name, {{field, text}}, 1));
  }
}

// With Notification on, each tab is told of at once, in the generation's way (a local
// notification below iOS 5, a banner of the browser's from then on), naming the URL copied, and
// each reading-list item by a banner of Safari's; with it off, neither is.
void tabsAndItemsAnnounced(const HistoryIndex &index, Findings &findings) {
  const double cf = index.history().device.coreFoundation;
  const bool banners = cf >= kCFCoreFoundationVersionNumber_iOS_5_0;
  const char *tabVia = cf >= kCFCoreFoundationVersionNumber_iOS_7_0
                           ? "_queueBulletin:"
                           : "observer:addBulletin:forFeed:";
  std::vector<bool> used(index.events().size());
  const auto told = [&](size_t i, const Fields &wanted) {
    const TimelineEvent &event = index.events()[i];
    // As an expectation reads them: a value ending in * is the start of the field's.
    return std::all_of(wanted.begin(), wanted.end(), [&](const auto &field) {
      const std::string &value = field.second;
      return value.ends_with('*')
                 ? event.field(field.first).starts_with(value.substr(0, value.size() - 1))
                 : event.field(field.first) == value;
    });
  };
  for (size_t i = 0; i < index.events().size(); ++i) {
    const TimelineEvent &event = index.events()[i];
    const bool tab = event.name == "tab";
    if (!tab && event.name != "readinglist.add")
      continue;
    const double at = event.seconds;
    if (at + kNoticeWithin > index.history().end ||
        index.disturbed(at - kSlack, at + kNoticeWithin) ||
        index.sleptWithin(at - kSlack, at + kNoticeWithin) ||
        (tab && index.endedWithin(event.field("browser"), at, at + kNoticeWithin)))
      continue;
    const auto notification = index.settings().switchOver("Notification", at - kSlack, at);
    if (!notification)
      continue;
    // What tells of it: its event's name and fields.
    const std::string url = plainURL(event.field("url"));
    const std::string browser = tab ? event.field("browser") : kSafari;
    std::string name = "banner";
    Fields wanted;
    if (!tab)
      wanted = {{"message", "Added to ReadingList *"},
                {"section", kSafari},
                {"via", "observer:addBulletin:forFeed:"}};
    else if (banners)
      wanted = {{"message", "Opened " + url}, {"section", browser}, {"via", tabVia}};
    else
      name = "notification", wanted = {{"body", "Opened " + url}, {"action", "Open"}};
    findings.judged(
        {{"Notification", onOff(*notification)},
         {"notice", banners || !tab ? "banner" : "local notification"},
         {"of", tab ? "a tab" : "a reading-list item"},
         {"SpringBoard", index.springBoardRestartedBefore(at) ? "restarted" : "as booted"}});
    // Another tab or item of the same kind near it with Notification maybe on may be what a
    // notice tells of.
    bool twin = false;
    for (size_t j : index.named(event.name))
      if (j != i && std::abs(index.events()[j].seconds - at) <= 2 * kNoticeWithin &&
          (!tab || plainURL(index.events()[j].field("url")) == url))
        twin = true;
    std::optional<size_t> notice;
    for (size_t j : index.named(name)) {
      const double seconds = index.events()[j].seconds;
      if (seconds >= at - kStamps && seconds <= at + kNoticeWithin && !used[j] && told(j, wanted)) {
        notice = j;
        break;
      }
    }
    const std::string what =
        tab ? "the tab of " + url + " in " + browserName(browser) : "the reading-list item " + url;
    if (*notification && !notice) {
      findings.report(what + " was not told of by a " + name + " " + wanted.front().second, at,
                      expectLine(name, {wanted.front()}, kNoticeWithin));
    } else if (notice) {
      // With Notification off, a notice near a twin is the twin's to claim.
      if (*notification || !twin)
        used[*notice] = true;
      if (!*notification && !twin)
        findings.report(what + " was told of by a " + name + " though Notification was off", at,
                        expectNoLine(name, {wanted.front()}, kNoticeWithin));
    }
  }
}

} // namespace bm::sim::explore
