#include "reading_list.h"

extern "C" {

// Nothing watches the pasteboard for the reading list yet.
void updateReadingListWatch(void) {}

} // extern "C"
