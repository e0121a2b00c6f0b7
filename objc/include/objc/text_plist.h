// Checks of the text forms of a property list (XML, and the old-style text form of OpenStep and
// GNUstep) before a parser reads them: GNUstep's text parser recurses once per level of nesting,
// and freeing what either parser made recurses once per level too, so a file nested some
// thousands deep overflows a thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bm::objc {

// Whether bytes hold a complete XML document whose elements nest at most maxDepth deep (the
// plist element counts as one level, each array or dict inside it as one more; every element
// counts, since GNUstep's parser makes containers of elements it meets in unexpected places).
// Comments, CDATA sections, processing instructions and a document type declaration are skipped.
// Refused as well: anything the check cannot read for certain, so that it never counts fewer
// levels than a lenient parser would make: an end tag that does not close the open element, a
// '<' that starts no markup or stands inside a processing instruction (GNUstep's parser reads
// markup there), a reference to an entity other than the five predefined ones and
// character references, a document type declaration with an internal subset (its entities could
// expand into elements), and a document that ends before its markup or its elements do.
// Linear in the size, without recursion; the memory it takes grows with maxDepth alone.
bool isBoundedXMLPropertyList(const uint8_t *bytes, size_t length, unsigned maxDepth);

// Whether bytes hold an old-style text property list whose arrays "( )" and dictionaries "{ }"
// nest at most maxDepth deep. It reads the bytes as GNUstep's parser reads them: quoted strings
// (with their backslash escapes), unquoted strings (in which "//" is text), comments ("//" to the
// end of the line, "/* */") between values, data "<hex digits>", GNUstep's "<*Tvalue>" and
// "<[base64]>". Refused as well: a byte that can start no value, a closing bracket with nothing
// open, and data that is not just hex digits and spaces; after that point GNUstep's parser has
// failed too, so nothing it would read goes unchecked. The end of the bytes ends the check.
// Linear in the size, without recursion.
bool isBoundedOldStylePropertyList(const uint8_t *bytes, size_t length, unsigned maxDepth);

} // namespace bm::objc
