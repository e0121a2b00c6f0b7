/*
 * Keeps the device's events and the latest value of each told name under one lock, and writes them
 * out as server-sent events for each page. publish and tell add to that store, raise news_ and
 * wake waitForNews; a Stream's next then gathers what its own page has not had yet. Events stay
 * for good, so a page that opens late can have them all, while a told value goes out only as it
 * stands now, skipping versions in between.
 */
#include "feed.h"

#include "event_json.h"
#include "property_json.h"

#include "bm/clock.h"
#include "bm/device_folder.h"
#include "bm/foundation.h"
#include "bm/system_names.h"
#include "objc/bridge.h"

#include <algorithm>

using namespace bm::objc;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace bm::sim {

void Feed::publish(const std::vector<platform::TimelineEvent> &fresh, DeviceClock clock) {
  // Read before the lock is taken, so that no page waits for the disk.
  const std::string preferences = readPreferences();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const platform::TimelineEvent &event : fresh) {
      json told = eventJson(event);
      told["index"] = events_.size();
      events_.push_back(told.dump());
    }
    // With nothing fresh the count stays as it was and the wake-up below lets no waiter through,
    // unless the preferences changed; a new clock reading goes out with a stream's next turn.
    news_ += fresh.size();
    clock_ = clock;
    // As the device's clock is learnt: from the first event read.
    if (wallAtBoot_ < 0 && !fresh.empty())
      wallAtBoot_ = bm::clock::wallSeconds() - clock.now();
    if (!preferences.empty())
      tellLocked("preferences", preferences);
  }
  changed_.notify_all();
}

void Feed::tell(const std::string &name, const json &value) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    tellLocked(name, value.dump());
  }
  changed_.notify_all();
}

void Feed::tellLocked(const std::string &name, std::string data) {
  Told &told = told_[name];
  // Version 0 is a starting value nobody has told yet, so a first "{}" still counts as news
  // although the text is the same.
  if (told.version > 0 && told.data == data)
    return;
  told.data = std::move(data);
  ++told.version;
  ++news_;
}

DeviceClock Feed::clock() {
  std::lock_guard<std::mutex> guard(lock_);
  return clock_;
}

void Feed::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    // Waiters look at the count, not at stopping_, so without this they would sleep on until their
    // timeout.
    ++news_;
  }
  changed_.notify_all();
}

uint64_t Feed::waitForNews(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, timeout, [&] { return news_ != seen; });
  return news_;
}

std::string Feed::readPreferences() {
  deviceThread_.check("the feed's look at the preferences file");
  const std::string path = platform::devicePath(kPreferencesPath);
  std::error_code error;
  const auto stamp = fs::last_write_time(path, error);
  const auto size = error ? 0 : fs::file_size(path, error);
  // A file that cannot be looked at never returns here: it is read at each look, and tellLocked
  // drops the repeated answer.
  if (!error && stamp == stamp_ && size == size_)
    return {};
  stamp_ = error ? fs::file_time_type{} : stamp;
  size_ = error ? 0 : size;
  AutoreleasePool pool;
  json values = toJson(platform::readPropertyList(path));
  return values.is_object() ? values.dump() : "{}";
}

std::optional<std::string> Feed::Stream::next() {
  std::string out;
  std::lock_guard<std::mutex> guard(feed_.lock_);
  if (feed_.stopping_)
    return std::nullopt;
  for (; next_ < feed_.events_.size(); ++next_)
    out += "id: " + std::to_string(next_) + "\ndata: " + feed_.events_[next_] + "\n\n";
  for (const auto &[name, told] : feed_.told_) {
    // A new stream has seen no name, so its first turn sends every told value, even one at version
    // 0.
    const auto seen = seen_.find(name);
    if (seen != seen_.end() && seen->second == told.version)
      continue;
    out += "event: " + name + "\ndata: " + told.data + "\n\n";
    seen_[name] = told.version;
  }
  // On a device clock, the wall time since the clock (and the device with it) began: a boot the
  // machine was slow at is the device's lag, not an offset between the two. Without one, from the
  // first event read.
  const double wall = bm::clock::mode() != bm::clock::Mode::Wall ? bm::clock::wallSeconds()
                      : feed_.wallAtBoot_ < 0                    ? 0
                                              : bm::clock::wallSeconds() - feed_.wallAtBoot_;
  out += "event: clock\ndata: " +
         json{{"seconds", feed_.clock_.now()},
              {"wall", std::max(0.0, wall)},
              {"mode", bm::clock::modeName(bm::clock::mode())}}
             .dump() +
         "\n\n";
  return out;
}

} // namespace bm::sim
