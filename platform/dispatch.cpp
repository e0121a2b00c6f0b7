#include <dispatch/dispatch.h>

#include "objc/bridge.h"

#include <Block.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct dispatch_queue_s {
  long priority;
};

namespace {

struct WorkItem {
  void *context;
  dispatch_function_t work;
};

// One pool serves every global queue. Workers are never joined: they live as long as the
// process, and an idle one waits for the next item.
class WorkerPool {
public:
  void submit(WorkItem item) {
    std::lock_guard lock(mutex_);
    queue_.push_back(item);
    // Items already waiting are owed to the idle workers; start a worker when they are not enough.
    if (queue_.size() > idle_)
      std::thread([this] { run(); }).detach();
    else
      ready_.notify_one();
  }

private:
  void run() {
    bm::objc::ThreadRegistration registration;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      WorkItem item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      perform(item);
      lock.lock();
    }
  }

  // An exception that leaves a work item ends the process, as it does on the device.
  static void perform(WorkItem item) {
    bm::objc::AutoreleasePool pool;
    item.work(item.context);
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WorkItem> queue_;
  std::size_t idle_ = 0;
};

WorkerPool &pool() {
  static WorkerPool *const shared = new WorkerPool();
  return *shared;
}

dispatch_queue_s globalQueues[] = {{DISPATCH_QUEUE_PRIORITY_HIGH},
                                   {DISPATCH_QUEUE_PRIORITY_DEFAULT},
                                   {DISPATCH_QUEUE_PRIORITY_LOW},
                                   {DISPATCH_QUEUE_PRIORITY_BACKGROUND}};

void runBlock(void *context) {
  auto block = reinterpret_cast<dispatch_block_t>(context);
  // Released also when the block ends with an exception.
  struct Release {
    dispatch_block_t block;
    ~Release() { Block_release(block); }
  } release{block};
  block();
}

} // namespace

extern "C" {

dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags) {
  if (flags != 0)
    return nullptr;
  for (dispatch_queue_s &queue : globalQueues)
    if (queue.priority == identifier)
      return &queue;
  return nullptr;
}

void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work) {
  if (!queue || !work)
    return;
  pool().submit({context, work});
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue || !block)
    return;
  dispatch_async_f(queue, reinterpret_cast<void *>(Block_copy(block)), runBlock);
}

} // extern "C"
