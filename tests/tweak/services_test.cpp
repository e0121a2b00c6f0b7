// The message services' handler, in SpringBoard on iOS 5, where both services run: what each
// message makes happen, what is answered and what is given back.
#include "calls.h"
#include "library.h"
#include "observer.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

using bm::test::RecordedCalls;

struct Banner {
  id name;
  Ref<> userInfo;
};
std::vector<Banner> banners;

void recordBanner(id, SEL, id name, id userInfo) {
  banners.push_back({name, Ref<>::retain(userInfo)});
}

class Handler : public testing::Test {
protected:
  static void SetUpTestSuite() {
    class_replaceMethod("Brightmantle"_cls, "postNotification:userInfo:"_sel,
                        reinterpret_cast<IMP>(recordBanner), "v@:@@");
  }
  void SetUp() override {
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
    auto handle = [&](int32_t id, const std::vector<uint8_t> &payload) {
      bm::test::clearRecordedCalls();
      if (!outOfLine) {
        std::vector<uint8_t> message = inlineMessage(id, payload);
        bm::test::handleMessage(message.data(), static_cast<CFIndex>(message.size()));
        EXPECT_TRUE(RecordedCalls()->deallocations.empty());
        return;
      }
      OutOfLineMessage m = outOfLineMessage(id, payload);
      bm::test::handleMessage(&m.message, 44);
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
  bm::test::handleMessage(shortMessage.data(), 40);
  EXPECT_FALSE(bm::test::sleepAllowed());
}

TEST_F(Handler, InlineLengthsEndWithTheMessage) {
  const std::vector<uint8_t> request =
      bm::test::archivedRequest("com.apple.mobilesafari", "http://b.example/");
  // A length field above what a message can hold is cut to 4108 bytes.
  std::vector<uint8_t> full = inlineMessage(7, std::vector<uint8_t>(4108, 'x'), 100000, 4140);
  bm::test::handleMessage(full.data(), 4140);
  EXPECT_EQ(RecordedCalls()->wrappedLengths, std::vector<long>{4108});

  // A length field above what arrived is cut to the bytes that arrived.
  bm::test::clearRecordedCalls();
  std::vector<uint8_t> claiming =
      inlineMessage(MessageIdBanner, request, 4000, 32 + request.size());
  bm::test::handleMessage(claiming.data(), static_cast<CFIndex>(claiming.size()));
  EXPECT_EQ(RecordedCalls()->wrappedLengths, std::vector<long>{long(request.size())});
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_TRUE(isRequest(banners[0], "com.apple.mobilesafari", "http://b.example/"));

  // Descriptors that the platform did not deliver as a region are not believed: the message
  // has no payload to read and no region to give back.
  banners.clear();
  bm::test::clearRecordedCalls();
  std::vector<uint8_t> forged = inlineMessage(MessageIdBanner, request);
  forged[24] = 1; // a descriptor count, in a message that is not complex
  bm::test::handleMessage(forged.data(), static_cast<CFIndex>(forged.size()));
  EXPECT_TRUE(RecordedCalls()->deallocations.empty());
  EXPECT_TRUE(RecordedCalls()->wrappedLengths.empty());
  EXPECT_TRUE(banners.empty());
}

// A client that asks for a reply gets one empty reply, after the action.
TEST_F(Handler, AnswersAReplyPortOnceAfterTheAction) {
  bm::test::writePreferences("{'BMEnable-com.example.radio': True}");
  id controller = send<id>("SBApplicationController"_cls, "sharedInstance"_sel);
  Ref<> radio = Ref<>::adopt(send<id>(send<id>("SBApplication"_cls, "alloc"_sel),
                                      "initWithBundleIdentifier:displayName:"_sel,
                                      nsstring("com.example.radio"), nsstring("Radio")));
  send(radio.get(), "setPid:"_sel, pid_t(600));
  send(controller, "addApplication:"_sel, radio.get());
  Ref<> task = Ref<>::adopt(send<id>(send<id>("SBProcessAssertion"_cls, "alloc"_sel),
                                     "initWithOwnerPID:identifier:"_sel, pid_t(600),
                                     nsstring("UIKitBackgroundCompletionTask")));
  ASSERT_FALSE(send<BOOL>(task.get(), "isTimeLimited"_sel));

  static size_t sentWhenActed;
  sentWhenActed = SIZE_MAX;
  bm::hosts::setCallObserver([](id, const char *call, long) {
    if (std::strcmp(call, "nts_setPreventIdleSleep:") == 0)
      sentWhenActed = RecordedCalls()->sent.size();
  });
  bm::test::clearRecordedCalls();
  auto client =
      bm::test::startDevicePeer({"ask", "Brightmantle.backboardd", "2", std::string(40, '0')});
  EXPECT_TRUE(bm::test::runUntil(
      [&] { return client->output().find("replies done") != std::string::npos; }, 10))
      << client->output();
  bm::hosts::setCallObserver(nullptr);
  EXPECT_TRUE(bm::test::sleepAllowed());

  const std::string output = client->output();
  EXPECT_NE(output.find("reply size=44 id=0 bytes=" + std::string(40, '0') + "\nreplies done"),
            std::string::npos)
      << output;
  RecordedCalls recorded;
  size_t replyAt = SIZE_MAX;
  for (size_t i = 0; i < recorded->sent.size(); ++i)
    if (recorded->sent[i].header().msgh_bits == 0x12)
      replyAt = i;
  EXPECT_NE(sentWhenActed, SIZE_MAX);
  EXPECT_LE(sentWhenActed, replyAt) << "the action ran before the reply was sent";
  bm::test::removePreferences();
}

TEST_F(Handler, AFailedRegistrationIsLoggedAndTheObjectStays) {
  bm::test::StderrCapture capture;
  // The name is taken by the process's own service. The object is kept: its dealloc would
  // clear the shared instance.
  id second = send<id>(send<id>("Brightmantle"_cls, "alloc"_sel), "init"_sel);
  const std::string log = capture.text();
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

  const struct {
    const char *what;
    std::vector<uint8_t> payload;
    uint32_t lengthField;
  } hostile[] = {
      {"an archive of an array",
       archiveOf(send<id>("NSArray"_cls, "arrayWithObject:"_sel, nsstring("x"))), 0},
      {"an archive holding another class", archiveOf(withDate), 0},
      {"a truncated archive",
       std::vector<uint8_t>(request.begin(), request.begin() + request.size() / 2), 0},
      {"random bytes", noise, 0},
      {"a huge length", std::vector<uint8_t>(8, 'z'), 0xffffffffu},
      {"no payload", {}, 0},
  };
  for (const auto &h : hostile) {
    const uint32_t length = h.lengthField ? h.lengthField : uint32_t(h.payload.size());
    auto sender = bm::test::startDevicePeer(
        {"send", "Brightmantle.datasource", "0", inlineBody(h.payload, length)});
    EXPECT_TRUE(bm::test::runUntil(
        [&] { return sender->output().find("sent kr=0") != std::string::npos; }, 10))
        << h.what << ": " << sender->output();
    bm::test::runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(banners.empty()) << h.what;
  }

  // SpringBoard still serves.
  auto sender = bm::test::startDevicePeer(
      {"send", "Brightmantle.datasource", "0", inlineBody(request, uint32_t(request.size()))});
  EXPECT_TRUE(bm::test::runUntil([] { return !banners.empty(); }, 10)) << sender->output();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_TRUE(isRequest(banners[0], "com.apple.mobilesafari", "http://c.example/"));
}

} // namespace
