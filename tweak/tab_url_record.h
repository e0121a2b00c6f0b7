// The record by which Chrome's tab controller takes a URL: 96 bytes, the first a libstdc++
// reference-counted string (the platform's pre-C++11 form) holding the URL's text.
#pragma once

#include <cstdint>
#include <memory>

struct TabURLRecord;

// A record whose text is the given UTF-8 text; the flag 1, every component (0, -1), no pointers.
TabURLRecord *createTabURLRecord(const char *utf8Text);
// Releases the record and its text.
void destroyTabURLRecord(TabURLRecord *record);

// A record owned: destroyed when the owner ends, also when the send that uses it raises.
struct TabURLRecordDestroyer {
  void operator()(TabURLRecord *record) const { destroyTabURLRecord(record); }
};
using OwnedTabURLRecord = std::unique_ptr<TabURLRecord, TabURLRecordDestroyer>;
