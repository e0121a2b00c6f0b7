// Messages to named services as they leave this process, and how the services are found.
#include "bm/device_folder.h"
#include "bm/timeline.h"
#include "calls.h"
#include "library.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <servers/bootstrap.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

namespace {

using bm::test::RecordedCalls;
using bm::test::SentMessage;

// Copies four bytes out in this machine's byte order. It does not check the offset against the
// length, so callers assert the message's size first.
uint32_t word(const std::vector<uint8_t> &bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The last message this process sent with the id.
SentMessage lastSent(int32_t id) {
  RecordedCalls recorded;
  // Searched from the newest back, since one id may be sent more than once, as on a retry. A Mach
  // header takes 24 bytes; a shorter record is passed over before its header is read.
  for (auto sent = recorded->sent.rbegin(); sent != recorded->sent.rend(); ++sent)
    if (sent->bytes.size() >= 24 && sent->header().msgh_id == id)
      return *sent;
  // A message without bytes means that none was found, which the test of an unregistered name
  // relies on.
  return {};
}

int countOf(const std::string &text, const std::string &part) {
  int count = 0;
  // The search resumes one character after each match, so overlapping matches count too. Callers
  // end the part with a space, so that "got id=81 " does not match an id such as 810.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST(Wire, MessagesCarryTheirPayloadInlineOrOutOfLine) {
  // The service takes four messages, one for each case below.
  auto service = bm::test::startDevicePeer({"serve", "test.wire", "4"});
  ASSERT_TRUE(bm::test::waitForOutput(*service, "registered kr=0")) << service->output();
  ServiceEndpoint endpoint{0, "test.wire"};

  // Inline, 24 bytes of header, a zero word and the length make 32; the payload follows, rounded
  // up to four bytes, then 12 bytes more: 1 byte gives 32 + 4 + 12 = 48, and 4096 give 4140. Out
  // of line, the header, a count and a 16-byte descriptor make 44 whatever the payload's length.
  // The last two cases stand on either side of the limit.
  const struct {
    uint32_t length;
    uint32_t size;
    bool outOfLine;
  } cases[] = {{0, 44, false}, {1, 48, false}, {4096, 4140, false}, {4097, 44, true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE("payload of " + std::to_string(c.length) + " bytes");
    // Each case has its own id, 70 to 73, so that neither lastSent nor the service's output can be
    // matched by another case's message.
    const int32_t id = 70 + static_cast<int32_t>(i);
    std::vector<uint8_t> payload(c.length);
    unsigned sum = 0;
    for (uint32_t j = 0; j < c.length; ++j) {
      // The bytes run 3, 10, 17 and so on, and repeat only after 256, so a shifted or cut payload
      // does not compare equal.
      payload[j] = static_cast<uint8_t>(j * 7 + 3);
      // The sum depends on the order of the bytes and wraps as unsigned arithmetic does: after 3
      // and 10 it is 3 * 31 + 10 = 103. The service must report the same number.
      sum = sum * 31 + payload[j];
    }
    const std::vector<uint8_t> before = payload;
    ASSERT_EQ(bm::test::sendMessage(&endpoint, id, c.length ? payload.data() : nullptr, c.length),
              KERN_SUCCESS);
    EXPECT_EQ(payload, before) << "the sender's bytes stay as they were";

    const std::vector<uint8_t> bytes = lastSent(id).bytes;
    ASSERT_EQ(bytes.size(), c.size);
    // The two values differ only in the top bit, which Mach requires on a message that carries
    // descriptors.
    EXPECT_EQ(word(bytes, 0), c.outOfLine ? 0x80000013u : 0x13u);
    EXPECT_EQ(word(bytes, 4), c.size);
    EXPECT_EQ(word(bytes, 8), endpoint.servicePort);
    EXPECT_EQ(word(bytes, 12), 0u);
    EXPECT_EQ(word(bytes, 16), 0u);
    EXPECT_EQ(word(bytes, 20), uint32_t(id));
    // The word after the header counts the descriptors: one out of line, none inline.
    EXPECT_EQ(word(bytes, 24), c.outOfLine ? 1u : 0u);
    if (c.outOfLine) {
      uint64_t address = 0;
      // The address starts at offset 28, which is no multiple of eight, so it is copied out and
      // not read through a pointer.
      std::memcpy(&address, bytes.data() + 28, sizeof address);
      // The descriptor points at the caller's own buffer, not at a copy, so the buffer has to
      // outlive the send.
      EXPECT_EQ(address, reinterpret_cast<uint64_t>(payload.data()));
      EXPECT_EQ(word(bytes, 36), 0x01000100u);
      EXPECT_EQ(word(bytes, 40), c.length);
      EXPECT_TRUE(bm::test::waitForOutput(*service, "got id=" + std::to_string(id) +
                                                        " ool=" + std::to_string(c.length) +
                                                        " sum=" + std::to_string(sum)))
          << service->output();
    } else {
      // The exact length travels in the message because the rounded size cannot tell it: 48 bytes
      // would fit a payload of 1 to 4.
      EXPECT_EQ(word(bytes, 28), c.length);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.begin() + 32));
      // Whatever follows the payload must be zero, so that no stray memory leaves the process. For
      // one byte that is offsets 33 to 47: three of rounding and the closing twelve.
      EXPECT_TRUE(std::all_of(bytes.begin() + 32 + c.length, bytes.end(),
                              [](uint8_t b) { return b == 0; }));
      EXPECT_TRUE(bm::test::waitForOutput(*service, "got id=" + std::to_string(id) +
                                                        " size=" + std::to_string(c.size)))
          << service->output();
    }
  }
}

TEST(Wire, EmptyReplies) {
  bm::test::clearRecordedCalls();
  bm::test::replyEmpty(MACH_PORT_NULL);
  EXPECT_TRUE(RecordedCalls()->sent.empty()) << "nothing answers a message without a reply port";

  // A reply that cannot be sent gives its send-once right back.
  const mach_port_t bogus = 0x7777;
  bm::test::replyEmpty(bogus);
  RecordedCalls recorded;
  ASSERT_EQ(recorded->sent.size(), 1u);
  const std::vector<uint8_t> &bytes = recorded->sent[0].bytes;
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(word(bytes, 0), 0x12u);
  EXPECT_EQ(word(bytes, 4), 44u);
  EXPECT_EQ(word(bytes, 8), bogus);
  // From offset 12 on all is zero: the reply names no port for an answer, and its id and length
  // are 0.
  EXPECT_TRUE(std::all_of(bytes.begin() + 12, bytes.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_NE(recorded->sent[0].result, KERN_SUCCESS);
  // A send-once right moves to the receiver only when the send succeeds. After a failure the
  // sender still holds it, and must drop exactly one reference or leak the right.
  EXPECT_EQ(recorded->sendOnceReleases,
            (std::vector<std::pair<mach_port_name_t, int>>{{bogus, -1}}));
}

// Each look-up reads the task's bootstrap port, which adds a reference to its right: a thousand
// look-ups (the endpoint's right forgotten before each send) leave the process's rights as they
// were, the service's one send right aside.
TEST(LookUp, AThousandLookUpsLeaveTheRightsFlat) {
  constexpr int kSends = 1000;
  // One message more than the run sends: the service stays until the rights are counted.
  auto service = bm::test::startDevicePeer({"serve", "test.flat", std::to_string(kSends + 1)});
  ASSERT_TRUE(bm::test::waitForOutput(*service, "registered kr=0")) << service->output();
  ServiceEndpoint endpoint{0, "test.flat"};
  // This send comes before the count, so that the right to the service is already part of the
  // baseline.
  ASSERT_EQ(bm::test::sendMessage(&endpoint, 90, nullptr, 0), KERN_SUCCESS);
  const bm::test::HeldRights before = bm::test::heldRights();
  // Starts at 1 because the first send is done: 999 more make the thousand.
  for (int i = 1; i < kSends; ++i) {
    // The right is given back before its name is forgotten. Otherwise each new look-up would add a
    // reference of the test's own, and the comparison would fail for that reason.
    mach_port_deallocate(mach_task_self(), endpoint.servicePort);
    endpoint.servicePort = MACH_PORT_NULL;
    ASSERT_EQ(bm::test::sendMessage(&endpoint, 90, nullptr, 0), KERN_SUCCESS) << "send " << i;
  }
  EXPECT_EQ(bm::test::heldRights(), before);
  // Message 1001 is the one the service still waits for; without it the wait below would not end.
  EXPECT_EQ(bm::test::sendMessage(&endpoint, 90, nullptr, 0), KERN_SUCCESS);
  EXPECT_EQ(service->wait(), 0) << service->output().substr(0, 2000);
}

TEST(LookUp, OnceThenFromTheCacheAndAgainWhenTheServiceRestarted) {
  auto lookUps = [] {
    // Only this test's name is counted, so look-ups of other services do not matter.
    RecordedCalls recorded;
    return std::count(recorded->lookUps.begin(), recorded->lookUps.end(), "test.restart");
  };
  auto first = bm::test::startDevicePeer({"serve", "test.restart", "1"});
  ASSERT_TRUE(bm::test::waitForOutput(*first, "registered kr=0")) << first->output();
  ServiceEndpoint endpoint{0, "test.restart"};

  EXPECT_EQ(bm::test::sendMessage(&endpoint, 80, nullptr, 0), KERN_SUCCESS);
  EXPECT_EQ(lookUps(), 1);
  EXPECT_NE(endpoint.servicePort, MACH_PORT_NULL);
  // Kept apart because the next look-up overwrites the endpoint's field, and the old name is
  // checked afterwards.
  const mach_port_name_t firstRight = endpoint.servicePort;
  // Once the service has exited, the right to it is dead, which the next send has to meet.
  EXPECT_EQ(first->wait(), 0) << first->output();

  auto second = bm::test::startDevicePeer({"serve", "test.restart", "2"});
  ASSERT_TRUE(bm::test::waitForOutput(*second, "registered kr=0")) << second->output();
  // The cached right is dead, so this one call has to notice that, look the name up and send
  // again. The caller sees only the final success.
  EXPECT_EQ(bm::test::sendMessage(&endpoint, 81, nullptr, 0), KERN_SUCCESS);
  EXPECT_EQ(lastSent(81).result, KERN_SUCCESS);
  EXPECT_EQ(lookUps(), 2) << "looked up again after the dead right";
  // Starts at zero because mach_port_get_refs fails, and sets nothing, when the name is already
  // gone. Both that and a count of zero mean that no dead reference is left.
  mach_port_urefs_t deadReferences = 0;
  mach_port_get_refs(mach_task_self(), firstRight, MACH_PORT_RIGHT_DEAD_NAME, &deadReferences);
  EXPECT_EQ(deadReferences, 0u) << "the first service's right, dead with it, was given back";
  EXPECT_EQ(bm::test::sendMessage(&endpoint, 82, nullptr, 0), KERN_SUCCESS);
  EXPECT_EQ(lookUps(), 2) << "the new right is kept";
  EXPECT_EQ(second->wait(), 0) << second->output();
  EXPECT_EQ(countOf(second->output(), "got id=81 "), 1) << second->output();
  EXPECT_EQ(countOf(second->output(), "got id=82 "), 1) << second->output();

  EXPECT_EQ(RecordedCalls()->rocketBootstrapOpens, 1)
      << "without RocketBootstrap its library is tried once per process, for the service's "
         "unlock and the look-ups alike";
}

// The library's own endpoints start without a right: each service is found before its first
// message, which goes once, to it, and to no right the process happens to hold under another name.
// This process (backboardd) serves its own service; another serves SpringBoard's.
TEST(LookUp, TheLibrarysEndpointsAreFoundBeforeTheirFirstMessage) {
  for (const char *name : {"datasourceEndpoint", "backboarddEndpoint"}) {
    SCOPED_TRACE(name);
    ServiceEndpoint &endpoint = bm::test::libraryEndpoint(name);
    std::unique_ptr<bm::test::Process> service;
    if (std::string_view(endpoint.serviceName) == "Brightmantle.datasource") {
      service = bm::test::startDevicePeer({"serve", endpoint.serviceName, "1"});
      ASSERT_TRUE(bm::test::waitForOutput(*service, "registered kr=0")) << service->output();
    }
    // Cleared after the service has started, so that the records hold this one send and nothing of
    // the set-up.
    bm::test::clearRecordedCalls();
    EXPECT_EQ(bm::test::sendMessage(&endpoint, 86, nullptr, 0), KERN_SUCCESS);
    RecordedCalls recorded;
    EXPECT_EQ(recorded->lookUps, std::vector<std::string>{endpoint.serviceName});
    ASSERT_EQ(recorded->sent.size(), 1u) << "sent once";
    EXPECT_EQ(recorded->sent[0].header().msgh_remote_port, endpoint.servicePort);
    if (service)
      EXPECT_EQ(service->wait(), 0) << service->output();
  }
}

TEST(LookUp, AnUnregisteredNameAnswersTheLookUpsError) {
  ServiceEndpoint endpoint{0, "test.nobody"};
  // The caller gets the look-up's own error, not one from a send, and the endpoint is left without
  // a right.
  EXPECT_EQ(bm::test::sendMessage(&endpoint, 83, nullptr, 0), BOOTSTRAP_UNKNOWN_SERVICE);
  EXPECT_EQ(endpoint.servicePort, MACH_PORT_NULL);
  EXPECT_TRUE(lastSent(83).bytes.empty()) << "nothing was sent";
}

TEST(LookUp, TheSandboxIsAskedFirstOnIOS5And6) {
  const double version = kCFCoreFoundationVersionNumber;
  // The range takes in 675 and leaves out 800; the values next to each end, 674.9 and 799.9, fall
  // on opposite sides of the rule.
  const struct {
    double version;
    bool asked;
  } cases[] = {{550.32, false}, {674.9, false}, {675, true},
               {799.9, true},   {800, false},   {847.2, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    kCFCoreFoundationVersionNumber = c.version;
    bm::test::clearRecordedCalls();
    // A fresh endpoint for each version: a right kept from an earlier case could spare the
    // look-up, and the sandbox check with it.
    ServiceEndpoint endpoint{0, "test.nobody"};
    bm::test::sendMessage(&endpoint, 84, nullptr, 0);
    RecordedCalls recorded;
    EXPECT_EQ(recorded->sandboxChecks,
              c.asked ? std::vector<std::string>{"test.nobody"} : std::vector<std::string>{});
  }

  // A sandbox that forbids the name ends the send before any look-up.
  kCFCoreFoundationVersionNumber = 700;
  bm::test::clearRecordedCalls();
  RecordedCalls()->sandboxAnswer = 1;
  ServiceEndpoint endpoint{0, "test.nobody"};
  // The sandbox's answer itself, 1, comes back as the result.
  EXPECT_EQ(bm::test::sendMessage(&endpoint, 85, nullptr, 0), 1);
  RecordedCalls()->sandboxAnswer = -1;
  EXPECT_TRUE(RecordedCalls()->lookUps.empty());
  EXPECT_EQ(endpoint.servicePort, MACH_PORT_NULL);
  kCFCoreFoundationVersionNumber = version;
}

// A sandboxed browser sends a banner request to SpringBoard: RocketBootstrap, when the device
// has it, unlocks the service for it.
TEST(RocketBootstrap, ASandboxedSenderReachesAnUnlockedService) {
  // Both kinds of device are covered: the presence of the dylib in the device folder decides which
  // outcome is expected.
  const bool installed =
      std::filesystem::exists(bm::platform::devicePath("/usr/lib/librocketbootstrap.dylib"));
  auto springBoard =
      bm::test::startRole("SpringBoard", "com.apple.springboard", "com.apple.mobilesafari");
  const std::vector<uint8_t> request =
      bm::test::archivedRequest("com.apple.mobilesafari", "http://example.com/page");
  ServiceEndpoint &endpoint = bm::test::libraryEndpoint("datasourceEndpoint");
  const kern_return_t result = bm::test::sendMessage(&endpoint, MessageIdBanner, request.data(),
                                                     static_cast<uint32_t>(request.size()));
  if (installed) {
    EXPECT_EQ(result, KERN_SUCCESS);
    // The banner is made in the other process after the send has returned, so the timeline is
    // polled for it, by the message's full text.
    auto shown = [] {
      for (const auto &event : bm::platform::readEvents(0))
        if (event.name == "banner" && event.field("message") == "Opened http://example.com/page")
          return true;
      return false;
    };
    EXPECT_TRUE(bm::test::runUntil(shown, 10)) << springBoard->output();
    EXPECT_TRUE(RecordedCalls()->lookUps.empty()) << "RocketBootstrap looked the name up";
  } else {
    EXPECT_EQ(result, BOOTSTRAP_NOT_PRIVILEGED);
    EXPECT_EQ(endpoint.servicePort, MACH_PORT_NULL);
    EXPECT_EQ(RecordedCalls()->lookUps, std::vector<std::string>{"Brightmantle.datasource"});
  }
}

} // namespace
