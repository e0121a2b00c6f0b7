// The general pasteboard, shared by every process of the device: one item (a string or a URL)
// and a change count that every write moves by one.
#pragma once

#include "bm/wire/protocol.h"

#include <cstdint>
#include <string>

namespace bm::deviced {

class Pasteboard {
public:
  Pasteboard() = default;
  Pasteboard(const Pasteboard &) = delete;
  Pasteboard &operator=(const Pasteboard &) = delete;
  ~Pasteboard();

  uint32_t changeCount() const { return changeCount_; }
  uint32_t kind() const { return static_cast<uint32_t>(kind_); }
  // The item's text, when it came in its packet.
  const std::string &text() const { return text_; }
  // The sealed memory file that holds a longer item, or -1.
  int file() const { return file_; }

  // Stores an item; false for a kind it does not know or a text holding a NUL.
  bool set(uint32_t kind, const std::string &text);
  // Stores an item held in a memory file of length bytes, which the pasteboard then owns; false
  // (the file still the caller's) for an unknown kind, a file that is not sealed against change
  // or not of that length, a length beyond wire::kMaxPasteboardText, or a text holding a NUL.
  bool set(uint32_t kind, int file, uint32_t length);

private:
  static bool knownKind(uint32_t kind);
  void replace(uint32_t kind, std::string text, int file);

  uint32_t changeCount_ = 0;
  wire::PasteboardKind kind_ = wire::PasteboardKind::None;
  std::string text_;
  int file_ = -1;
};

} // namespace bm::deviced
