// Property lists read from files as the platform reads them.
#pragma once

#include <objc/runtime.h>

#include <string>

namespace bm::objc {

// The property list stored in a file, in any of the platform's forms (XML, binary, text), as an
// autoreleased object; nil, quietly, when the file is missing, empty or not a property list.
// A binary list is checked before GNUstep's parser reads it, so a broken or hostile file answers
// nil instead of being read past its end.
id readPropertyList(const std::string &path);

} // namespace bm::objc
