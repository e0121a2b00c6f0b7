// A received service message and its out-of-line regions, as the platform delivered them.
#pragma once

#include "messages.h"

#include <CoreFoundation/CoreFoundation.h>

// The payload of a message of size bytes: its first out-of-line region when the platform
// delivered one, else the inline bytes, never past the end of what arrived. A region without an
// address is empty. False when the message names descriptors that the platform did not deliver.
bool locatePayload(ServiceMessage *message, CFIndex size, const uint8_t **bytes, uint32_t *length);

// Gives back every out-of-line region of the message, once: afterwards the message names none.
void releaseRegions(ServiceMessage *message, CFIndex size);
