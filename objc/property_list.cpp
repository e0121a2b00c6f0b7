#include "objc/property_list.h"

#include "objc/binary_plist.h"
#include "objc/send.h"
#include "objc/text_plist.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bm::objc {
namespace {

// A property-list file is read whole into memory, then parsed into objects several times its
// size; a preferences file holds a few kilobytes, the largest of the device's own files
// (specifier files, Info files) tens of kilobytes. Four megabytes leave room for any real file.
constexpr size_t kMaxFileSize = size_t{4} << 20;
// GNUstep's parsers, and the release of what they made, recurse once per level of nesting: about
// 4,500 levels fill a 512 KiB stack (a dispatch worker's, which reads an application's settings).
// A real file nests two or three levels deep; 256 is far from both.
constexpr unsigned kMaxDepth = 256;
// Objects a binary list may make (a shared object counts once per place it is shared).
constexpr uint64_t kMaxObjects = 1 << 20;

// Closes the descriptor it was given when it ends.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// The bytes of a regular file of at most kMaxFileSize bytes, in memory from malloc followed by
// kTerminators NULs that are not counted in length; nullptr for anything else. A symbolic link is
// followed (the platform's readers follow one, and a preferences file linked to one kept elsewhere
// is a real set-up), but only to a regular file: the descriptor that was opened is what is judged,
// so a FIFO, a device, a folder or a link to one reads as missing, without waiting on it.
char *readRegularFile(const std::string &path, size_t &length) {
  // GNUstep's text parser compares keywords with strncmp, as if the bytes ended in a NUL, and so
  // reads past a list that ends inside one ("<?x>\n<"): the bytes are followed by NULs.
  constexpr size_t kTerminators = 16;
  // What the path names is not opened unless it is a regular file; since it may change between
  // the look and the opening, the opened descriptor is judged again. Opening a FIFO for reading
  // waits for a writer unless it is opened without blocking.
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return nullptr;
  const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size <= 0 || uint64_t(status.st_size) > kMaxFileSize)
    return nullptr;
  // Read to the end, which may come sooner or later than the size said (the file may change
  // while it is read): the block grows while the bytes keep coming, up to one byte past the bound.
  size_t capacity = size_t(status.st_size) + 1, got = 0;
  auto *bytes = static_cast<char *>(std::malloc(capacity + kTerminators));
  while (bytes) {
    if (got == capacity) {
      char *grown = capacity > kMaxFileSize
                        ? nullptr
                        : static_cast<char *>(std::realloc(
                              bytes, std::min(2 * capacity, kMaxFileSize + 1) + kTerminators));
      if (!grown)
        break;
      bytes = grown;
      capacity = std::min(2 * capacity, kMaxFileSize + 1);
    }
    const ssize_t n = read(file.get(), bytes + got, capacity - got);
    if (n == 0) {
      std::memset(bytes + got, 0, kTerminators);
      length = got;
      return bytes;
    }
    if (n < 0 && errno != EINTR)
      break;
    got += n > 0 ? size_t(n) : 0;
  }
  std::free(bytes);
  return nullptr;
}

// Whether GNUstep's parsers may read these bytes: each form is measured before its parser sees
// it, the form told apart as GNUstep tells it.
bool isBounded(const uint8_t *bytes, size_t length) {
  // A first byte of 0 or 1 makes GNUstep read its own serialized form, which the platform does
  // not know and whose lengths it trusts.
  if (length == 0 || bytes[0] == 0 || bytes[0] == 1)
    return false;
  // The platform's parser refuses a broken binary list; GNUstep's would read past it.
  if (length >= 6 && std::memcmp(bytes, "bplist", 6) == 0)
    return isBoundedBinaryPropertyList(bytes, length, kMaxDepth, kMaxObjects);
  // XML when it starts with "<?" after spaces; the old-style text form otherwise.
  size_t start = 0;
  while (start < length && std::strchr(" \t\r\n\f\b", bytes[start]) && bytes[start] != 0)
    ++start;
  if (length - start > 2 && bytes[start] == '<' && bytes[start + 1] == '?')
    return isBoundedXMLPropertyList(bytes, length, kMaxDepth);
  return isBoundedOldStylePropertyList(bytes, length, kMaxDepth);
}

} // namespace

id readPropertyList(const std::string &path) {
  if (path.empty())
    return nullptr;
  size_t length = 0;
  char *bytes = readRegularFile(path, length);
  if (!bytes)
    return nullptr;
  if (!isBounded(reinterpret_cast<const uint8_t *>(bytes), length)) {
    std::free(bytes);
    return nullptr;
  }
  id data =
      send<id>(objc_getClass("NSData"), selector<"dataWithBytesNoCopy:length:freeWhenDone:">(),
               static_cast<void *>(bytes), NSUInteger{length}, BOOL(YES));
  try {
    return send<id>(objc_getClass("NSPropertyListSerialization"),
                    selector<"propertyListWithData:options:format:error:">(), data, NSUInteger{0},
                    static_cast<void *>(nullptr), static_cast<void *>(nullptr));
  } catch (...) {
    return nullptr;
  }
}

} // namespace bm::objc
