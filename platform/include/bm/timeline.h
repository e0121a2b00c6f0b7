// The device's timeline: what its processes report that a person would see or a test checks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bm::platform {

struct TimelineEvent {
  double seconds = 0; // since the device booted
  std::string process;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of a field, empty when absent.
  std::string field(std::string_view key) const;
};

using Field = std::pair<std::string_view, std::string_view>;

// An event a process of the device may report: its name, who reports it and when, and the fields
// it carries, each with what it holds.
struct EventKind {
  std::string_view name;
  std::string_view about;
  std::vector<std::pair<std::string_view, std::string_view>> fields; // name, what it holds
  bool hasField(std::string_view field) const;
};

// Every event a process of the device may report, and so every event a scenario can expect, in
// the order the scenario language's reference lists them.
const std::vector<EventKind> &deviceEventKinds();
// The kind named name; none for an unknown name.
const EventKind *eventKind(std::string_view name);
// Their names, in the same order.
const std::vector<std::string_view> &deviceEvents();

// Puts one event on the timeline; tabs and line breaks in values become spaces. False when the
// name is not one of deviceEvents() or a field is not one of its kind's (said on standard error),
// the device refused it or there is no device.
bool reportEvent(std::string_view name, std::initializer_list<Field> fields = {});

// The events from index `from` on, in order; next is set to the index after the last one read.
std::vector<TimelineEvent> readEvents(uint64_t from, uint64_t *next = nullptr);

} // namespace bm::platform
