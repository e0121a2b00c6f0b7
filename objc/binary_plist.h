// A check of a binary property list ("bplist00") before GNUstep's parser reads it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bm::objc {

// Whether bytes hold a well-formed binary property list: every object inside it, every reference
// to an object of it, no cycle, nesting at most maxDepth, and a parse that makes at most
// maxObjects objects (a shared object is parsed once per place it is shared). Linear in the
// size, without recursion.
bool isBoundedBinaryPropertyList(const uint8_t *bytes, size_t length, unsigned maxDepth,
                                 uint64_t maxObjects);

} // namespace bm::objc
