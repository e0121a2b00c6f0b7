// Adding copied URLs to the reading list, in SpringBoard.
#pragma once

extern "C" {

// Starts or stops SpringBoard's watch of the pasteboard as the settings now ask. Called at every
// settings load, in every process.
void updateReadingListWatch(void);

} // extern "C"
