// UIPasteboard: the device's general pasteboard, shared by every process and readable from any
// thread. Every write moves the change count by one.
#include "deviced_client.h"
#include "objc/bridge.h"
#include "uikit.h"

#include <cstring>

using namespace bm::objc;
using namespace bm::platform;
namespace wire = bm::wire;

namespace {

enum ItemKind : uint32_t { kNone = 0, kString = 1, kURL = 2 };

deviced_client::Answer contents() {
  wire::Header request{wire::Op::PasteboardGet, sizeof request};
  return deviced_client::call(&request, sizeof request);
}

void write(ItemKind kind, const std::string &text) {
  wire::TextRequest request{
      {wire::Op::PasteboardSet, static_cast<uint32_t>(sizeof request + text.size())},
      kind,
      static_cast<uint32_t>(text.size())};
  deviced_client::call(&request, sizeof request, text.data(), text.size());
}

id generalPasteboard(id cls, SEL) {
  static id const shared = send<id>(send<id>(cls, selector<"alloc">()), selector<"init">());
  return shared;
}

NSInteger changeCount(id, SEL) { return static_cast<NSInteger>(contents().value); }

id string(id, SEL) {
  deviced_client::Answer answer = contents();
  if (answer.result || answer.kind == kNone)
    return nullptr;
  return nsstring(
      std::string_view(reinterpret_cast<const char *>(answer.bytes.data()), answer.bytes.size()));
}

id url(id, SEL) {
  deviced_client::Answer answer = contents();
  if (answer.result || answer.kind != kURL)
    return nullptr;
  id text = nsstring(
      std::string_view(reinterpret_cast<const char *>(answer.bytes.data()), answer.bytes.size()));
  return send<id>(objc_getClass("NSURL"), selector<"URLWithString:">(), text);
}

void setString(id, SEL, id text) {
  if (text)
    write(kString, utf8(text));
}

void setURL(id, SEL, id address) {
  if (address)
    write(kURL, utf8(send<id>(address, selector<"absoluteString">())));
}

} // namespace

namespace bm::platform {

void registerPasteboard() {
  ClassBuilder builder("UIPasteboard", objc_getClass("NSObject"));
  builder.classMethod("generalPasteboard", "@@:", generalPasteboard)
      .method("changeCount", "q@:", changeCount)
      .method("string", "@@:", string)
      .method("setString:", "v@:@", setString)
      .method("URL", "@@:", url)
      .method("setURL:", "v@:@", setURL);
  builder.registerClass();
}

} // namespace bm::platform
