// The CoreFoundation pieces the system uses, with the platform's names and behaviour. Every
// CoreFoundation object here is also a Foundation object: CFRetain and CFRelease are retain and
// release, CFStringRef is an NSString and CFDataRef an NSData.
#pragma once

#include <cstdint>

extern "C" {

typedef long CFIndex;
typedef unsigned long CFHashCode;
typedef unsigned char Boolean;
typedef const void *CFTypeRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFString *CFStringRef;
typedef const struct __CFSet *CFSetRef;
typedef struct __CFSet *CFMutableSetRef;
typedef const struct __CFData *CFDataRef;
typedef struct __CFRunLoop *CFRunLoopRef;

// The version of CoreFoundation the process runs on. A process sets it once at start from the
// device profile; read it afresh at every decision.
extern double kCFCoreFoundationVersionNumber;

// The platform's generations, by the version of CoreFoundation each release came with.
#define kCFCoreFoundationVersionNumber_iOS_4_0 550.32
#define kCFCoreFoundationVersionNumber_iOS_4_1 550.38
#define kCFCoreFoundationVersionNumber_iOS_4_2 550.52
#define kCFCoreFoundationVersionNumber_iOS_5_0 675.00
#define kCFCoreFoundationVersionNumber_iOS_5_1 690.10
#define kCFCoreFoundationVersionNumber_iOS_6_0 793.00
#define kCFCoreFoundationVersionNumber_iOS_7_0 847.20
#define kCFCoreFoundationVersionNumber_iOS_7_1 847.24
#define kCFCoreFoundationVersionNumber_iOS_8_0 1140.10
// Not one of the platform's names: a version after every iOS 6 release and before iOS 7, where
// the sandbox's look-up check stops being needed.
#define kBMCoreFoundationVersionNumber_AfteriOS6 800.00

// kCFAllocatorDefault is NULL, as on the platform. kCFAllocatorNull allocates nothing and frees
// nothing: bytes handed to a NoCopy call with it stay the caller's.
#define kCFAllocatorDefault ((CFAllocatorRef)0)
extern const CFAllocatorRef kCFAllocatorNull;

// A constant string: made once per literal and never freed, as the platform's CFSTR("...") is.
CFStringRef __CFStringMakeConstantString(const char *cStr);
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);

// Sets. A null callbacks structure, or null members in it, mean: no retain or release, equality
// by pointer, the pointer as hash.
typedef const void *(*CFSetRetainCallBack)(CFAllocatorRef allocator, const void *value);
typedef void (*CFSetReleaseCallBack)(CFAllocatorRef allocator, const void *value);
typedef CFStringRef (*CFSetCopyDescriptionCallBack)(const void *value);
typedef Boolean (*CFSetEqualCallBack)(const void *value1, const void *value2);
typedef CFHashCode (*CFSetHashCallBack)(const void *value);
typedef struct {
  CFIndex version;
  CFSetRetainCallBack retain;
  CFSetReleaseCallBack release;
  CFSetCopyDescriptionCallBack copyDescription;
  CFSetEqualCallBack equal;
  CFSetHashCallBack hash;
} CFSetCallBacks;
typedef void (*CFSetApplierFunction)(const void *value, void *context);

// Members are retained and released, compared with isEqual: and hashed with hash.
extern const CFSetCallBacks kCFTypeSetCallBacks;

CFMutableSetRef CFSetCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                   const CFSetCallBacks *callBacks);
// An immutable copy with the same callbacks; its members are retained by those callbacks.
CFSetRef CFSetCreateCopy(CFAllocatorRef allocator, CFSetRef set);
// Adds the value unless an equal value is already a member.
void CFSetAddValue(CFMutableSetRef set, const void *value);
// Removes the member equal to the value, if any, releasing that member.
void CFSetRemoveValue(CFMutableSetRef set, const void *value);
Boolean CFSetContainsValue(CFSetRef set, const void *value);
CFIndex CFSetGetCount(CFSetRef set);
// Writes every member into values, which holds room for CFSetGetCount(set) pointers.
void CFSetGetValues(CFSetRef set, const void **values);
// Calls applier once for each member. The set must not change meanwhile.
void CFSetApplyFunction(CFSetRef set, CFSetApplierFunction applier, void *context);

// Data. With kCFAllocatorNull as bytesDeallocator the bytes are never freed; with
// kCFAllocatorDefault they are freed with free() when the data object goes.
CFDataRef CFDataCreate(CFAllocatorRef allocator, const uint8_t *bytes, CFIndex length);
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const uint8_t *bytes,
                                      CFIndex length, CFAllocatorRef bytesDeallocator);
const uint8_t *CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);

// Run loops: a CFRunLoopRef is the thread's NSRunLoop, and the modes are its modes.
CFRunLoopRef CFRunLoopGetCurrent(void);
CFRunLoopRef CFRunLoopGetMain(void);
extern const CFStringRef NSRunLoopCommonModes;
extern const CFStringRef NSDefaultRunLoopMode;
#define kCFRunLoopCommonModes NSRunLoopCommonModes
#define kCFRunLoopDefaultMode NSDefaultRunLoopMode

// Mach ports on a run loop. Each message that arrives on the port runs the callback on the thread
// whose run loop the source was added to, one at a time, in arrival order, while that run loop
// runs in the mode (for kCFRunLoopCommonModes: in its default mode). The callback gets the
// received message, which it may rewrite, and its size.
typedef struct __CFMachPort *CFMachPortRef;
typedef struct __CFRunLoopSource *CFRunLoopSourceRef;
typedef struct {
  CFIndex version;
  void *info;
  const void *(*retain)(const void *info);
  void (*release)(const void *info);
  CFStringRef (*copyDescription)(const void *info);
} CFMachPortContext;
typedef void (*CFMachPortCallBack)(CFMachPortRef port, void *msg, CFIndex size, void *info);

// A new port with its receive right and a send right; NULL when the device gives none.
CFMachPortRef CFMachPortCreate(CFAllocatorRef allocator, CFMachPortCallBack callout,
                               CFMachPortContext *context, Boolean *shouldFreeInfo);
uint32_t CFMachPortGetPort(CFMachPortRef port);
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order);
void CFRunLoopAddSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFStringRef mode);

// Darwin notifications: posted in any process of the device, delivered to every observing process
// on its main run loop. Several posts of a name before delivery give one callback.
typedef struct __CFNotificationCenter *CFNotificationCenterRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef void (*CFNotificationCallback)(CFNotificationCenterRef center, void *observer,
                                       CFStringRef name, const void *object,
                                       CFDictionaryRef userInfo);
typedef enum {
  CFNotificationSuspensionBehaviorDrop = 1,
  CFNotificationSuspensionBehaviorCoalesce = 2,
  CFNotificationSuspensionBehaviorHold = 3,
  CFNotificationSuspensionBehaviorDeliverImmediately = 4
} CFNotificationSuspensionBehavior;

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter(void);
// Call on the main thread: the observer's callbacks run on the main run loop.
void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void *observer,
                                     CFNotificationCallback callBack, CFStringRef name,
                                     const void *object,
                                     CFNotificationSuspensionBehavior suspensionBehavior);
void CFNotificationCenterPostNotification(CFNotificationCenterRef center, CFStringRef name,
                                          const void *object, CFDictionaryRef userInfo,
                                          Boolean deliverImmediately);

} // extern "C"
