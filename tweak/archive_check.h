// A check of a keyed archive's bytes that runs before any parser sees them. The platform's
// archiver writes binary property lists ("bplist00"); both the property-list parser and the
// unarchiver recurse once per level of nesting, so an archive nested deeply enough (a few
// hundred kilobytes of arrays inside arrays) would exhaust the receiving thread's stack.
#pragma once

#include "objc/binary_plist.h"
#include "objc/text_plist.h"

#include <cstddef>
#include <cstdint>

// How deep a banner request may nest, counting both containers (arrays, sets, dictionaries) and
// the archive's object references (UIDs into "$objects"). A real request nests about ten
// levels deep.
inline constexpr unsigned kMaxArchiveDepth = 32;

// How many objects parsing may make. Shared objects are parsed once per place where they are
// shared, so a small archive of arrays that each hold the next one twice would otherwise make
// two to the power of its depth. A real request makes a few dozen.
inline constexpr uint64_t kMaxArchiveObjects = 1 << 16;

// Whether bytes hold a well-formed binary property list whose every object lies inside it, whose
// object graph has no cycle, and whose nesting, counted through containers and through the
// archive's references into its "$objects" array, is at most maxDepth, and whose parse makes at
// most kMaxArchiveObjects objects. Runs in time and memory linear in the size, with no recursion.
inline bool isBoundedBinaryArchive(const uint8_t *bytes, size_t length, unsigned maxDepth) {
  return bm::objc::isBoundedKeyedArchive(bytes, length, maxDepth, kMaxArchiveObjects);
}

// Whether bytes hold an XML property list whose elements nest at most maxDepth deep and which
// has room for at most kMaxArchiveObjects elements (every element starts with a '<', which a text
// holds only escaped), so that parsing it stays within the stack and the object bound.
inline bool isBoundedXMLArchive(const uint8_t *bytes, size_t length, unsigned maxDepth) {
  uint64_t markup = 0;
  for (size_t i = 0; i < length; ++i)
    markup += bytes[i] == '<';
  return markup <= 2 * kMaxArchiveObjects + 8 &&
         bm::objc::isBoundedXMLPropertyList(bytes, length, maxDepth);
}
