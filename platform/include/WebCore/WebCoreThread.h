// WebCore's web thread lock: held while the main thread changes what the web thread works on.
#pragma once

extern "C" {
void WebThreadLock(void);
void WebThreadUnlock(void);
}
