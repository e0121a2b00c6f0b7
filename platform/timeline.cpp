#include "bm/timeline.h"

#include "deviced_client.h"

#include <cstdlib>

namespace bm::platform {
namespace {

std::string clean(std::string_view text) {
  std::string cleaned(text);
  for (char &c : cleaned)
    if (c == '\t' || c == '\n' || c == '\r' || c == '\0')
      c = ' ';
  return cleaned;
}

std::vector<std::string> split(const std::string &line, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(line.substr(start, end - start));
  parts.push_back(line.substr(start));
  return parts;
}

} // namespace

std::string TimelineEvent::field(std::string_view key) const {
  for (const auto &[name, value] : fields)
    if (name == key)
      return value;
  return {};
}

bool reportEvent(std::string_view name, std::initializer_list<Field> fields) {
  std::string line = clean(name);
  for (const auto &[key, value] : fields)
    line += "\t" + clean(key) + "=" + clean(value);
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
    if (parts.size() < 3)
      continue;
    TimelineEvent event{std::strtod(parts[0].c_str(), nullptr), parts[1], parts[2], {}};
    for (size_t i = 3; i < parts.size(); ++i) {
      const size_t equals = parts[i].find('=');
      event.fields.emplace_back(parts[i].substr(0, equals),
                                equals == std::string::npos ? "" : parts[i].substr(equals + 1));
    }
    events.push_back(std::move(event));
  }
  if (next)
    *next = from + events.size();
  return events;
}

} // namespace bm::platform
