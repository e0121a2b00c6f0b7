#include "pasteboard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace bm::deviced {

using wire::PasteboardKind;

Pasteboard::~Pasteboard() {
  if (file_ >= 0)
    ::close(file_);
}

bool Pasteboard::knownKind(uint32_t kind) {
  return kind == uint32_t(PasteboardKind::String) || kind == uint32_t(PasteboardKind::URL);
}

void Pasteboard::replace(uint32_t kind, std::string text, int file) {
  if (file_ >= 0)
    ::close(file_);
  kind_ = static_cast<PasteboardKind>(kind);
  text_ = std::move(text);
  file_ = file;
  ++changeCount_;
}

bool Pasteboard::set(uint32_t kind, const std::string &text) {
  if (!knownKind(kind) || text.find('\0') != std::string::npos)
    return false;
  replace(kind, text, -1);
  return true;
}

bool Pasteboard::set(uint32_t kind, int file, uint32_t length) {
  if (!knownKind(kind) || length == 0 || length > wire::kMaxPasteboardText)
    return false;
  // Sealed, so that neither its bytes nor its size can change after this check.
  constexpr int kRequired = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  struct stat status {};
  const int seals = ::fcntl(file, F_GET_SEALS);
  if (::fstat(file, &status) || !S_ISREG(status.st_mode) || seals < 0 ||
      (seals & kRequired) != kRequired || static_cast<uint64_t>(status.st_size) != length)
    return false;
  void *bytes = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file, 0);
  if (bytes == MAP_FAILED)
    return false;
  const bool holdsNul = std::memchr(bytes, '\0', length) != nullptr;
  ::munmap(bytes, length);
  if (holdsNul)
    return false;
  replace(kind, std::string(), file);
  return true;
}

} // namespace bm::deviced
