/*
 * Sends named events to deviced and reads them back as TimelineEvent values. An event travels as
 * one line of text with tabs between its parts, so reportEvent cleans names and values before
 * joining them, and readEvents can split the answer first at newlines, then at tabs.
 */
#include "bm/timeline.h"

#include "deviced_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bm::platform {
namespace {

// Puts a space for each separator: "a\tb" becomes "a b", so a value cannot begin a field or an
// event of its own.
std::string clean(std::string_view text) {
  std::string cleaned(text);
  for (char &c : cleaned)
    if (c == '\t' || c == '\n' || c == '\r' || c == '\0')
      c = ' ';
  return cleaned;
}

// Keeps empty parts: "a::b" split at ':' gives three, and an empty line gives one empty part.
std::vector<std::string> split(const std::string &line, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(line.substr(start, end - start));
  parts.push_back(line.substr(start));
  return parts;
}

} // namespace

// An absent key reads the same as an empty value, and the first of several equal names wins.
std::string TimelineEvent::field(std::string_view key) const {
  for (const auto &[name, value] : fields)
    if (name == key)
      return value;
  return {};
}

// reportEvent refuses a name that is not listed here, so a new event has to be added first.
const std::vector<std::string_view> &deviceEvents() {
  static const std::vector<std::string_view> events{
      "device.boot",   "device.lock",     "device.unlock",  "device.sleep",  "device.wake",
      "app.launch",    "app.active",      "app.background", "app.tick",      "app.task.begin",
      "app.assertion", "app.task.expire", "app.task.end",   "app.suspend",   "app.kill",
      "app.exit",      "banner",          "notification",   "tab",           "readinglist.add",
      "log",           "settings.rows",   "settings.set",   "hostile.send",  "injection.load",
      "load.ping",     "load.probe",      "load.read",      "load.requests", "idlesleep.allow"};
  return events;
}

bool reportEvent(std::string_view name, std::initializer_list<Field> fields) {
  const auto &known = deviceEvents();
  if (std::find(known.begin(), known.end(), name) == known.end()) {
    std::fprintf(stderr, "timeline: \"%.*s\" is not an event of the device\n", int(name.size()),
                 name.data());
    return false;
  }
  std::string line = clean(name);
  for (const auto &[key, value] : fields)
    line += "\t" + clean(key) + "=" + clean(value);
  // The cut is made at the end of the line, so the last fields are the first to go.
  if (line.size() > wire::kMaxText)
    line.resize(wire::kMaxText);
  wire::TextRequest request{
      {wire::Op::EventReport, static_cast<uint32_t>(sizeof request + line.size())},
      0,
      static_cast<uint32_t>(line.size())};
  return deviced_client::call(&request, sizeof request, line.data(), line.size()).result == 0;
}

std::vector<TimelineEvent> readEvents(uint64_t from, uint64_t *next) {
  std::vector<TimelineEvent> events;
  wire::EventsRequest request{{wire::Op::EventsRead, sizeof request}, from};
  deviced_client::Answer answer = deviced_client::call(&request, sizeof request);
  const std::string text(answer.bytes.begin(), answer.bytes.end());
  for (const std::string &line : split(text, '\n')) {
    std::vector<std::string> parts = split(line, '\t');
    // Also drops the empty line that split gives after a final newline or for an empty answer.
    if (parts.size() < 3)
      continue;
    TimelineEvent event{std::strtod(parts[0].c_str(), nullptr), parts[1], parts[2], {}};
    for (size_t i = 3; i < parts.size(); ++i) {
      // Only the first '=' divides: "url=a=b" gives "url" and "a=b". Without one, the whole part
      // is the key and the value is empty.
      const size_t equals = parts[i].find('=');
      event.fields.emplace_back(parts[i].substr(0, equals),
                                equals == std::string::npos ? "" : parts[i].substr(equals + 1));
    }
    events.push_back(std::move(event));
  }
  // Reading from 10 and getting 3 events gives 13, the start of the following read.
  if (next)
    *next = from + events.size();
  return events;
}

} // namespace bm::platform
