// Built with _GLIBCXX_USE_CXX11_ABI=0: std::string is the platform's reference-counted string,
// one pointer to characters behind a 24-byte header (length, capacity, reference count).
#include "tab_url_record.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

// Builds a URL record by hand and takes it apart again: raw zeroed memory, a string constructed in
// place in it, then the flag and components, with asserts holding the byte layout.
static_assert(sizeof(std::string) == 8, "the pre-C++11 string ABI");

struct TabURLRecord {
  std::string text;
  uint8_t flag;
  uint8_t reserved[7];
  struct Component {
    int32_t begin;
    int32_t length;
  } components[8];
  void *first;
  void *second;
};
static_assert(sizeof(TabURLRecord) == 96 && offsetof(TabURLRecord, flag) == 8 &&
              offsetof(TabURLRecord, components) == 16 && offsetof(TabURLRecord, first) == 80);

TabURLRecord *createTabURLRecord(const char *utf8Text) {
  void *memory = ::operator new(sizeof(TabURLRecord), std::align_val_t(8));
  // Must come before the string is constructed, whose pointer it would wipe; it also leaves
  // reserved, first and second zero.
  std::memset(memory, 0, sizeof(TabURLRecord));
  auto *record = static_cast<TabURLRecord *>(memory);
  new (&record->text) std::string();
  record->text = utf8Text;
  record->flag = 1;
  for (auto &component : record->components)
    component = {0, -1};
  return record;
}

void destroyTabURLRecord(TabURLRecord *record) {
  // Run by hand, since operator delete frees only the record's memory, not the string's text.
  record->text.~basic_string();
  ::operator delete(record, std::align_val_t(8));
}
