// Property lists read from files as the platform reads them.
#pragma once

#include <objc/runtime.h>

#include <string>

namespace bm::objc {

// The property list stored in a file, in any of the platform's forms (XML, binary, text), as an
// autoreleased object; nil, quietly, when the file is missing, empty or not a property list.
// Only a regular file is read (through a symbolic link too), without waiting: a FIFO, a device or a
// folder in its place answers nil at once, and so does a file of more than 4 MiB. Every form is
// checked before GNUstep's parser reads it (objc/binary_plist.h, objc/text_plist.h), so a broken
// or hostile file answers nil instead of being read past its end or nested deeper than 256 levels.
id readPropertyList(const std::string &path);

} // namespace bm::objc
