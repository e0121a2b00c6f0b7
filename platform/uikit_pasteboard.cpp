// UIPasteboard: the device's general pasteboard, shared by every process and readable from any
// thread. Every write moves the change count by one.
#include "bm/pasteboard.h"

#include "deviced_client.h"
#include "objc/bridge.h"
#include "uikit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

using namespace bm::objc;
using namespace bm::platform;
namespace wire = bm::wire;

namespace {

using wire::PasteboardKind;

// The pasteboard's item as deviced answers it. A long text comes in a memory file, read only when
// the text is asked for.
struct Item {
  int32_t result = 0;
  uint32_t changeCount = 0;
  PasteboardKind kind = PasteboardKind::None;
  std::string text;
};

// Reads a memory file that deviced handed over, at most kMaxPasteboardText bytes of it.
bool readFile(int fd, std::string &text) {
  struct stat status {};
  if (::fstat(fd, &status) || status.st_size < 0 || status.st_size > wire::kMaxPasteboardText)
    return false;
  text.resize(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::pread(fd, text.data() + done, text.size() - done, off_t(done));
    if (got <= 0)
      return false;
    done += size_t(got);
  }
  return true;
}

Item contents(bool withText) {
  wire::Header request{wire::Op::PasteboardGet, sizeof request};
  deviced_client::Answer answer = deviced_client::call(&request, sizeof request);
  Item item{answer.result, answer.value, static_cast<PasteboardKind>(answer.kind), {}};
  if (withText) {
    if (answer.fds.empty())
      item.text.assign(answer.bytes.begin(), answer.bytes.end());
    else if (answer.fds.size() != 1 || !readFile(answer.fds[0], item.text))
      item.result = KERN_FAILURE;
  }
  for (int fd : answer.fds)
    ::close(fd);
  return item;
}

// A text longer than a packet holds goes in a sealed memory file, as a message's region does.
void write(PasteboardKind kind, const std::string &text) {
  if (text.size() > wire::kMaxPasteboardText)
    return;
  wire::TextRequest request{{wire::Op::PasteboardSet, 0}, uint32_t(kind), uint32_t(text.size())};
  if (text.size() <= wire::kMaxText) {
    request.header.size = static_cast<uint32_t>(sizeof request + text.size());
    deviced_client::call(&request, sizeof request, text.data(), text.size());
    return;
  }
  const int fd = deviced_client::sealedMemoryFile("pasteboard-item", text.data(), text.size());
  if (fd < 0)
    return;
  request.header.size = sizeof request;
  deviced_client::call(&request, sizeof request, {fd});
  ::close(fd);
}

id generalPasteboard(id cls, SEL) {
  static id const shared = send<id>(send<id>(cls, selector<"alloc">()), selector<"init">());
  return shared;
}

NSInteger changeCount(id, SEL) { return static_cast<NSInteger>(contents(false).changeCount); }

id string(id, SEL) {
  Item item = contents(true);
  if (item.result || item.kind == PasteboardKind::None)
    return nullptr;
  return nsstring(item.text);
}

id url(id, SEL) {
  Item item = contents(true);
  if (item.result || item.kind != PasteboardKind::URL)
    return nullptr;
  return send<id>(objc_getClass("NSURL"), selector<"URLWithString:">(), nsstring(item.text));
}

void setString(id, SEL, id text) {
  if (text)
    write(PasteboardKind::String, utf8(text));
}

void setURL(id, SEL, id address) {
  if (address)
    write(PasteboardKind::URL, utf8(send<id>(address, selector<"absoluteString">())));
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

size_t maxPasteboardText() { return wire::kMaxPasteboardText; }

} // namespace bm::platform
