// Hostile: an ordinary sandboxed app of the device that sends one crafted message to a named
// service, as any app could, and exits. Its arguments describe the message (plan.h); it reports
// "hostile.send service= id= bytes= sent= result=" on the timeline. bmsim starts it for a
// scenario's "hostile" line.
#include "bm/device_folder.h"
#include "bm/foundation.h"
#include "bm/timeline.h"
#include "host.h"
#include "hostile/plan.h"
#include "objc/bridge.h"

#include "bm/owners.h"
#include <mach/mach.h>

#include <servers/bootstrap.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;
namespace hostile = bm::hosts::hostile;

namespace {

// The library's message layout, written out here as a sender of the outside would: a header,
// the descriptor count, then the inline length and bytes, or the descriptors.
#pragma pack(push, 4)
struct MessageHead {
  mach_msg_header_t header;
  mach_msg_body_t body;
};
#pragma pack(pop)
static_assert(sizeof(MessageHead) == 28);
constexpr size_t kInlineLengthOffset = 28;
constexpr size_t kInlineBytesOffset = 32;
constexpr size_t kDescriptorsOffset = 28;
// Sent with a bound, so that a host that stopped reading shows as a time-out, not a hang.
constexpr mach_msg_timeout_t kSendTimeout = 2000;

// The message's number in a numbered burst, put in for every "{n}" of a text.
std::string number;

std::string numbered(std::string text) {
  if (number.empty())
    return text;
  for (size_t at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at))
    text.replace(at, 3, number);
  return text;
}

id object(const hostile::Value &value) {
  using Kind = hostile::Value::Kind;
  switch (value.kind) {
  case Kind::String:
    return nsstring(numbered(value.text));
  case Kind::URL: {
    id url = send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring(numbered(value.text)));
    if (!url)
      throw std::invalid_argument("not a URL: \"" + value.text + "\"");
    return url;
  }
  case Kind::Number: // the plan let only numbers through
    return bm::platform::numberFromText(value.text);
  case Kind::Data:
    return send<id>("NSData"_cls, "dataWithBytes:length:"_sel, value.text.data(),
                    NSUInteger(value.text.size()));
  case Kind::Bool:
    return send<id>("NSNumber"_cls, "numberWithBool:"_sel, BOOL(value.text == "true"));
  case Kind::Dictionary: {
    id dictionary = send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
    for (size_t i = 0; i < value.items.size(); ++i)
      send(dictionary, "setObject:forKey:"_sel, object(value.items[i]), nsstring(value.keys[i]));
    return dictionary;
  }
  case Kind::Array: {
    id array = send<id>("NSMutableArray"_cls, "array"_sel);
    for (const hostile::Value &item : value.items)
      send(array, "addObject:"_sel, object(item));
    return array;
  }
  }
  return nil;
}

std::string payload(const hostile::Payload &payload) {
  if (payload.kind != hostile::Payload::Kind::Archive)
    return hostile::payloadBytes(payload);
  AutoreleasePool pool;
  id data =
      send<id>("NSKeyedArchiver"_cls, "archivedDataWithRootObject:"_sel, object(payload.root));
  const auto *bytes = send<const char *>(data, "bytes"_sel);
  return std::string(bytes, send<NSUInteger>(data, "length"_sel));
}

// The service's send right through RocketBootstrap when the device has it, as the library looks
// names up, else through bootstrap.
kern_return_t lookUp(const std::string &service, mach_port_t *port) {
  using LookUp = kern_return_t (*)(mach_port_t, const char *, mach_port_t *);
  LookUp lookUpFunction = bootstrap_look_up;
  const std::string library = bm::platform::devicePath("/usr/lib/librocketbootstrap.dylib");
  if (void *handle = dlopen(library.c_str(), RTLD_LAZY))
    if (auto found = reinterpret_cast<LookUp>(dlsym(handle, "rocketbootstrap_look_up")))
      lookUpFunction = found;
  return lookUpFunction(bm::platform::taskBootstrapPort().get(), service.c_str(), port);
}

// The message's bytes: the payload behind its inline length, or one descriptor per region, each
// pointing at the payload (or, with noAddress, at nothing).
std::vector<uint8_t> message(const hostile::Plan &plan, const std::string &bytes) {
  const bool regions = plan.placement == hostile::Plan::Placement::Regions ||
                       (plan.placement == hostile::Plan::Placement::Automatic &&
                        bytes.size() > hostile::kInlineLimit);
  std::vector<uint8_t> out;
  MessageHead head{};
  head.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
  head.header.msgh_id = plan.id;
  if (regions) {
    head.header.msgh_bits |= MACH_MSGH_BITS_COMPLEX;
    head.body.msgh_descriptor_count = plan.regions;
    out.resize(kDescriptorsOffset + plan.regions * sizeof(mach_msg_ool_descriptor_t));
    for (uint32_t i = 0; i < plan.regions; ++i) {
      mach_msg_ool_descriptor_t descriptor{};
      descriptor.address = plan.noAddress ? nullptr : const_cast<char *>(bytes.data());
      descriptor.deallocate = 0;
      descriptor.copy = MACH_MSG_VIRTUAL_COPY;
      descriptor.type = MACH_MSG_OOL_DESCRIPTOR;
      descriptor.size = static_cast<mach_msg_size_t>(bytes.size());
      std::memcpy(out.data() + kDescriptorsOffset + i * sizeof descriptor, &descriptor,
                  sizeof descriptor);
    }
  } else {
    // The library's size: the bytes and a zero fill, rounded to four, at least 44.
    out.resize((bytes.size() + 47) & ~size_t(3));
    const uint32_t length = plan.inlineLength.value_or(static_cast<uint32_t>(bytes.size()));
    std::memcpy(out.data() + kInlineLengthOffset, &length, sizeof length);
    std::memcpy(out.data() + kInlineBytesOffset, bytes.data(), bytes.size());
  }
  head.header.msgh_size = static_cast<mach_msg_size_t>(out.size());
  std::memcpy(out.data(), &head, sizeof head);
  return out;
}

std::string resultName(kern_return_t result) {
  switch (result) {
  case KERN_SUCCESS:
    return "ok";
  case BOOTSTRAP_NOT_PRIVILEGED:
    return "BOOTSTRAP_NOT_PRIVILEGED";
  case BOOTSTRAP_UNKNOWN_SERVICE:
    return "BOOTSTRAP_UNKNOWN_SERVICE";
  case MACH_SEND_INVALID_DATA:
    return "MACH_SEND_INVALID_DATA";
  case MACH_SEND_INVALID_DEST:
    return "MACH_SEND_INVALID_DEST";
  case MACH_SEND_TIMED_OUT:
    return "MACH_SEND_TIMED_OUT";
  case MACH_SEND_MSG_TOO_SMALL:
    return "MACH_SEND_MSG_TOO_SMALL";
  case MACH_SEND_INVALID_MEMORY:
    return "MACH_SEND_INVALID_MEMORY";
  case MACH_SEND_TOO_LARGE:
    return "MACH_SEND_TOO_LARGE";
  case MACH_SEND_INVALID_TYPE:
    return "MACH_SEND_INVALID_TYPE";
  case MACH_SEND_INVALID_HEADER:
    return "MACH_SEND_INVALID_HEADER";
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(result));
  return text;
}

} // namespace

int main(int argc, char **argv, char **envp) {
  bm::hosts::startHost(argc, argv, envp);
  hostile::Plan plan;
  std::string bytes;
  try {
    plan = hostile::parsePlan(std::vector<std::string>(argv + 1, argv + argc));
    if (plan.numberedFrom)
      number = std::to_string(*plan.numberedFrom);
    bytes = payload(plan.payload);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "Hostile: %s\n", error.what());
    return 64;
  }

  std::vector<uint8_t> crafted = message(plan, bytes);
  auto *header = reinterpret_cast<mach_msg_header_t *>(crafted.data());
  mach_port_t port = MACH_PORT_NULL;
  kern_return_t result = lookUp(plan.service, &port);
  uint32_t sent = 0;
  for (; result == KERN_SUCCESS && sent < plan.times; ++sent) {
    if (plan.numberedFrom && sent > 0) {
      number = std::to_string(*plan.numberedFrom + sent);
      bytes = payload(plan.payload);
      crafted = message(plan, bytes);
      header = reinterpret_cast<mach_msg_header_t *>(crafted.data());
    }
    header->msgh_remote_port = port;
    result = mach_msg(header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, header->msgh_size, 0,
                      MACH_PORT_NULL, kSendTimeout, MACH_PORT_NULL);
    if (result != KERN_SUCCESS)
      break;
  }
  if (port != MACH_PORT_NULL)
    mach_port_deallocate(mach_task_self(), port);
  bm::platform::reportEvent("hostile.send", {{"service", plan.service},
                                             {"id", std::to_string(plan.id)},
                                             {"bytes", std::to_string(bytes.size())},
                                             {"sent", std::to_string(sent)},
                                             {"result", resultName(result)}});
  return 0;
}
