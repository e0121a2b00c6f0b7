#include "pasteboard.h"

namespace bm::deviced {

bool Pasteboard::set(uint32_t kind, const std::string &text) {
  if (kind < kString || kind > kURL || text.find('\0') != std::string::npos)
    return false;
  kind_ = kind;
  text_ = text;
  ++changeCount_;
  return true;
}

} // namespace bm::deviced
