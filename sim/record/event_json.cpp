/*
 * Turns a timeline event into a JSON object and back; the two functions share the same four keys,
 * so a change to one needs the other.
 */
#include "event_json.h"

using json = nlohmann::json;

namespace bm::sim {

json eventJson(const platform::TimelineEvent &event) {
  json fields = json::object();
  for (const auto &[key, value] : event.fields)
    fields[key] = value;
  return {{"seconds", event.seconds},
          {"process", event.process},
          {"name", event.name},
          {"fields", std::move(fields)}};
}

platform::TimelineEvent eventFromJson(const json &event) {
  platform::TimelineEvent read{event.at("seconds").get<double>(),
                               event.at("process").get<std::string>(),
                               event.at("name").get<std::string>(),
                               {}};
  // The JSON object is sorted by key, so fields may return in another order.
  for (const auto &[key, value] : event.at("fields").items())
    read.fields.emplace_back(key, value.get<std::string>());
  return read;
}

} // namespace bm::sim
