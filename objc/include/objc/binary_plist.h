// Checks of a binary property list ("bplist00") before a parser reads it: the parsers trust the
// file and recurse once per level of nesting.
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

// The same for a keyed archive, whose nesting and objects also count through the archive's
// references into its "$objects" array (a reference is unarchived once, wherever it is used).
// False when the top object is not a dictionary with a "$objects" array.
bool isBoundedKeyedArchive(const uint8_t *bytes, size_t length, unsigned maxDepth,
                           uint64_t maxObjects);

} // namespace bm::objc
