/*
 * Checks events against a fixed table, sends them as one line of text through the deviced client,
 * and reads such lines back into structures. On the way out, reportEvent looks the name and keys
 * up in the table, cleans the parts, joins them with tabs and sends the result. On the way in,
 * readEvents splits the answer at newlines and tabs, the two characters that cleaning keeps out of
 * names and values. The tables are function statics, built at first use and only read afterwards,
 * so no set-up call has to come first.
 */
#include "bm/timeline.h"

#include "deviced_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bm::platform {
namespace {

// Replaces the characters that would break the line format with spaces, one for one, so the length
// stays the same. A newline left in a logged text would make readEvents see a second line, and a
// tab would start another field. An equals sign is left alone, because the reader cuts at the
// first one only.
std::string clean(std::string_view text) {
  std::string cleaned(text);
  for (char &c : cleaned)
    if (c == '\t' || c == '\n' || c == '\r' || c == '\0')
      c = ' ';
  return cleaned;
}

// Keeps empty parts, so n separators give n + 1 parts: "a,,b" cut at commas gives "a", "" and "b".
// Empty input gives one empty part, never an empty vector, which is why readEvents can take parts
// by index once it has checked their count.
std::vector<std::string> split(const std::string &line, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(line.substr(start, end - start));
  // What follows the last separator, or the whole line when there is none.
  parts.push_back(line.substr(start));
  return parts;
}

} // namespace

// The first field of that name wins. An absent field and one with an empty value both answer an
// empty string, so a caller who must tell them apart has to look through fields itself.
std::string TimelineEvent::field(std::string_view key) const {
  for (const auto &[name, value] : fields)
    if (name == key)
      return value;
  return {};
}

// A kind with an empty field list, such as device.unlock, answers false to any key, so reportEvent
// takes that event only without fields.
bool EventKind::hasField(std::string_view field) const {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto &known) { return known.first == field; });
}

// Each entry gives the event's name, who reports it and when, and its fields with their meanings.
// reportEvent refuses what is not listed, so a new event or field has to be entered here before a
// process can report it.
const std::vector<EventKind> &deviceEventKinds() {
  constexpr std::pair<std::string_view, std::string_view> id{"id",
                                                             "the application's bundle identifier"};
  static const std::vector<EventKind> kinds{
      {"device.boot",
       "bmsim, once the device's system runs",
       {{"ios",
         "the iOS release (\"7.0\"), or \"cf N\" for a device given by its platform version"},
        {"cf", "the platform version (kCFCoreFoundationVersionNumber)"}}},
      {"device.lock",
       "SpringBoard, as the device locks, or as the lock button is pressed again while locked",
       {{"again", "yes when the device was locked already (and the lock path ran again)"}}},
      {"device.unlock", "SpringBoard, as the device unlocks", {}},
      {"device.sleep",
       "the assertion owner, as the device goes to sleep: every application stops",
       {}},
      {"device.wake", "the assertion owner, as the device wakes", {}},
      {"idlesleep.allow",
       "SpringBoard, as it lets the locked device sleep when idle",
       {{"via", "the class whose method allowed it"}}},
      {"app.launch",
       "SpringBoard, as it starts an application",
       {id, {"mode", "foreground or background"}}},
      {"app.active", "the application, as it comes to the front", {id}},
      {"app.background", "the application, as it goes to the background", {id}},
      {"app.tick", "the radio (com.example.radio), each second it plays", {id}},
      {"app.task.begin", "the application, as it begins a background task", {id}},
      {"app.assertion",
       "the assertion owner (backboardd, or SpringBoard before iOS 6), as it takes a background "
       "task's assertion, or one the application takes under an identifier of its own",
       {id,
        {"identifier",
         "the assertion's identifier: UIKitBackgroundCompletionTask for a background task"},
        {"limited", "yes when the task's time runs out, no when it is unlimited"},
        {"prevents-sleep", "yes when the assertion keeps the device awake"}}},
      {"app.task.expire", "the application, as its background time runs out", {id}},
      {"app.task.end", "the application, as it ends a background task", {id}},
      {"app.suspend",
       "the assertion owner and the application, as the application is suspended",
       {id}},
      {"app.kill", "the assertion owner, as it kills an application", {id}},
      {"app.exit", "SpringBoard, as an application's process has ended", {id}},
      {"banner",
       "SpringBoard, as it shows a banner",
       {{"title", "the banner's title"},
        {"message", "its message"},
        {"section", "the bulletin's section (an application's bundle identifier)"},
        {"via", "the method that showed it"}}},
      {"notification",
       "the application, as it presents a local notification",
       {{"body", "the alert's text"},
        {"action", "its action's name"},
        {"sound", "its sound's name"}}},
      {"tab",
       "Safari or Chrome, as it opens a new tab",
       {{"browser", "com.apple.mobilesafari or com.google.chrome.ios"},
        {"url", "the tab's address"},
        {"in-background", "Safari: yes when it opens behind the page shown"},
        {"animated", "Safari: yes when it opens animated"},
        {"transition", "Chrome: the transition's number"},
        {"web-thread", "Safari: locked when the tab was opened holding the web thread's lock"}}},
      {"readinglist.add",
       "SpringBoard, as it adds an item to the reading list",
       {{"url", "the item's address"},
        {"title", "its title"},
        {"preview", "its preview text"},
        {"via", "the method that added it"}}},
      {"log",
       "any process, for each line it logs",
       {{"process", "the process's name"}, {"text", "the line"}}},
      {"settings.rows",
       "the Settings application, as a pane shows its rows",
       {{"pane", "the pane's class"},
        {"count", "how many rows it shows"},
        {"keys", "the keys of its rows, separated by commas"}}},
      {"settings.set",
       "the Settings application, as a control stores its value",
       {{"key", "the preference key"}, {"value", "the value stored (a switch: 1 or 0)"}}},
      {"settings.done",
       "the Settings application, as it has done what bmsim asked of it as its user, or could not",
       {{"command", "what was asked (\"set Mobilizer true\")"},
        {"result", "done or refused"},
        {"why", "why it was refused"}}},
      {"hostile.send",
       "Hostile (com.example.hostile), after it sent a crafted message",
       {{"service", "the service sent to"},
        id,
        {"bytes", "the payload's size"},
        {"sent", "how many messages went"},
        {"result", "ok, or the look-up's or send's error (MACH_SEND_TIMED_OUT)"}}},
      {"injection.load",
       "the injection loader, when asked to measure, after it loaded a library",
       {{"library", "the library's path"},
        {"micros", "how long the load took"},
        {"resident", "the process's resident KiB before"},
        {"added", "the KiB the load added"}}},
      {"load.ping", "a load run's holder application", {{"holder", "the holder's number"}}},
      {"load.probe", "a load run's probe", {{"expression", "compiled or failed"}}},
      {"load.read",
       "a load run's probe, after it read the settings",
       {{"keys", "how many keys it read"}, {"sleep", "PreventSleepTime as read"}}},
      {"load.requests", "a load run's baseline", {{"micros", "how long its requests took"}}},
  };
  return kinds;
}

// Answers null for an unknown name. The pointer leads into the static table, which is not changed
// once built, so callers may keep it and must not free it.
const EventKind *eventKind(std::string_view name) {
  for (const EventKind &kind : deviceEventKinds())
    if (kind.name == name)
      return &kind;
  return nullptr;
}

// The names in table order, gathered once from deviceEventKinds, so the two lists cannot drift
// apart.
const std::vector<std::string_view> &deviceEvents() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const EventKind &kind : deviceEventKinds())
      out.push_back(kind.name);
    return out;
  }();
  return names;
}

// False means either that the name or a key is not in the table, which is also told on stderr, or
// that the call answered a result other than 0, which is not. Fields of the kind that the caller
// leaves out are not complained about.
bool reportEvent(std::string_view name, std::initializer_list<Field> fields) {
  const EventKind *kind = eventKind(name);
  if (!kind) {
    std::fprintf(stderr, "timeline: \"%.*s\" is not an event of the device\n", int(name.size()),
                 name.data());
    return false;
  }
  // The keys are checked before the line is built, so one unknown key stops the whole event rather
  // than sending part of it.
  for (const auto &[key, value] : fields)
    if (!kind->hasField(key)) {
      std::fprintf(stderr, "timeline: \"%.*s\" is not a field of %.*s\n", int(key.size()),
                   key.data(), int(name.size()), name.data());
      return false;
    }
  std::string line = clean(name);
  for (const auto &[key, value] : fields)
    line += "\t" + clean(key) + "=" + clean(value);
  // An overlong line is cut, not refused, so the fields given last are lost first. The cut has to
  // come before the request is filled in, since both of its sizes are taken from the line.
  if (line.size() > wire::kMaxText)
    line.resize(wire::kMaxText);
  // The header's size covers the struct and the text behind it, the last member the text alone: a
  // line of 30 bytes gives sizeof request + 30 and 30.
  wire::TextRequest request{
      {wire::Op::EventReport, static_cast<uint32_t>(sizeof request + line.size())},
      0,
      static_cast<uint32_t>(line.size())};
  return deviced_client::call(&request, sizeof request, line.data(), line.size()).result == 0;
}

// Parses the lines answered for position from; next may be null when the caller does not want to
// read on.
std::vector<TimelineEvent> readEvents(uint64_t from, uint64_t *next) {
  std::vector<TimelineEvent> events;
  wire::EventsRequest request{{wire::Op::EventsRead, sizeof request}, from};
  deviced_client::Answer answer = deviced_client::call(&request, sizeof request);
  const std::string text(answer.bytes.begin(), answer.bytes.end());
  for (const std::string &line : split(text, '\n')) {
    std::vector<std::string> parts = split(line, '\t');
    // Three leading parts are required before any field. This also drops the empty part that split
    // yields after a final newline, or for an empty answer.
    if (parts.size() < 3)
      continue;
    // strtod raises no error: text that is no number becomes 0.
    TimelineEvent event{std::strtod(parts[0].c_str(), nullptr), parts[1], parts[2], {}};
    for (size_t i = 3; i < parts.size(); ++i) {
      // Cut at the first equals sign, so "text=a=b" gives the name "text" and the value "a=b". A
      // part without one, as a cut line can end in, becomes a name with an empty value.
      const size_t equals = parts[i].find('=');
      event.fields.emplace_back(parts[i].substr(0, equals),
                                equals == std::string::npos ? "" : parts[i].substr(equals + 1));
    }
    events.push_back(std::move(event));
  }
  // The position moves by the events parsed: three read from 40 give 43, and none leaves it at
  // from, so the same call can be repeated to poll.
  if (next)
    *next = from + events.size();
  return events;
}

} // namespace bm::platform
