// The pasteboard watch against a recording application object and target: what is handed on,
// when, and that one watch runs at a time with every task ended once.
#include "bm/timeline.h"
#include "library.h"
#include "tweak/pasteboard_watch.h"

#include <UIKit/UIKit.h>
#include <gtest/gtest.h>

#include <Block.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

using ExpirationHandler = void (^)(void);

// What the recording application saw: tasks begun and ended (from any thread), URLs asked about.
struct Recording {
  std::mutex lock;
  NSUInteger nextTask = 1;
  std::map<NSUInteger, ExpirationHandler> handlers;
  std::vector<NSUInteger> begun, ended;
  std::vector<std::string> handedOn; // on the main thread
  std::vector<bool> waited;          // each hand-on's waitUntilDone, in order
  bool offMainThread = false;
  bool endingRaises = false; // endBackgroundTask: raises, as Foundation does on a bad value
  ~Recording() {
    for (auto &handler : handlers)
      Block_release(handler.second);
  }
};
Recording recording;

// The tasks ended so far (workers end them).
std::vector<NSUInteger> endedTasks() {
  std::lock_guard guard(recording.lock);
  return recording.ended;
}

NSUInteger beginTask(id, SEL, ExpirationHandler handler) {
  std::lock_guard guard(recording.lock);
  const NSUInteger task = recording.nextTask++;
  recording.handlers[task] = Block_copy(handler);
  recording.begun.push_back(task);
  return task;
}

void endTask(id, SEL, NSUInteger task) {
  bool raises;
  {
    std::lock_guard guard(recording.lock);
    recording.ended.push_back(task);
    raises = recording.endingRaises;
  }
  if (raises)
    send(send<id>("NSArray"_cls, "array"_sel), "objectAtIndex:"_sel, NSUInteger(5));
}

// Refuses URLs of the host "refused.example"; accepts any scheme. Raises for the host
// "raising.example".
BOOL canOpenURL(id, SEL, id url) {
  const std::string host = utf8(send<id>(url, "host"_sel));
  if (host == "raising.example")
    send(send<id>("NSArray"_cls, "array"_sel), "objectAtIndex:"_sel, NSUInteger(5));
  return host != "refused.example";
}

// The target's own performSelectorOnMainThread:withObject:waitUntilDone:, which notes whether
// the sender waits and does what NSObject does.
void performOnMainThread(id self, SEL _cmd, SEL selector, id object, BOOL wait) {
  {
    std::lock_guard guard(recording.lock);
    recording.waited.push_back(wait);
  }
  reinterpret_cast<void (*)(id, SEL, SEL, id, BOOL)>(
      class_getMethodImplementation("NSObject"_cls, _cmd))(self, _cmd, selector, object, wait);
}

void openURL(id, SEL, id url) {
  if (!send<BOOL>("NSThread"_cls, "isMainThread"_sel))
    recording.offMainThread = true;
  recording.handedOn.push_back(utf8(send<id>(url, "absoluteString"_sel)));
}

using Strings = std::vector<std::string>;

class PasteboardWatch : public testing::Test {
protected:
  static void SetUpTestSuite() {
    ClassBuilder("RecordingApplication", "NSObject"_cls)
        .method("beginBackgroundTaskWithExpirationHandler:", "Q@:@?", beginTask)
        .method("endBackgroundTask:", "v@:Q", endTask)
        .method("canOpenURL:", "C@:@", canOpenURL)
        .registerClass();
    ClassBuilder("RecordingTarget", "NSObject"_cls)
        .method("openURLInNewTabForBackgroundTask:", "v@:@", openURL)
        .method("performSelectorOnMainThread:withObject:waitUntilDone:", "v@::@C",
                performOnMainThread)
        .registerClass();
  }
  void SetUp() override {
    bm::test::removePreferences();
    bm::test::reloadSettings();
    app = Ref<>::adopt(send<id>(send<id>("RecordingApplication"_cls, "alloc"_sel), "init"_sel));
    target = Ref<>::adopt(send<id>(send<id>("RecordingTarget"_cls, "alloc"_sel), "init"_sel));
    recording.handedOn.clear();
    std::lock_guard guard(recording.lock);
    recording.waited.clear();
    recording.endingRaises = false;
  }
  void TearDown() override { bm::test::removePreferences(); }

  void start() { libraryStart()(app.get(), target.get()); }
  void stop() { libraryStop()(app.get()); }
  static decltype(&startPasteboardWatch) libraryStart() {
    return bm::test::libraryFunction<decltype(startPasteboardWatch)>("startPasteboardWatch");
  }
  static decltype(&stopPasteboardWatch) libraryStop() {
    return bm::test::libraryFunction<decltype(stopPasteboardWatch)>("stopPasteboardWatch");
  }
  static NSUInteger heldTask() {
    return __atomic_load_n(&bm::test::libraryVariable<NSUInteger>("watchTaskIdentifier"),
                           __ATOMIC_SEQ_CST);
  }

  static void copy(const char *text) {
    send(send<id>("UIPasteboard"_cls, "generalPasteboard"_sel), "setString:"_sel, nsstring(text));
  }
  static void copyURL(const char *url) {
    send(send<id>("UIPasteboard"_cls, "generalPasteboard"_sel), "setURL:"_sel,
         send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring(url)));
  }
  // Copies, then answers what was handed on within the next two passes.
  static Strings handedOnAfter(void (*put)(const char *), const char *what) {
    recording.handedOn.clear();
    {
      std::lock_guard guard(recording.lock);
      recording.waited.clear();
    }
    put(what);
    bm::test::runFor(2.2);
    return recording.handedOn;
  }
  static void settle(double seconds) { bm::test::runFor(seconds); }
  // Every task ended once, all but the one a running watch holds.
  static void expectTasksEndedOnce(bool watching) {
    std::lock_guard guard(recording.lock);
    std::vector<NSUInteger> ended = recording.ended;
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(std::adjacent_find(ended.begin(), ended.end()), ended.end()) << "a task ended twice";
    std::vector<NSUInteger> expected = recording.begun;
    if (watching && !expected.empty()) {
      EXPECT_EQ(heldTask(), expected.back()) << "the running watch holds the latest task";
      expected.pop_back();
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ended, expected);
  }

  Ref<> app, target;
};

TEST_F(PasteboardWatch, HandsOnTheURLsThatAreCopied) {
  copy("http://before.example/");
  uint64_t from = 0;
  bm::platform::readEvents(0, &from);
  start();
  settle(1.5);
  for (const bm::platform::TimelineEvent &event : bm::platform::readEvents(from))
    EXPECT_NE(event.name, "log") << "a watch starts without a word: " << event.field("text");
  EXPECT_TRUE(recording.handedOn.empty()) << "what was there at the start stays";
  EXPECT_EQ(handedOnAfter(copy, "http://before.example/"), Strings{"http://before.example/"});
  EXPECT_EQ(handedOnAfter(copy, "http://before.example/"), Strings{"http://before.example/"});

  const struct {
    void (*put)(const char *);
    const char *copied;
    Strings handed;
  } cases[] = {
      {copy,
       "see http://a.example/x, https://b.example/y?q=1 and http://c.example/z",
       {"http://a.example/x,", "https://b.example/y?q=1", "http://c.example/z"}},
      {copy, "only https://secure.example/page?q=1", {"https://secure.example/page?q=1"}},
      {copy, "HTTP://CAPS.example/ Https://mixed.example/", {}},
      {copy, "HTTP://CAPS.example/ beside http://lower.example/", {"http://lower.example/"}},
      {copy,
       "say \"http://q.example/path\" or <http://r.example/> or http://s.example/\xc3\xbc",
       {"http://q.example/path", "http://r.example/", "http://s.example/"}},
      {copy, "http://refused.example/ then http://fine.example/", {"http://fine.example/"}},
      {copy, "no address here", {}},
      {copy,
       "see http://whole.example/p?q=1&r=two#part, then",
       {"http://whole.example/p?q=1&r=two#part,"}},
      {copyURL, "http://whole.example/p?q=1&r=two#part", {"http://whole.example/p?q=1&r=two#part"}},
      {copyURL, "ftp://files.example/a", {"ftp://files.example/a"}},
      {copyURL, "http://refused.example/item", {}},
      {copyURL, "http://direct.example/page", {"http://direct.example/page"}},
      {copyURL, "HTTP://Upper.example/Page", {"HTTP://Upper.example/Page"}},
      {copyURL, "file:///tmp/notes.txt#http://inside.example/page", {"http://inside.example/page"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(handedOnAfter(c.put, c.copied), c.handed) << c.copied;
    // A copied URL item is waited for on the main thread; the URLs of a text (a file URL's
    // among them) are queued there.
    const bool item = c.put == copyURL && std::string(c.copied).rfind("file:", 0) != 0;
    std::lock_guard guard(recording.lock);
    EXPECT_EQ(recording.waited, std::vector<bool>(c.handed.size(), item)) << c.copied;
  }
  EXPECT_FALSE(recording.offMainThread);

  // Openable off: changes are consumed, and turning it on later hands nothing on.
  bm::test::writePreferences("{'Openable': False}");
  bm::test::reloadSettings();
  EXPECT_TRUE(handedOnAfter(copy, "http://off.example/").empty());
  bm::test::removePreferences();
  bm::test::reloadSettings();
  settle(1.2);
  EXPECT_TRUE(recording.handedOn.empty());

  stop();
  settle(1.5);
  expectTasksEndedOnce(false);
}

TEST_F(PasteboardWatch, AStopDuringTheSleepLetsOneMorePassRun) {
  start();
  settle(1.3); // the loop sleeps
  recording.handedOn.clear();
  copy("http://last.example/");
  stop();
  settle(1.5);
  EXPECT_EQ(recording.handedOn, Strings{"http://last.example/"});
  EXPECT_TRUE(handedOnAfter(copy, "http://after.example/").empty()) << "the loop has ended";
  expectTasksEndedOnce(false);
}

// An ending of a task that raises, on whichever path it is ended (a newer start, the expiration
// handler, a stop, a stop in any case), stops there and is logged once in the watch's name.
TEST_F(PasteboardWatch, AnEndingThatRaisesIsLoggedInTheWatchsName) {
  {
    std::lock_guard guard(recording.lock);
    recording.endingRaises = true;
  }
  start();
  start();
  settle(0.5);
  ExpirationHandler expire;
  {
    std::lock_guard guard(recording.lock);
    expire = recording.handlers[recording.begun.back()];
  }
  expire();
  settle(0.5);
  start();
  stop();
  settle(0.5);
  start();
  bm::test::libraryFunction<decltype(stopPasteboardWatchAlways)>("stopPasteboardWatchAlways")(
      app.get());
  settle(1.5);
  // The loop itself: an application that raises as it is asked about a copied URL item ends the
  // watch.
  start();
  settle(1.5);
  copyURL("http://raising.example/");
  settle(1.5);
  EXPECT_TRUE(handedOnAfter(copy, "http://after.example/").empty()) << "the loop has ended";
  stop();
  settle(1.5);
  const std::vector<std::string> lines = bm::test::takeCaughtExceptions();
  EXPECT_EQ(lines.size(), 6u) << "four endings, the loop, and the stop's ending";
  for (const std::string &line : lines)
    EXPECT_NE(line.find("Brightmantle: the pasteboard watch ended with an exception"),
              std::string::npos)
        << line;
  expectTasksEndedOnce(false);
}

TEST_F(PasteboardWatch, AfterExpiryTheLoopPollsOnAndAStopEndsNothing) {
  start();
  ExpirationHandler expire;
  NSUInteger task;
  {
    std::lock_guard guard(recording.lock);
    task = recording.begun.back();
    expire = recording.handlers[task];
  }
  expire();
  settle(0.5);
  EXPECT_EQ(heldTask(), UIBackgroundTaskInvalid);
  const std::vector<NSUInteger> ended = endedTasks();
  EXPECT_EQ(std::count(ended.begin(), ended.end(), task), 1);
  EXPECT_EQ(handedOnAfter(copy, "http://expired.example/"), Strings{"http://expired.example/"});
  const size_t endedBefore = endedTasks().size();
  stop();
  settle(1.5);
  EXPECT_EQ(endedTasks().size(), endedBefore) << "the stop found no task to end";
  expectTasksEndedOnce(false);
}

// A start while a watch runs (a settings reload in SpringBoard) goes on from where the running
// loop was: a copy made at that moment is handed on, once.
TEST_F(PasteboardWatch, ARestartKeepsACopyMadeMeanwhile) {
  start();
  settle(1.3);
  recording.handedOn.clear();
  start();
  copy("http://meanwhile.example/");
  settle(2.5);
  EXPECT_EQ(recording.handedOn, Strings{"http://meanwhile.example/"});
  stop();
  settle(1.5);
  expectTasksEndedOnce(false);
}

// Holds the next loop that starts just before it reads the change count: the loop compiles its
// expression first, and the gate stands in that call until it is opened.
class LoopGate {
public:
  LoopGate() {
    Method method = class_getClassMethod("NSRegularExpression"_cls,
                                         "regularExpressionWithPattern:options:error:"_sel);
    compile_ = reinterpret_cast<Compile>(method_getImplementation(method));
    method_setImplementation(method, reinterpret_cast<IMP>(gatedCompile));
    std::lock_guard guard(lock_);
    armed_ = true;
  }
  ~LoopGate() {
    open();
    method_setImplementation(
        class_getClassMethod("NSRegularExpression"_cls,
                             "regularExpressionWithPattern:options:error:"_sel),
        reinterpret_cast<IMP>(compile_));
  }
  // Whether a loop stands at the gate within the time.
  bool waitForLoop(double seconds) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::duration<double>(seconds),
                             [] { return waiting_; });
  }
  void open() {
    std::lock_guard guard(lock_);
    armed_ = false;
    changed_.notify_all();
  }

private:
  using Compile = id (*)(id, SEL, id, NSUInteger, id *);
  static id gatedCompile(id cls, SEL sel, id pattern, NSUInteger options, id *error) {
    {
      std::unique_lock guard(lock_);
      if (armed_) {
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(guard, [] { return !armed_; });
        waiting_ = false;
      }
    }
    return compile_(cls, sel, pattern, options, error);
  }
  static inline std::mutex lock_;
  static inline std::condition_variable changed_;
  static inline bool armed_ = false, waiting_ = false;
  static inline Compile compile_ = nullptr;
};

// Two starts back to back (a browser launched into the background) while the first loop has not
// yet looked at the pasteboard: what was copied before either start stays where it is, and the
// next copy is handed on once.
TEST_F(PasteboardWatch, ARestartBeforeTheLoopLooksKeepsAnOldCopy) {
  copyURL("http://long-ago.example/");
  {
    LoopGate gate;
    start();
    ASSERT_TRUE(gate.waitForLoop(5)) << "the first loop never started";
    start();
  }
  settle(1.5);
  EXPECT_TRUE(recording.handedOn.empty()) << "a copy from before the watch was handed on";
  EXPECT_EQ(handedOnAfter(copyURL, "http://after.example/"), Strings{"http://after.example/"});
  stop();
  settle(1.5);
  expectTasksEndedOnce(false);
}

// Starts, stops, expirations and restarts in every order, many times: one loop runs at the end,
// the latest watch holds its task, and every other task was ended exactly once.
TEST_F(PasteboardWatch, OneWatchAtATimeWhateverTheOrder) {
  std::mt19937 random(12345);
  for (int round = 0; round < 40; ++round) {
    switch (random() % 5) {
    case 0: // two starts in a row
      start();
      start();
      break;
    case 1: // a stop and a start within the loop's sleep
      stop();
      start();
      break;
    case 2:
      stop();
      break;
    case 3: { // the system expires the latest task
      ExpirationHandler expire = nullptr;
      {
        std::lock_guard guard(recording.lock);
        if (!recording.begun.empty())
          expire = recording.handlers[recording.begun.back()];
      }
      if (expire)
        expire();
      break;
    }
    default:
      start();
    }
    settle(std::uniform_real_distribution<double>(0, 0.4)(random));
  }
  start();
  settle(2.5);
  EXPECT_EQ(handedOnAfter(copy, "http://once.example/"), Strings{"http://once.example/"})
      << "exactly one loop polls";
  expectTasksEndedOnce(true);
  stop();
  settle(2.5);
  expectTasksEndedOnce(false);
}

// Restarts while the user copies (SpringBoard reloading its settings): whichever loop sees a
// change, no copy is handed on twice, and the last one is handed on.
TEST_F(PasteboardWatch, RestartsNeverHandACopyOnTwice) {
  std::mt19937 random(99);
  start();
  settle(1.2);
  recording.handedOn.clear();
  std::string last;
  for (int round = 0; round < 25; ++round) {
    start();
    last = "http://round" + std::to_string(round) + ".example/";
    copy(last.c_str());
    settle(std::uniform_real_distribution<double>(0, 1.3)(random));
  }
  settle(2.5);
  Strings handed = recording.handedOn;
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(std::adjacent_find(handed.begin(), handed.end()), handed.end())
      << "a copy handed on twice";
  EXPECT_NE(std::find(handed.begin(), handed.end(), last), handed.end());
  stop();
  settle(1.5);
  expectTasksEndedOnce(false);
}

// The first read of the pasteboard's URL, once armed, first copies the text given, as a copy
// that lands between the watch's look at the change count and its read of the contents.
class CopyOnRead {
public:
  explicit CopyOnRead(const char *text) {
    text_ = text;
    Method method = class_getInstanceMethod("UIPasteboard"_cls, "URL"_sel);
    read_ = reinterpret_cast<Read>(
        method_setImplementation(method, reinterpret_cast<IMP>(copyThenRead)));
  }
  ~CopyOnRead() {
    method_setImplementation(class_getInstanceMethod("UIPasteboard"_cls, "URL"_sel),
                             reinterpret_cast<IMP>(read_));
  }

private:
  using Read = id (*)(id, SEL);
  static id copyThenRead(id pasteboard, SEL sel) {
    if (const char *text = text_.exchange(nullptr))
      send(pasteboard, "setString:"_sel, nsstring(text));
    return read_(pasteboard, sel);
  }
  static inline std::atomic<const char *> text_{nullptr};
  static inline Read read_ = nullptr;
};

// A copy that lands while a pass reads the one before it: the pass read the newer one, which is
// handed on once, not again by the pass that claims it.
TEST_F(PasteboardWatch, ACopyLandingDuringAReadIsHandedOnOnce) {
  start();
  settle(1.2);
  {
    CopyOnRead landing("see http://newer.example/");
    EXPECT_EQ(handedOnAfter(copy, "see http://older.example/"), Strings{"http://newer.example/"});
  }
  EXPECT_EQ(handedOnAfter(copyURL, "http://next.example/"), Strings{"http://next.example/"});
  stop();
  settle(1.5);
  expectTasksEndedOnce(false);
}

} // namespace
