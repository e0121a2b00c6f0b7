// Built with _GLIBCXX_USE_CXX11_ABI=0: the record's first field is the platform's
// reference-counted string.
#include "chrome/record.h"

#include <string>

static_assert(sizeof(std::string) == 8, "the pre-C++11 string ABI");

namespace bm::hosts::chrome {

const char *recordText(const void *record) {
  return static_cast<const std::string *>(record)->c_str();
}

} // namespace bm::hosts::chrome
