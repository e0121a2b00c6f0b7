#include "narration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bm::sim {

namespace {

using platform::TimelineEvent;

bool fromSafari(const TimelineEvent &event) {
  return event.field("id") == "com.apple.mobilesafari";
}
bool fromSpringBoard(const TimelineEvent &event) {
  return event.field("id") == "com.apple.springboard";
}
// A task assertion whose limit Brightmantle lifted, for an application.
bool unlimited(const TimelineEvent &event) {
  return event.field("limited") == "no" && !fromSpringBoard(event);
}
// An assertion the application took under an identifier of its own.
bool ownAssertion(const TimelineEvent &event) {
  const std::string identifier = event.field("identifier");
  return !identifier.empty() && identifier != "UIKitBackgroundCompletionTask";
}
bool ownUnlimited(const TimelineEvent &event) { return unlimited(event) && ownAssertion(event); }
// What the Settings application could not do for its user.
bool refused(const TimelineEvent &event) { return event.field("result") == "refused"; }
// The injection platform's own lines are left out.
bool notThePlatforms(const TimelineEvent &event) { return !event.field("text").starts_with("MS:"); }

// What the story says of an event: the first row of its name whose condition holds. "{KEY}" is
// the event's field KEY, "{process}" the process that told it; empty words leave the event out.
struct Phrase {
  const char *event;
  const char *words;
  bool (*when)(const TimelineEvent &) = nullptr; // always when none
};

constexpr Phrase kPhrases[] = {
    {"device.boot", "The device boots: iOS {ios}, CoreFoundation {cf}"},
    {"device.lock", "The user locks the device"},
    {"device.unlock", "The user unlocks the device"},
    {"device.sleep", "The device goes to sleep: every application is paused"},
    {"device.wake", "The device wakes up"},
    {"idlesleep.allow", "SpringBoard lets the device sleep when idle ({via})"},
    {"app.launch", "SpringBoard launches {id} in the {mode}"},
    {"app.suspend", "{id} is suspended", fromSafari},
    {"app.suspend", "{id} is suspended: it stops playing"},
    {"app.active", "{id} is in front"},
    {"app.background", "{id} goes to the background"},
    // SpringBoard's own watch is left out.
    {"app.task.begin", "", fromSpringBoard},
    {"app.task.begin", "{id} begins a background task"},
    {"app.task.expire", "", fromSpringBoard},
    {"app.task.expire", "{id}'s background time is up: its expiration handler runs"},
    {"app.task.end", "", fromSpringBoard},
    {"app.task.end", "{id} ends its background task"},
    {"app.assertion", "{process} keeps {id}'s assertion \"{identifier}\" without a time limit",
     ownUnlimited},
    {"app.assertion", "", ownAssertion},
    {"app.assertion", "{process} keeps {id}'s background task without a time limit", unlimited},
    {"app.assertion", ""},
    {"app.kill", "{id} is killed"},
    {"app.exit", "{id} has exited"},
    {"banner", "Banner: {title} - {message}"},
    {"notification", "Notification: {body}"},
    {"tab", "{browser} opens {url} in a new tab"},
    {"readinglist.add", "Reading list: {url} added (\"{preview}\")"},
    {"settings.rows", "Settings shows {pane} with {count} rows"},
    {"settings.set", "Settings stores {key} = {value}"},
    {"settings.done", "Settings cannot: {why}", refused},
    {"settings.done", ""},
    {"log", "{process} logs: {text}", notThePlatforms},
    {"log", ""},
};

std::string fill(const char *words, const TimelineEvent &event) {
  std::string text;
  for (const char *at = words; *at;) {
    const char *close = *at == '{' ? std::strchr(at, '}') : nullptr;
    if (!close) {
      text += *at++;
      continue;
    }
    const std::string key(at + 1, close);
    text += key == "process" && event.field("process").empty() ? event.process : event.field(key);
    at = close + 1;
  }
  return text;
}

// A pane as a person reads it: its name, then its rows' keys one a line.
void showPane(const TimelineEvent &event) {
  std::printf("  %8.3f  Settings shows %s (%s rows)\n", event.seconds, event.field("pane").c_str(),
              event.field("count").c_str());
  const std::string keys = event.field("keys");
  for (size_t start = 0; start < keys.size();) {
    const size_t comma = std::min(keys.find(',', start), keys.size());
    std::printf("              %s\n", keys.substr(start, comma - start).c_str());
    start = comma + 1;
  }
}

} // namespace

std::string fieldsText(const TimelineEvent &event) {
  std::string text;
  for (const auto &[key, value] : event.fields)
    text += " " + key + "=" + (value.find(' ') != std::string::npos ? "\"" + value + "\"" : value);
  return text;
}

std::string Narrator::inWords(const TimelineEvent &event) {
  // An application that plays is told every fifth tick.
  if (event.name == "app.tick") {
    const std::string id = event.field("id");
    const int n = ++ticks_[id];
    return n % 5 == 1 ? id + " plays (tick " + std::to_string(n) + ")" : "";
  }
  for (const Phrase &phrase : kPhrases)
    if (event.name == phrase.event && (!phrase.when || phrase.when(event)))
      return fill(phrase.words, event);
  return event.name + fieldsText(event);
}

void Narrator::tell(const TimelineEvent &event) {
  if (narration_ == Narration::Live && event.name == "app.tick")
    return;
  if (narration_ == Narration::Shell && event.name == "settings.rows") {
    showPane(event);
  } else if (narration_ != Narration::Story) {
    std::printf("  %8.3f  %-12s %s%s\n", event.seconds, event.process.c_str(), event.name.c_str(),
                fieldsText(event).c_str());
  } else if (const std::string words = inWords(event); !words.empty()) {
    std::printf("  %6.1fs  %s\n", event.seconds, words.c_str());
  }
  std::fflush(stdout);
}

} // namespace bm::sim
