// The message services' handler, in SpringBoard on iOS 5, where both services run: what each
// message makes happen, what is answered and what is given back.
#include "bm/timeline.h"
#include "calls.h"
#include "library.h"
#include "observer.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

using bm::test::RecordedCalls;

struct Banner {
  id name;
  Ref<> userInfo;
  size_t sentBefore; // messages this process had sent when the banner was asked for
};
std::vector<Banner> banners;

void recordBanner(id, SEL, id name, id userInfo) {
  banners.push_back({name, Ref<>::retain(userInfo), RecordedCalls()->sent.size()});
}

// The applications SpringBoard runs, as the handler's senders: this process is SpringBoard.
constexpr pid_t kSafariPid = 4101;
constexpr pid_t kChromePid = 4102;
constexpr pid_t kRadioPid = 4103;
constexpr pid_t kStrangerPid = 4104;

// A message as SpringBoard's run loop hands it to the handler, from the sender's pid.
void handleFrom(pid_t sender, void *message, CFIndex size) {
  bm::test::handleMessageFrom(sender, message, size);
}

class Handler : public testing::Test {
protected:
  static void SetUpTestSuite() {
    class_replaceMethod("Brightmantle"_cls, "postNotification:userInfo:"_sel,
                        reinterpret_cast<IMP>(recordBanner), "v@:@@");
  }
  void SetUp() override {
    // A case that started a peer as Safari made it run under the peer's pid.
    bm::test::addRunningApplication("com.apple.mobilesafari", "Safari", kSafariPid);
    bm::test::addRunningApplication("com.google.chrome.ios", "Chrome", kChromePid);
    bm::test::addRunningApplication("com.example.radio", "Radio", kRadioPid);
    banners.clear();
    bm::test::preventIdleSleep();
    bm::test::clearRecordedCalls();
  }
};

// A message as it arrives: header, body, and the inline length and bytes.
std::vector<uint8_t> inlineMessage(int32_t id, const std::vector<uint8_t> &payload,
                                   uint32_t lengthField, size_t size) {
  std::vector<uint8_t> message(std::max<size_t>(size, 32 + payload.size()));
  mach_msg_header_t header{MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0),
                           static_cast<mach_msg_size_t>(size),
                           0,
                           0x1003,
                           0,
                           id};
  std::memcpy(message.data(), &header, sizeof header);
  std::memcpy(message.data() + 28, &lengthField, sizeof lengthField);
  std::copy(payload.begin(), payload.end(), message.begin() + 32);
  message.resize(size);
  return message;
}

std::vector<uint8_t> inlineMessage(int32_t id, const std::vector<uint8_t> &payload) {
  return inlineMessage(id, payload, static_cast<uint32_t>(payload.size()),
                       (payload.size() + 47) & ~size_t(3));
}

// An out-of-line message as the platform delivers it: its region mapped into this process.
struct OutOfLineMessage {
  ServiceMessage message{};
  vm_address_t region = 0;
  vm_size_t size = 0;
};
OutOfLineMessage outOfLineMessage(int32_t id, const std::vector<uint8_t> &payload) {
  OutOfLineMessage m;
  m.size = std::max<size_t>(payload.size(), 1);
  EXPECT_EQ(vm_allocate(mach_task_self(), &m.region, m.size, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
  std::copy(payload.begin(), payload.end(), reinterpret_cast<uint8_t *>(m.region));
  m.message.header = {
      MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX, 44, 0, 0x1003, 0, id};
  m.message.body.msgh_descriptor_count = 1;
  m.message.descriptor.address = reinterpret_cast<void *>(m.region);
  m.message.descriptor.copy = MACH_MSG_VIRTUAL_COPY;
  m.message.descriptor.type = MACH_MSG_OOL_DESCRIPTOR;
  m.message.descriptor.size = static_cast<mach_msg_size_t>(payload.size());
  return m;
}

bool isRequest(const Banner &banner, const char *bundleIdentifier, const char *url) {
  id info = banner.userInfo.get();
  return banner.name == nil &&
         utf8(send<id>(info, "objectForKey:"_sel, nsstring("bundleIdentifier"))) ==
             bundleIdentifier &&
         utf8(send<id>(send<id>(info, "objectForKey:"_sel, nsstring("URL")),
                       "absoluteString"_sel)) == url;
}

TEST_F(Handler, ActsOnEachIdInlineAndOutOfLine) {
  const std::vector<uint8_t> request =
      bm::test::archivedRequest("com.google.chrome.ios", "http://a.example/");
  for (bool outOfLine : {false, true}) {
    SCOPED_TRACE(outOfLine ? "out of line" : "inline");
    // The lock news come from SpringBoard itself here, the banner requests from Chrome.
    auto handle = [&](int32_t id, const std::vector<uint8_t> &payload) {
      bm::test::clearRecordedCalls();
      const pid_t sender = id == MessageIdBanner || id == 9 ? kChromePid : getpid();
      if (!outOfLine) {
        std::vector<uint8_t> message = inlineMessage(id, payload);
        handleFrom(sender, message.data(), static_cast<CFIndex>(message.size()));
        EXPECT_TRUE(RecordedCalls()->deallocations.empty());
        return;
      }
      OutOfLineMessage m = outOfLineMessage(id, payload);
      handleFrom(sender, &m.message, 44);
      EXPECT_EQ(RecordedCalls()->deallocations,
                (std::vector<std::pair<vm_address_t, vm_size_t>>{{m.region, payload.size()}}))
          << "the region is given back once";
      EXPECT_EQ(m.message.body.msgh_descriptor_count, 0u);
    };

    handle(MessageIdLockTimeout, {});
    EXPECT_TRUE(bm::test::sleepAllowed());
    handle(MessageIdUnlocked, {1, 2, 3});
    EXPECT_FALSE(bm::test::sleepAllowed());
    handle(9, request);
    EXPECT_TRUE(banners.empty());
    EXPECT_FALSE(bm::test::sleepAllowed());
    handle(MessageIdBanner, request);
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_TRUE(isRequest(banners[0], "com.google.chrome.ios", "http://a.example/"));
    banners.clear();
  }

  // 43 bytes or less: no action.
  std::vector<uint8_t> shortMessage = inlineMessage(MessageIdLockTimeout, {}, 0, 40);
  handleFrom(getpid(), shortMessage.data(), 40);
  EXPECT_FALSE(bm::test::sleepAllowed());
}

// Each id acts only for the senders it names, as the kernel names them in the trailer: the lock
// news for SpringBoard, which serves them itself here; a banner for a browser in its own name.
// Anyone else's message changes nothing, and its region is given back like every other's.
TEST_F(Handler, EachIdActsOnlyForItsSenders) {
  const pid_t springBoard = getpid();
  const struct {
    const char *what;
    int32_t id;
    pid_t sender;
    const char *named; // the request's bundle identifier, for id 0
    bool acts;
    bool safariRuns = true;
  } cases[] = {
      {"the lock timeout from SpringBoard", MessageIdLockTimeout, springBoard, nullptr, true},
      {"the lock timeout from Safari", MessageIdLockTimeout, kSafariPid, nullptr, false},
      {"the lock timeout from an unknown pid", MessageIdLockTimeout, kStrangerPid, nullptr, false},
      {"the lock timeout from the kernel", MessageIdLockTimeout, 0, nullptr, false},
      {"the unlock from SpringBoard", MessageIdUnlocked, springBoard, nullptr, true},
      {"the unlock from the radio", MessageIdUnlocked, kRadioPid, nullptr, false},
      {"a banner from Safari in its own name", MessageIdBanner, kSafariPid,
       "com.apple.mobilesafari", true},
      {"a banner from Chrome in its own name", MessageIdBanner, kChromePid, "com.google.chrome.ios",
       true},
      {"a banner from Safari in Settings' name", MessageIdBanner, kSafariPid,
       "com.apple.Preferences", false},
      {"a banner from Chrome in Safari's name", MessageIdBanner, kChromePid,
       "com.apple.mobilesafari", false},
      {"a banner from the radio in its own name", MessageIdBanner, kRadioPid, "com.example.radio",
       false},
      {"a banner in Safari's name from an unknown pid", MessageIdBanner, kStrangerPid,
       "com.apple.mobilesafari", false},
      {"a banner from SpringBoard in Safari's name", MessageIdBanner, springBoard,
       "com.apple.mobilesafari", false},
      {"a banner in Safari's name from the kernel while Safari is not running", MessageIdBanner, 0,
       "com.apple.mobilesafari", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    banners.clear();
    bm::test::addRunningApplication("com.apple.mobilesafari", "Safari",
                                    c.safariRuns ? kSafariPid : 0);
    // Each lock message is judged by a change: the timeout from the unlocked state, the unlock
    // from the timed-out one.
    if (c.id == MessageIdUnlocked)
      bm::test::allowIdleSleep();
    else
      bm::test::preventIdleSleep();
    bm::test::clearRecordedCalls();
    const std::vector<uint8_t> payload =
        c.named ? bm::test::archivedRequest(c.named, "http://senders.example/")
                : std::vector<uint8_t>{1, 2, 3};
    OutOfLineMessage m = outOfLineMessage(c.id, payload);
    handleFrom(c.sender, &m.message, 44);
    EXPECT_EQ(RecordedCalls()->deallocations.size(), 1u) << "the region is given back";
    switch (c.id) {
    case MessageIdLockTimeout:
      EXPECT_EQ(bm::test::sleepAllowed(), c.acts);
      break;
    case MessageIdUnlocked:
      EXPECT_EQ(bm::test::sleepAllowed(), !c.acts);
      break;
    default:
      ASSERT_EQ(banners.size(), c.acts ? 1u : 0u);
      if (c.acts)
        EXPECT_TRUE(isRequest(banners[0], c.named, "http://senders.example/"));
    }
  }
  banners.clear();
}

TEST_F(Handler, InlineLengthsEndWithTheMessage) {
  const std::vector<uint8_t> request =
      bm::test::archivedRequest("com.apple.mobilesafari", "http://b.example/");
  // A length field above what a message can hold is cut to 4108 bytes.
  std::vector<uint8_t> full = inlineMessage(7, std::vector<uint8_t>(4108, 'x'), 100000, 4140);
  handleFrom(kSafariPid, full.data(), 4140);
  EXPECT_EQ(RecordedCalls()->wrappedLengths, std::vector<long>{4108});

  // A length field above what arrived is cut to the bytes that arrived.
  bm::test::clearRecordedCalls();
  std::vector<uint8_t> claiming =
      inlineMessage(MessageIdBanner, request, 4000, 32 + request.size());
  handleFrom(kSafariPid, claiming.data(), static_cast<CFIndex>(claiming.size()));
  EXPECT_EQ(RecordedCalls()->wrappedLengths, std::vector<long>{long(request.size())});
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_TRUE(isRequest(banners[0], "com.apple.mobilesafari", "http://b.example/"));

  // Descriptors that the platform did not deliver as a region are not believed: the message
  // has no payload to read and no region to give back.
  banners.clear();
  bm::test::clearRecordedCalls();
  std::vector<uint8_t> forged = inlineMessage(MessageIdBanner, request);
  forged[24] = 1; // a descriptor count, in a message that is not complex
  handleFrom(kSafariPid, forged.data(), static_cast<CFIndex>(forged.size()));
  EXPECT_TRUE(RecordedCalls()->deallocations.empty());
  EXPECT_TRUE(RecordedCalls()->wrappedLengths.empty());
  EXPECT_TRUE(banners.empty());
}

TEST_F(Handler, AFailedRegistrationIsLoggedAndTheObjectStays) {
  uint64_t from = 0;
  bm::platform::readEvents(0, &from);
  // The name is taken by the process's own service. The object is kept: its dealloc would
  // clear the shared instance.
  id second = send<id>(send<id>("Brightmantle"_cls, "alloc"_sel), "init"_sel);
  // The host's log lines go to the device's timeline.
  std::string log;
  for (const bm::platform::TimelineEvent &event : bm::platform::readEvents(from))
    if (event.name == "log")
      log += event.field("text") + "\n";
  EXPECT_NE(second, nil);
  const std::string line = "Brightmantle: Unable to register mach server with error 44f";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
  EXPECT_NE(send<id>("Brightmantle"_cls, "sharedInstance"_sel), second);
}

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// The body of an inline message after its header, as mach_peer's send takes it.
std::string inlineBody(const std::vector<uint8_t> &payload, uint32_t lengthField) {
  std::vector<uint8_t> body(8 + payload.size() + 12);
  std::memcpy(body.data() + 4, &lengthField, sizeof lengthField);
  std::copy(payload.begin(), payload.end(), body.begin() + 8);
  body.resize((body.size() + 3) & ~size_t(3));
  return hex(body);
}

std::vector<uint8_t> archiveOf(id object) {
  id data = send<id>("NSKeyedArchiver"_cls, "archivedDataWithRootObject:"_sel, object);
  const auto *bytes = static_cast<const uint8_t *>(send<const void *>(data, "bytes"_sel));
  return std::vector<uint8_t>(bytes, bytes + send<NSUInteger>(data, "length"_sel));
}

// An archive with each of its class descriptions (the dictionaries of "$objects" that hold a
// "$classes" list) changed by edit, written again in the binary form. edit gets the description
// as a mutable dictionary.
template <class Edit>
std::vector<uint8_t> withClassDescriptions(const std::vector<uint8_t> &archive, Edit edit) {
  id parsed =
      send<id>("NSPropertyListSerialization"_cls, "propertyListWithData:options:format:error:"_sel,
               send<id>("NSData"_cls, "dataWithBytes:length:"_sel, archive.data(),
                        NSUInteger(archive.size())),
               NSUInteger(2), nullptr, nullptr); // mutable containers and leaves
  id objects = send<id>(parsed, "objectForKey:"_sel, nsstring("$objects"));
  for (NSUInteger i = 0; i < send<NSUInteger>(objects, "count"_sel); ++i) {
    id object = send<id>(objects, "objectAtIndex:"_sel, i);
    if (send<BOOL>(object, "isKindOfClass:"_sel, "NSDictionary"_cls) &&
        send<id>(object, "objectForKey:"_sel, nsstring("$classes")))
      edit(object);
  }
  id data =
      send<id>("NSPropertyListSerialization"_cls, "dataWithPropertyList:format:options:error:"_sel,
               parsed, NSUInteger(200), NSUInteger(0), nullptr); // the binary form
  const auto *bytes = static_cast<const uint8_t *>(send<const void *>(data, "bytes"_sel));
  return std::vector<uint8_t>(bytes, bytes + send<NSUInteger>(data, "length"_sel));
}

// A client that asks for a reply gets one empty reply, after the action.
TEST_F(Handler, AnswersAReplyPortOnceAfterTheAction) {
  const std::vector<uint8_t> request =
      bm::test::archivedRequest("com.apple.mobilesafari", "http://reply.example/");
  bm::test::clearRecordedCalls();
  auto client = bm::test::startDevicePeerAs(
      "com.apple.mobilesafari", "MobileSafari",
      {"ask", "Brightmantle.datasource", "0", inlineBody(request, uint32_t(request.size()))});
  EXPECT_TRUE(bm::test::runUntil(
      [&] { return client->output().find("replies done") != std::string::npos; }, 10))
      << client->output();

  const std::string output = client->output();
  EXPECT_NE(output.find("reply size=44 id=0 bytes=" + std::string(40, '0') + "\nreplies done"),
            std::string::npos)
      << output;
  RecordedCalls recorded;
  size_t replyAt = SIZE_MAX;
  for (size_t i = 0; i < recorded->sent.size(); ++i)
    if (recorded->sent[i].header().msgh_bits == 0x12)
      replyAt = i;
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_NE(replyAt, SIZE_MAX);
  EXPECT_LE(banners[0].sentBefore, replyAt) << "the action ran before the reply was sent";
}

// A message too short to be a service message is answered all the same (its sender may wait for
// the answer) and does nothing else.
TEST_F(Handler, AShortMessageIsAnsweredAndDoesNothing) {
  bm::test::clearRecordedCalls();
  auto client = bm::test::startDevicePeerAs("com.apple.mobilesafari", "MobileSafari",
                                            {"ask", "Brightmantle.datasource", "0", "00000000"});
  EXPECT_TRUE(bm::test::runUntil(
      [&] { return client->output().find("replies done") != std::string::npos; }, 10))
      << client->output();
  EXPECT_NE(client->output().find("reply size=44 id=0 "), std::string::npos) << client->output();
  EXPECT_TRUE(banners.empty());
}

TEST_F(Handler, HostilePayloadsShowNothing) {
  AutoreleasePool pool;
  const std::vector<uint8_t> request =
      bm::test::archivedRequest("com.apple.mobilesafari", "http://c.example/");
  id withDate = send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
  send(withDate, "setObject:forKey:"_sel, send<id>("NSDate"_cls, "date"_sel), nsstring("URL"));
  std::mt19937 random(7);
  std::vector<uint8_t> noise(600);
  for (uint8_t &b : noise)
    b = static_cast<uint8_t>(random());
  // The request's archive with a class not allowed among the ancestors of each class it names;
  // with the lineage of each class not a list.
  const std::vector<uint8_t> foreignAncestor = withClassDescriptions(request, [](id description) {
    send(send<id>(description, "objectForKey:"_sel, nsstring("$classes")), "addObject:"_sel,
         nsstring("NSFileManager"));
  });
  // The request's archive with "$objects" a string.
  std::vector<uint8_t> objectsNotAList;
  {
    id parsed = send<id>("NSPropertyListSerialization"_cls,
                         "propertyListWithData:options:format:error:"_sel,
                         send<id>("NSData"_cls, "dataWithBytes:length:"_sel, request.data(),
                                  NSUInteger(request.size())),
                         NSUInteger(1), nullptr, nullptr); // mutable containers
    send(parsed, "setObject:forKey:"_sel, nsstring("none"), nsstring("$objects"));
    id data = send<id>("NSPropertyListSerialization"_cls,
                       "dataWithPropertyList:format:options:error:"_sel, parsed, NSUInteger(200),
                       NSUInteger(0), nullptr);
    const auto *bytes = static_cast<const uint8_t *>(send<const void *>(data, "bytes"_sel));
    objectsNotAList.assign(bytes, bytes + send<NSUInteger>(data, "length"_sel));
  }
  const std::vector<uint8_t> foreignFirst = withClassDescriptions(request, [](id description) {
    send(send<id>(description, "objectForKey:"_sel, nsstring("$classes")),
         "insertObject:atIndex:"_sel, nsstring("NSFileManager"), NSUInteger(0));
  });
  const std::vector<uint8_t> lineageNotAList = withClassDescriptions(request, [](id description) {
    send(description, "setObject:forKey:"_sel,
         send<id>(description, "objectForKey:"_sel, nsstring("$classname")), nsstring("$classes"));
  });

  const struct {
    const char *what;
    std::vector<uint8_t> payload;
    uint32_t lengthField;
  } hostile[] = {
      {"an archive of an array",
       archiveOf(send<id>("NSArray"_cls, "arrayWithObject:"_sel, nsstring("x"))), 0},
      {"an archive whose URL is a date", archiveOf(withDate), 0},
      {"a truncated archive",
       std::vector<uint8_t>(request.begin(), request.begin() + request.size() / 2), 0},
      {"random bytes", noise, 0},
      {"an archive naming a class not allowed as an ancestor", foreignAncestor, 0},
      {"an archive whose class lineages begin with a class not allowed", foreignFirst, 0},
      {"an archive whose class lineages are not lists", lineageNotAList, 0},
      {"an archive whose objects are not a list", objectsNotAList, 0},
      {"a huge length", std::vector<uint8_t>(8, 'z'), 0xffffffffu},
      {"no payload", {}, 0},
  };
  for (const auto &h : hostile) {
    const uint32_t length = h.lengthField ? h.lengthField : uint32_t(h.payload.size());
    auto sender = bm::test::startDevicePeerAs(
        "com.apple.mobilesafari", "MobileSafari",
        {"send", "Brightmantle.datasource", "0", inlineBody(h.payload, length)});
    EXPECT_TRUE(bm::test::runUntil(
        [&] { return sender->output().find("sent kr=0") != std::string::npos; }, 10))
        << h.what << ": " << sender->output();
    bm::test::runFor(0.3);
    EXPECT_TRUE(banners.empty()) << h.what;
  }

  // SpringBoard still serves.
  auto sender = bm::test::startDevicePeerAs(
      "com.apple.mobilesafari", "MobileSafari",
      {"send", "Brightmantle.datasource", "0", inlineBody(request, uint32_t(request.size()))});
  EXPECT_TRUE(bm::test::runUntil([] { return !banners.empty(); }, 10)) << sender->output();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_TRUE(isRequest(banners[0], "com.apple.mobilesafari", "http://c.example/"));
}

// A class of the test's own that can be archived: unarchiving makes one and counts it.
int probesUnarchived = 0;
void encodeProbe(id, SEL, id) {}
id decodeProbe(id self, SEL, id) {
  ++probesUnarchived;
  return self;
}

// A banner request may carry further keys of any property-list kind (a sender's own additions)
// and still gets its banner; a key holding an object of any other class drops the request before
// that object is made.
TEST_F(Handler, FurtherKeysOfPropertyListKindsAreAllowed) {
  AutoreleasePool pool;
  ClassBuilder("ArchiveProbe", "NSObject"_cls)
      .method("encodeWithCoder:", "v@:@", encodeProbe)
      .method("initWithCoder:", "@@:@", decodeProbe)
      .registerClass();
  auto mutableOf = [](id from) {
    return send<id>(send<id>(from, "mutableCopy"_sel), "autorelease"_sel);
  };
  id text = nsstring("text");
  id list = send<id>("NSArray"_cls, "arrayWithObjects:count:"_sel, &text, NSUInteger(1));
  id map = send<id>("NSDictionary"_cls, "dictionaryWithObject:forKey:"_sel, text, text);
  id bytes = send<id>("NSData"_cls, "dataWithBytes:length:"_sel, "abc", NSUInteger(3));
  const struct {
    const char *kind;
    id value;
    bool banner;
  } cases[] = {
      {"a string", text, true},
      {"a mutable string", mutableOf(text), true},
      {"a number", send<id>("NSNumber"_cls, "numberWithInt:"_sel, 7), true},
      {"a fraction", send<id>("NSNumber"_cls, "numberWithDouble:"_sel, 0.5), true},
      {"a boolean", send<id>("NSNumber"_cls, "numberWithBool:"_sel, YES), true},
      {"a list", list, true},
      {"a mutable list", mutableOf(list), true},
      {"a dictionary", map, true},
      {"a mutable dictionary", mutableOf(map), true},
      {"data", bytes, true},
      {"mutable data", mutableOf(bytes), true},
      {"a date", send<id>("NSDate"_cls, "dateWithTimeIntervalSince1970:"_sel, 1e9), true},
      {"a URL", send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring("http://other.example/")),
       true},
      {"a set", send<id>("NSSet"_cls, "setWithObject:"_sel, text), true},
      {"a mutable set", send<id>("NSMutableSet"_cls, "setWithObject:"_sel, text), true},
      {"a list holding another class",
       send<id>("NSArray"_cls, "arrayWithObject:"_sel,
                send<id>(send<id>(send<id>("ArchiveProbe"_cls, "alloc"_sel), "init"_sel),
                         "autorelease"_sel)),
       false},
      {"another class",
       send<id>(send<id>(send<id>("ArchiveProbe"_cls, "alloc"_sel), "init"_sel), "autorelease"_sel),
       false},
  };
  for (const auto &c : cases) {
    id request = send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
    send(request, "setObject:forKey:"_sel, nsstring("com.apple.mobilesafari"),
         nsstring("bundleIdentifier"));
    send(request, "setObject:forKey:"_sel,
         send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring("http://keys.example/")),
         nsstring("URL"));
    send(request, "setObject:forKey:"_sel, c.value, nsstring("further"));
    const std::vector<uint8_t> archive = archiveOf(request);
    // The class a description names is checked as well as its lineage: the other class under a
    // lineage of allowed ones is dropped all the same.
    const std::vector<uint8_t> disguised = withClassDescriptions(archive, [](id description) {
      if (utf8(send<id>(description, "objectForKey:"_sel, nsstring("$classname"))) ==
          "ArchiveProbe")
        send(description, "setObject:forKey:"_sel,
             send<id>("NSMutableArray"_cls, "arrayWithObject:"_sel, nsstring("NSObject")),
             nsstring("$classes"));
    });
    for (const auto *payload : {&archive, &disguised}) {
      const char *form = payload == &archive ? "" : ", its lineage disguised";
      std::vector<uint8_t> message = inlineMessage(MessageIdBanner, *payload);
      banners.clear();
      probesUnarchived = 0;
      handleFrom(kSafariPid, message.data(), static_cast<CFIndex>(message.size()));
      EXPECT_EQ(banners.size(), c.banner ? 1u : 0u) << c.kind << form;
      if (!banners.empty())
        EXPECT_TRUE(isRequest(banners[0], "com.apple.mobilesafari", "http://keys.example/"))
            << c.kind << form;
      EXPECT_EQ(probesUnarchived, 0) << c.kind << form << ": no object of another class is made";
    }
  }
  banners.clear();
}

// The shape of a keyed archive, as bytes of a binary property list: a top dictionary whose
// "$objects" holds a chain of levels arrays, each holding the next fanout times.
std::vector<uint8_t> nestedArchive(uint32_t levels, uint32_t fanout) {
  std::vector<uint8_t> bytes = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint32_t> offsets;
  auto put32 = [&](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(uint8_t(value >> shift));
  };
  offsets.push_back(uint32_t(bytes.size())); // 0: {"$objects": 2}
  bytes.push_back(0xd1);
  put32(1);
  put32(2);
  offsets.push_back(uint32_t(bytes.size())); // 1: "$objects"
  bytes.push_back(0x58);
  for (char c : std::string("$objects"))
    bytes.push_back(uint8_t(c));
  offsets.push_back(uint32_t(bytes.size())); // 2: [3]
  bytes.push_back(0xa1);
  put32(3);
  for (uint32_t level = 0; level < levels; ++level) {
    offsets.push_back(uint32_t(bytes.size()));
    const bool last = level + 1 == levels;
    bytes.push_back(uint8_t(0xa0 | (last ? 0 : fanout)));
    for (uint32_t i = 0; !last && i < fanout; ++i)
      put32(3 + level + 1);
  }
  const uint32_t table = uint32_t(bytes.size());
  for (uint32_t offset : offsets)
    put32(offset);
  bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0, 4, 4});
  auto put64 = [&](uint64_t value) {
    put32(uint32_t(value >> 32));
    put32(uint32_t(value));
  };
  put64(offsets.size());
  put64(0);
  put64(table);
  return bytes;
}

// A keyed archive in the XML form, which the platform's unarchiver reads beside the binary one:
// each reference a dictionary {"CF$UID": N} into "$objects", whose entries are given here.
std::vector<uint8_t> xmlArchive(const std::vector<std::string> &objects) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                    "\"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                    "<plist version=\"1.0\"><dict><key>$archiver</key><string>NSKeyedArchiver"
                    "</string><key>$objects</key><array><string>$null</string>";
  for (const std::string &object : objects)
    xml += object;
  xml += "</array><key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer>"
         "</dict></dict><key>$version</key><integer>100000</integer></dict></plist>\n";
  return std::vector<uint8_t>(xml.begin(), xml.end());
}

std::string uid(int index) {
  return "<dict><key>CF$UID</key><integer>" + std::to_string(index) + "</integer></dict>";
}

std::string classOf(const char *name) {
  return std::string("<dict><key>$classname</key><string>") + name +
         "</string><key>$classes</key><array><string>" + name +
         "</string><string>NSObject</string></array></dict>";
}

// The banner request {"bundleIdentifier", "URL"} as an XML archive; with levels, a further key
// holds a chain of that many arrays, each referring to the next (fanout times): shallow as XML,
// deep through its references.
std::vector<uint8_t> xmlRequest(const char *bundleIdentifier, const std::string &url,
                                int levels = 0, int fanout = 1) {
  const std::string keys = uid(2) + uid(3) + (levels ? uid(9) : "");
  const std::string values = uid(4) + uid(5) + (levels ? uid(11) : "");
  std::vector<std::string> objects{
      "<dict><key>$class</key>" + uid(6) + "<key>NS.keys</key><array>" + keys +
          "</array><key>NS.objects</key><array>" + values + "</array></dict>",
      "<string>bundleIdentifier</string>",
      "<string>URL</string>",
      std::string("<string>") + bundleIdentifier + "</string>",
      "<dict><key>$class</key>" + uid(8) + "<key>NS.base</key>" + uid(0) +
          "<key>NS.relative</key>" + uid(7) + "</dict>",
      classOf("NSDictionary"),
      "<string>" + url + "</string>",
      classOf("NSURL")};
  if (levels) {
    objects.push_back("<string>further</string>");
    objects.push_back(classOf("NSArray"));
    for (int i = 0; i < levels; ++i) {
      std::string next;
      for (int copy = 0; i + 1 < levels && copy < fanout; ++copy)
        next += uid(12 + i);
      objects.push_back("<dict><key>$class</key>" + uid(10) + "<key>NS.objects</key><array>" +
                        next + "</array></dict>");
    }
  }
  return xmlArchive(objects);
}

// What could exhaust a stack or the processor before a single check is dropped unparsed; a real
// request with a URL as long as a copied one, hundreds of kilobytes, still gets its banner.
TEST_F(Handler, PayloadsAreBoundedBeforeTheyAreParsed) {
  const std::string longURL = "http://d.example/?q=" + std::string(270000, 'q');
  // The request in XML (its "$objects" 9 long), its dictionary with one more key, which the
  // unarchiver does not read.
  auto withNote = [&](const std::string &note) {
    std::vector<uint8_t> xml = xmlRequest("com.apple.mobilesafari", longURL);
    std::string text(xml.begin(), xml.end());
    const std::string keys = "<key>NS.keys</key>";
    text.replace(text.find(keys), keys.size(), "<key>note</key>" + note + keys);
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  const struct {
    const char *what;
    std::vector<uint8_t> payload;
    bool shown;
  } cases[] = {
      {"four megabytes of nested arrays", nestedArchive(450000, 1), false},
      {"nesting deeper than a request", nestedArchive(40, 1), false},
      {"arrays that each hold the next twice", nestedArchive(30, 2), false},
      {"more than a request of the longest URL the pasteboard holds",
       std::vector<uint8_t>(65 * 1024 * 1024, 'x'), false},
      {"a URL of hundreds of kilobytes",
       bm::test::archivedRequest("com.apple.mobilesafari", longURL.c_str()), true},
      {"the same request in XML", xmlRequest("com.apple.mobilesafari", longURL), true},
      {"XML nested 200,000 deep",
       [] {
         std::string xml = "<plist version=\"1.0\">";
         for (int i = 0; i < 200000; ++i)
           xml += "<array>";
         return std::vector<uint8_t>(xml.begin(), xml.end());
       }(),
       false},
      {"XML references deeper than a request", xmlRequest("com.apple.mobilesafari", longURL, 40),
       false},
      // Counted from the archive's top: 3 levels of references and arrays for each array of the
      // chain, and 8 more around them. 32 levels deep is allowed, 35 is not.
      {"XML references as deep as a request may nest",
       xmlRequest("com.apple.mobilesafari", longURL, 8), true},
      {"XML references a level deeper", xmlRequest("com.apple.mobilesafari", longURL, 9), false},
      {"XML references that each lead to the next eight times",
       xmlRequest("com.apple.mobilesafari", longURL, 6, 8), false},
      {"XML with a reference that is not a number",
       withNote("<dict><key>CF$UID</key><string>6</string></dict>"), false},
      {"XML with a reference past the end of its objects", withNote(uid(9)), false},
  };
  for (const auto &c : cases) {
    banners.clear();
    bm::test::clearRecordedCalls();
    OutOfLineMessage m = outOfLineMessage(MessageIdBanner, c.payload);
    handleFrom(kSafariPid, &m.message, 44);
    EXPECT_EQ(RecordedCalls()->deallocations.size(), 1u) << c.what;
    ASSERT_EQ(banners.size(), c.shown ? 1u : 0u) << c.what;
    if (c.shown)
      EXPECT_TRUE(isRequest(banners[0], "com.apple.mobilesafari", longURL.c_str()));
  }
}

// A request may be as long as a URL of the longest text the pasteboard holds makes it, two bytes a
// character (32 MiB of them), and 64 KiB of structure: one byte more is dropped before it is
// parsed. Here the length comes of a further key's data.
TEST_F(Handler, TheLongestRequestIsShownAndOneByteMoreIsNot) {
  constexpr size_t kLongestRequest = 2 * 32 * 1024 * 1024 + 64 * 1024;
  auto padded = [](size_t length) {
    AutoreleasePool pool;
    auto archive = [](size_t padding) {
      id request = send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
      send(request, "setObject:forKey:"_sel, nsstring("com.apple.mobilesafari"),
           nsstring("bundleIdentifier"));
      send(request, "setObject:forKey:"_sel,
           send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring("http://long.example/")),
           nsstring("URL"));
      send(request, "setObject:forKey:"_sel,
           send<id>("NSMutableData"_cls, "dataWithLength:"_sel, NSUInteger(padding)),
           nsstring("further"));
      return archiveOf(request);
    };
    const size_t structure = archive(length - 4096).size() - (length - 4096);
    std::vector<uint8_t> bytes = archive(length - structure);
    EXPECT_EQ(bytes.size(), length);
    return bytes;
  };
  for (const size_t length : {kLongestRequest, kLongestRequest + 1}) {
    banners.clear();
    OutOfLineMessage m = outOfLineMessage(MessageIdBanner, padded(length));
    handleFrom(kSafariPid, &m.message, 44);
    const bool shown = length == kLongestRequest;
    ASSERT_EQ(banners.size(), shown ? 1u : 0u) << length << " bytes";
    if (shown)
      EXPECT_TRUE(isRequest(banners[0], "com.apple.mobilesafari", "http://long.example/"));
  }
  banners.clear();
}

// A thousand banner requests, each with a reply port, leave SpringBoard's rights as they were:
// every reply right is used once, and nothing a request brought stays behind.
TEST_F(Handler, AThousandBannerRequestsLeaveTheRightsFlat) {
  constexpr int kRequests = 1000;
  const std::vector<uint8_t> request =
      bm::test::archivedRequest("com.apple.mobilesafari", "http://flat.example/");
  const bm::test::HeldRights before = bm::test::heldRights();
  auto client = bm::test::startDevicePeerAs("com.apple.mobilesafari", "MobileSafari",
                                            {"ask", "Brightmantle.datasource", "0",
                                             inlineBody(request, uint32_t(request.size())),
                                             std::to_string(kRequests)});
  EXPECT_TRUE(bm::test::runUntil(
      [&] { return client->output().find("replies done") != std::string::npos; }, 120))
      << client->output().substr(0, 2000);
  EXPECT_EQ(client->wait(), 0);
  EXPECT_NE(client->output().find("replies " + std::to_string(kRequests)), std::string::npos)
      << client->output().substr(0, 2000);
  EXPECT_EQ(banners.size(), size_t(kRequests));
  EXPECT_EQ(bm::test::heldRights(), before);
}

size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  return size_t(
      std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
}

// Every region of every message is given back, whatever the message was.
// A plain message whose bytes are shaped like a region names no memory that was handed over:
// nothing of this process is given back (on the phone that would unmap whatever lies there).
TEST_F(Handler, APlainMessageShapedLikeARegionGivesNothingBack) {
  OutOfLineMessage shaped = outOfLineMessage(MessageIdBanner, {'x'});
  shaped.message.header.msgh_bits &= ~MACH_MSGH_BITS_COMPLEX;
  bm::test::clearRecordedCalls();
  handleFrom(kSafariPid, &shaped.message, 44);
  EXPECT_TRUE(RecordedCalls()->deallocations.empty());
  EXPECT_TRUE(banners.empty());
  EXPECT_EQ(vm_deallocate(mach_task_self(), shaped.region, shaped.size), KERN_SUCCESS);
}

// A complex message whose first descriptor is not memory (a port's, as a sender may send) has no
// payload: the descriptor's first word is a port name, no address to read from. A region without
// an address is an empty payload, whatever size it claims. Neither is given back.
TEST_F(Handler, ADescriptorWithoutMemoryIsNoOrAnEmptyPayload) {
  const struct {
    const char *what;
    mach_msg_descriptor_type_t type;
    uintptr_t address;
    std::vector<long> wrapped; // the payloads' lengths
  } cases[] = {
      {"a port's descriptor", MACH_MSG_PORT_DESCRIPTOR, 0x1003, {}},
      {"a region without an address", MACH_MSG_OOL_DESCRIPTOR, 0, {0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    banners.clear();
    OutOfLineMessage m = outOfLineMessage(MessageIdBanner, {});
    m.message.descriptor.type = c.type;
    m.message.descriptor.address = reinterpret_cast<void *>(c.address);
    m.message.descriptor.size = 64;
    bm::test::clearRecordedCalls();
    handleFrom(kChromePid, &m.message, 44);
    EXPECT_TRUE(banners.empty());
    EXPECT_EQ(RecordedCalls()->wrappedLengths, c.wrapped);
    EXPECT_TRUE(RecordedCalls()->deallocations.empty()) << "no region to give back";
    EXPECT_EQ(vm_deallocate(mach_task_self(), m.region, m.size), KERN_SUCCESS);
  }
}

// What the handler was doing when something it called raised is logged by name, for whoever
// reads the log, and the message is given back all the same.
void raiseAtTheBanner(id, SEL, id, id) {
  send(objc_getClass("NSException"), "raise:format:"_sel, nsstring("TestException"),
       nsstring("raised by the banner"));
}

TEST_F(Handler, AnExceptionInTheHandlerIsLoggedAndTheMessageGivenBack) {
  const std::vector<uint8_t> request =
      bm::test::archivedRequest("com.google.chrome.ios", "http://raise.example/");
  OutOfLineMessage m = outOfLineMessage(MessageIdBanner, request);
  IMP banner = class_replaceMethod("Brightmantle"_cls, "postNotification:userInfo:"_sel,
                                   reinterpret_cast<IMP>(raiseAtTheBanner), "v@:@@");
  handleFrom(kChromePid, &m.message, 44);
  class_replaceMethod("Brightmantle"_cls, "postNotification:userInfo:"_sel, banner, "v@:@@");
  const std::vector<std::string> caught = bm::test::takeCaughtExceptions();
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_NE(caught[0].find("Brightmantle: the message service ended with an exception"),
            std::string::npos)
      << caught[0];
  EXPECT_EQ(RecordedCalls()->deallocations,
            (std::vector<std::pair<vm_address_t, vm_size_t>>{{m.region, request.size()}}));
}

TEST_F(Handler, EveryRegionIsGivenBackOnce) {
  const size_t before = mappings();
  for (int id : {int(MessageIdBanner), 9}) {
    bm::test::clearRecordedCalls();
    auto sender = bm::test::startDevicePeer(
        {"regions", "Brightmantle.datasource", std::to_string(id), "50", "4", "10000"});
    EXPECT_TRUE(bm::test::runUntil([] { return RecordedCalls()->deallocations.size() >= 200; }, 20))
        << sender->output();
    bm::test::runFor(0.3);
    // Fifty messages of four regions: each region given back once (an address may come again
    // once its region is gone).
    EXPECT_EQ(RecordedCalls()->deallocations.size(), 200u) << "id " << id;
  }
  EXPECT_LE(mappings(), before + 8) << "regions left mapped";
  EXPECT_TRUE(banners.empty());
}

// A kept assertion that records what it is told: whether to prevent idle sleep.
std::vector<BOOL> toldToPrevent;
void recordPrevent(id, SEL, BOOL prevent) { toldToPrevent.push_back(prevent); }
void recordOverride(id, SEL, BOOL) {}

// Before iOS 6 SpringBoard serves the lock news itself, on the thread that sends them: when the
// service's queue is full, the thread serves the waiting messages, in order, instead of waiting
// for ever for room that only it could make.
TEST_F(Handler, AFullQueueOfItsOwnServiceIsServedNotWaitedFor) {
  static const Class recorderClass =
      ClassBuilder("HandlerTestKeptAssertion", "NSObject"_cls)
          .method("setPreventIdleSleep:", "v@:C", recordPrevent)
          .method("setAllowIdleSleepOverrideEnabled:", "v@:C", recordOverride)
          .registerClass();
  Ref<> recorder = Ref<>::adopt(send<id>(send<id>(recorderClass, "alloc"_sel), "init"_sel));
  CFSetAddValue(bm::test::kept(), recorder.get());
  toldToPrevent.clear();
  ServiceEndpoint &endpoint = bm::test::libraryEndpoint("backboarddEndpoint");
  std::vector<BOOL> expected;
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(bm::test::sendMessage(&endpoint, i % 2 ? MessageIdUnlocked : MessageIdLockTimeout,
                                    nullptr, 0),
              KERN_SUCCESS);
    expected.push_back(i % 2 ? YES : NO);
  }
  bm::test::runFor(0.5);
  EXPECT_FALSE(bm::test::sleepAllowed()) << "the last message, an unlock, was served last";
  EXPECT_EQ(toldToPrevent, expected) << "each message served once, in order";
  CFSetRemoveValue(bm::test::kept(), recorder.get());
  EXPECT_EQ(bm::test::sendMessage(&endpoint, MessageIdLockTimeout, nullptr, 0), KERN_SUCCESS);
  EXPECT_TRUE(bm::test::runUntil([] { return bm::test::sleepAllowed(); }, 5));
}

} // namespace
