#include "bm/host_protocol.h"

namespace bm::platform {

std::string_view whyNotAssertionIdentifier(std::string_view text) {
  if (text.empty())
    return "it is empty";
  if (text.size() > kAssertionIdentifierLimit)
    return "it is longer than 256 bytes";
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The sequence's length and the least code point it may hold (longer forms are refused).
    const size_t length = lead < 0x80                   ? 1
                          : lead >= 0xC2 && lead < 0xE0 ? 2
                          : lead >= 0xE0 && lead < 0xF0 ? 3
                          : lead >= 0xF0 && lead < 0xF5 ? 4
                                                        : 0;
    if (length == 0 || at + length > text.size())
      return "it is not UTF-8";
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80)
        return "it is not UTF-8";
      point = (point << 6) | (next & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000))
      return "it is not UTF-8";
    if (point < 0x20 || (point >= 0x7F && point < 0xA0))
      return "it holds a control character";
    at += length;
  }
  return {};
}

} // namespace bm::platform
