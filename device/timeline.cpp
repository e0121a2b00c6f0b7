/*
 * Records reported events in memory and appends each to a log file if one is open; the file and
 * read share one text form, with tab-separated time, process and line.
 */
#include "timeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace bm::deviced {

Timeline::~Timeline() {
  if (fd_ >= 0)
    ::close(fd_);
}

void Timeline::open(const std::string &root) {
  fd_ = ::open((std::filesystem::path(root) / "timeline.log").c_str(),
               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

std::string Timeline::format(const Event &event) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.3f", event.seconds);
  return std::string(stamp) + "\t" + event.process + "\t" + event.line + "\n";
}

bool Timeline::report(const std::string &process, const std::string &line) {
  // The length is given because a plain C string would end before the NUL, leaving it unsearched.
  if (line.empty() || line.find_first_of(std::string("\n\0", 2)) != std::string::npos)
    return false;
  Event event{events_.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - booted_).count(),
              process, line};
  if (fd_ >= 0) {
    const std::string text = format(event);
    if (::write(fd_, text.data(), text.size()) < 0)
      std::fprintf(stderr, "deviced: cannot write the timeline: %s\n", std::strerror(errno));
  }
  events_.push_back(std::move(event));
  return true;
}

std::string Timeline::read(uint64_t from, size_t limit) const {
  std::string lines;
  // Whole lines only: with 40-byte lines and a limit of 100, two are returned, and the caller can
  // go on at from + 2.
  for (uint64_t i = from; i < events_.size(); ++i) {
    const std::string line = format(events_[i]);
    if (lines.size() + line.size() > limit)
      break;
    lines += line;
  }
  return lines;
}

} // namespace bm::deviced
