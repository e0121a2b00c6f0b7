// The C++ bridge to the Objective-C runtime and Foundation.
#pragma once

#include "objc/class_builder.h"
#include "objc/nsstring.h"
#include "objc/ref.h"
#include "objc/send.h"
#include "objc/threads.h"
