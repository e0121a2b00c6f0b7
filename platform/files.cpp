/*
 * Writes a file by filling a temporary one and renaming it over the target, and makes uniquely
 * named folders in /tmp. Failures are thrown as std::runtime_error with the system's error text.
 */
#include "bm/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace bm::platform {

void writeFileWhole(const std::string &path, std::string_view bytes) {
  // The temporary lies beside the target because rename() replaces a file in one step only within
  // one file system.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0)
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0644); // as a file the writer made itself
  const char *at = bytes.data();
  size_t left = bytes.size();
  int error = 0;
  while (left > 0 && !error) {
    const ssize_t written = ::write(fd, at, left);
    // An interrupted write is neither an error nor progress, so the loop tries again with the same
    // bytes.
    if (written < 0 && errno != EINTR)
      error = errno;
    else if (written > 0) {
      at += written;
      left -= size_t(written);
    }
  }
  if (::close(fd) != 0 && !error)
    error = errno;
  if (!error && std::rename(temporary.c_str(), path.c_str()) != 0)
    error = errno;
  if (error) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
  }
}

std::string makeTempFolder(const std::string &prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a folder in /tmp: " + std::string(std::strerror(errno)));
  return pattern;
}

} // namespace bm::platform
