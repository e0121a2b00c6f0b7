// Foundation as the platform has it, where GNUstep differs in a way the system depends on.
#pragma once

#include "objc/property_list.h"

#include <objc/runtime.h>

#include <string>

namespace bm::platform {

// The property list stored in a file, in any of the platform's forms, or nil: the bridge's
// reading, which deviced shares.
using objc::readPropertyList;

// The number all of text spells ("30", "-2.5", "1e3"), as a property list stores it: an integer
// when whole, otherwise a real; autoreleased. nil when the text is not a finite number.
id numberFromText(const std::string &text);

// Makes +[NSDictionary dictionaryWithContentsOfFile:] and -[NSDictionary initWithContentsOfFile:]
// read XML and binary property lists and answer nil quietly for anything that is not a
// dictionary, as the platform does; makes -[NSString stringByAppendingString:] raise for nil, as
// the platform's does. Every process of the device and every test process runs this
// once at start; later calls change nothing.
void installFoundationBehaviour();

} // namespace bm::platform
