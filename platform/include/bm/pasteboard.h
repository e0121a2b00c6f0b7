// The device's general pasteboard, as a tool that copies onto it needs to know it.
#pragma once

#include <cstddef>

namespace bm::platform {

// The longest text, in bytes, that the pasteboard holds; a longer one is not copied and the
// pasteboard keeps what it had.
size_t maxPasteboardText();

} // namespace bm::platform
