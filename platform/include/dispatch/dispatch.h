// Global dispatch queues, with the platform's names. Work runs on a pool of worker threads that
// grows whenever every worker is busy, so a block that runs for minutes never holds back others.
// Each work item runs inside its own autorelease pool on a thread registered with Foundation.
#pragma once

#include <cstdint>

extern "C" {

typedef struct dispatch_queue_s *dispatch_queue_t;
typedef void (^dispatch_block_t)(void);
typedef void (*dispatch_function_t)(void *context);

#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN

// The global concurrent queue of a priority; flags must be 0. An unknown priority answers NULL.
dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags);
// Copies the block and runs it once on the queue; the copy is released afterwards.
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work);

} // extern "C"
