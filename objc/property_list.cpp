#include "objc/property_list.h"

#include "objc/binary_plist.h"
#include "objc/send.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace bm::objc {

id readPropertyList(const std::string &path) {
  if (path.empty())
    return nullptr;
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.empty() || file.bad())
    return nullptr;
  // A first byte of 0 or 1 makes GNUstep read its own serialized form, which the platform does
  // not know and whose lengths it trusts.
  if (bytes[0] == 0 || bytes[0] == 1)
    return nullptr;
  // The platform's parser refuses a broken binary list; GNUstep's would read past it.
  constexpr unsigned kMaxDepth = 256;
  constexpr uint64_t kMaxObjects = 1 << 20;
  if (bytes.compare(0, 6, "bplist") == 0 &&
      !isBoundedBinaryPropertyList(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                   kMaxDepth, kMaxObjects))
    return nullptr;
  // GNUstep's text parser compares keywords with strncmp, as if the bytes ended in a NUL, and so
  // reads past a list that ends inside one ("<?x>\n<"): the data's bytes are followed by NULs
  // that are not part of them.
  constexpr size_t kTerminators = 16;
  auto *copy = static_cast<char *>(std::calloc(bytes.size() + kTerminators, 1));
  if (!copy)
    return nullptr;
  std::memcpy(copy, bytes.data(), bytes.size());
  id data =
      send<id>(objc_getClass("NSData"), selector<"dataWithBytesNoCopy:length:freeWhenDone:">(),
               static_cast<void *>(copy), NSUInteger{bytes.size()}, BOOL(YES));
  try {
    return send<id>(objc_getClass("NSPropertyListSerialization"),
                    selector<"propertyListWithData:options:format:error:">(), data, NSUInteger{0},
                    static_cast<void *>(nullptr), static_cast<void *>(nullptr));
  } catch (...) {
    return nullptr;
  }
}

} // namespace bm::objc
