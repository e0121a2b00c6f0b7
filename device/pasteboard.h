// The general pasteboard, shared by every process of the device: one item (a string or a URL)
// and a change count that every write moves by one.
#pragma once

#include <cstdint>
#include <string>

namespace bm::deviced {

class Pasteboard {
public:
  enum Kind : uint32_t { kNone = 0, kString = 1, kURL = 2 };

  uint32_t changeCount() const { return changeCount_; }
  uint32_t kind() const { return kind_; }
  const std::string &text() const { return text_; }
  // Stores an item; false for a kind it does not know or a text holding a NUL.
  bool set(uint32_t kind, const std::string &text);

private:
  uint32_t changeCount_ = 0;
  uint32_t kind_ = kNone;
  std::string text_;
};

} // namespace bm::deviced
