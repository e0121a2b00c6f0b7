/*
 * Keeps a single item, held either as text in memory or as an open sealed file, and swaps it
 * whole. Both ways of setting an item finish their checks before they call replace, so a refused
 * item leaves the old one and its change count as they were.
 */
#include "pasteboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Takes over file, which is -1 when the item lives in text. The previous item's file is closed
// here, so a descriptor obtained earlier from file() is no longer valid afterwards.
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
  // Read in pieces: a sender's file is never mapped into deviced.
  char piece[64 * 1024];
  // A read may return less than asked, so done moves by what arrived. A length of 100000 is read
  // as 65536 and then 34464 bytes; an early end or an error refuses the item.
  for (uint32_t done = 0; done < length;) {
    const ssize_t got = ::pread(file, piece, std::min<size_t>(sizeof piece, length - done), done);
    if (got <= 0 || std::memchr(piece, '\0', size_t(got)))
      return false;
    done += uint32_t(got);
  }
  replace(kind, std::string(), file);
  return true;
}

} // namespace bm::deviced
