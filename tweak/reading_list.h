// Adding copied URLs to Safari's reading list, in SpringBoard from iOS 6: while
// "AddToReadingList" is on, SpringBoard runs the pasteboard watch with itself as the target and
// adds each URL, with a banner.
#pragma once

#include <objc/runtime.h>

extern "C" {

// Starts or stops SpringBoard's watch as the settings now ask: SpringBoard's action after every
// settings load, and its application's init.
void updateReadingListWatch(void);

// Shows the banner of an added URL.
void postReadingListBanner(void);

} // extern "C"

namespace SpringBoardHooks {
void openURLInNewTabForBackgroundTask(id self, SEL _cmd, id url);
id init(id self, SEL _cmd);
} // namespace SpringBoardHooks
