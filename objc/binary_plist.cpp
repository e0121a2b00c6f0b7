// The binary property lists that reach GNUstep's parser or unarchiver: checked first, since the
// parser trusts the file (an object's length may run past its end, a reference may point past
// the offset table or back at its own container, and it recurses once per level).
#include "objc/binary_plist.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace bm::objc {
namespace {

// The format's fixed parts: an 8-byte magic, and a 32-byte trailer that locates the offset
// table.
constexpr uint8_t kMagic[8] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
constexpr size_t kTrailerSize = 32;

uint64_t bigEndian(const uint8_t *bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value = value << 8 | bytes[i];
  return value;
}

// What the walk needs of one object: its references to other objects.
struct Node {
  uint64_t refs = 0;     // where its references start (containers)
  uint64_t refCount = 0; // how many (a dictionary's keys and values together)
  bool isUID = false;    // a keyed archive's reference into "$objects"
  uint64_t uid = 0;
};

class Scanner {
public:
  // archive: the bytes are a keyed archive, whose references into "$objects" are followed as
  // the unarchiver follows them.
  Scanner(const uint8_t *bytes, size_t length, bool archive)
      : bytes_(bytes), length_(length), archive_(archive) {}

  bool scan(unsigned maxDepth, uint64_t maxObjects) {
    return readTrailer() && readObjects() && (!archive_ || findObjectsArray()) &&
           bounded(maxDepth, maxObjects);
  }

private:
  bool readTrailer() {
    if (length_ < sizeof kMagic + kTrailerSize + 1 ||
        std::memcmp(bytes_, kMagic, sizeof kMagic) != 0)
      return false;
    const uint8_t *trailer = bytes_ + length_ - kTrailerSize;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    count_ = bigEndian(trailer + 8, 8);
    top_ = bigEndian(trailer + 16, 8);
    tableOffset_ = bigEndian(trailer + 24, 8);
    // Every object takes at least a byte, so there are fewer objects than bytes.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count_ == 0 ||
        count_ > length_ || top_ >= count_ || tableOffset_ < sizeof kMagic ||
        tableOffset_ > length_ - kTrailerSize)
      return false;
    return count_ * offsetSize_ <= length_ - kTrailerSize - tableOffset_;
  }

  // A length that follows a marker whose low nibble is 0xf: an integer object of 1 to 8 bytes.
  bool extendedCount(uint64_t &at, uint64_t &count) const {
    if (at >= tableOffset_)
      return false;
    const uint8_t marker = bytes_[at++];
    if (marker >> 4 != 0x1 || (marker & 0xf) > 3)
      return false;
    const uint64_t width = uint64_t(1) << (marker & 0xf);
    if (width > tableOffset_ - at)
      return false;
    count = bigEndian(bytes_ + at, width);
    at += width;
    return true;
  }

  // Checks one object's marker and extent, and notes its references.
  bool readObject(uint64_t at, Node &node) const {
    const uint8_t marker = bytes_[at++];
    const uint8_t info = marker & 0xf;
    uint64_t size = 0;
    switch (marker >> 4) {
    case 0x0: // null, false, true, fill
      if (info != 0x0 && info != 0x8 && info != 0x9 && info != 0xf)
        return false;
      break;
    case 0x1: // integer of 1 to 16 bytes
      if (info > 4)
        return false;
      size = uint64_t(1) << info;
      break;
    case 0x2: // real of 4 or 8 bytes
      if (info != 2 && info != 3)
        return false;
      size = uint64_t(1) << info;
      break;
    case 0x3: // date
      if (info != 3)
        return false;
      size = 8;
      break;
    case 0x8: // a keyed archive's reference into "$objects", 1 to 8 bytes
      if (info > 7 || info + 1u > tableOffset_ - at)
        return false;
      node.isUID = true;
      node.uid = bigEndian(bytes_ + at, info + 1u);
      size = info + 1u;
      break;
    case 0x4:   // data
    case 0x5:   // ASCII string
    case 0x6:   // UTF-16 string
    case 0xa:   // array
    case 0xc:   // set
    case 0xd: { // dictionary
      uint64_t count = info;
      if (info == 0xf && !extendedCount(at, count))
        return false;
      // Each count is checked against the bytes left before it is multiplied.
      const uint64_t left = tableOffset_ - at;
      const uint64_t unit = marker >> 4 == 0x6   ? 2
                            : marker >> 4 == 0xd ? 2 * refSize_
                            : marker >> 4 >= 0xa ? refSize_
                                                 : 1;
      if (count > left / unit)
        return false;
      size = count * unit;
      if (marker >> 4 >= 0xa) {
        node.refs = at;
        node.refCount = size / refSize_;
      }
      break;
    }
    default:
      return false;
    }
    return size <= tableOffset_ - at;
  }

  bool readObjects() {
    nodes_.resize(count_);
    for (uint64_t i = 0; i < count_; ++i) {
      const uint64_t offset = bigEndian(bytes_ + tableOffset_ + i * offsetSize_, offsetSize_);
      if (offset < sizeof kMagic || offset >= tableOffset_ || !readObject(offset, nodes_[i]))
        return false;
      offsets_.push_back(offset);
      for (uint64_t r = 0; r < nodes_[i].refCount; ++r)
        if (ref(nodes_[i], r) >= count_)
          return false;
    }
    return true;
  }

  uint64_t ref(const Node &node, uint64_t index) const {
    return bigEndian(bytes_ + node.refs + index * refSize_, refSize_);
  }

  // A keyed archive's top object is a dictionary whose "$objects" is an array: the objects that
  // references point at.
  bool findObjectsArray() {
    const Node &top = nodes_[top_];
    if (bytes_[offsets_[top_]] >> 4 != 0xd)
      return false;
    static constexpr char kKey[] = "$objects";
    const uint64_t pairs = top.refCount / 2;
    for (uint64_t i = 0; i < pairs; ++i) {
      const uint64_t key = ref(top, i);
      const uint8_t *object = bytes_ + offsets_[key];
      if (object[0] != (0x50 | (sizeof kKey - 1)) ||
          std::memcmp(object + 1, kKey, sizeof kKey - 1) != 0)
        continue;
      const uint64_t value = ref(top, pairs + i);
      if (bytes_[offsets_[value]] >> 4 != 0xa)
        return false;
      objects_ = value;
      return true;
    }
    return false;
  }

  bool followsUID(uint64_t node) const { return archive_ && nodes_[node].isUID; }

  uint64_t childCount(uint64_t node) const { return followsUID(node) ? 1 : nodes_[node].refCount; }

  // The object child number index of node points at; count_ when it points nowhere.
  uint64_t child(uint64_t node, uint64_t index) const {
    const Node &n = nodes_[node];
    if (!followsUID(node))
      return ref(n, index);
    const Node &objects = nodes_[objects_];
    return n.uid < objects.refCount ? ref(objects, n.uid) : count_;
  }

  // A walk without recursion: the path from the top object is never longer than maxDepth, and
  // every object is measured once. The parser makes one object per path through the containers
  // (shared objects are parsed again where they are shared), so the paths are counted too.
  bool bounded(unsigned maxDepth, uint64_t maxObjects) {
    enum : uint8_t { Unseen, OnPath, Done };
    std::vector<uint8_t> state(count_, Unseen);
    std::vector<unsigned> depth(count_, 1);
    std::vector<uint64_t> parsed(count_, 1);
    struct Step {
      uint64_t node;
      uint64_t next;
    };
    std::vector<Step> path{{top_, 0}};
    state[top_] = OnPath;
    // Adds a measured child to its parent; a reference into "$objects" is unarchived once, so
    // only containers multiply what the parser makes.
    auto add = [&](uint64_t parent, uint64_t measured) {
      depth[parent] = std::max(depth[parent], depth[measured] + 1);
      if (!followsUID(parent))
        parsed[parent] = std::min(parsed[parent] + parsed[measured], maxObjects + 1);
      return depth[parent] <= maxDepth && parsed[parent] <= maxObjects;
    };
    while (!path.empty()) {
      Step &step = path.back();
      if (step.next == childCount(step.node)) {
        state[step.node] = Done;
        const uint64_t finished = step.node;
        path.pop_back();
        if (!path.empty() && !add(path.back().node, finished))
          return false;
        continue;
      }
      const uint64_t next = child(step.node, step.next++);
      if (next >= count_ || state[next] == OnPath)
        return false; // a reference to nothing, or a cycle
      if (state[next] == Done) {
        if (!add(step.node, next))
          return false;
      } else {
        if (path.size() >= maxDepth)
          return false;
        state[next] = OnPath;
        path.push_back({next, 0});
      }
    }
    return true;
  }

  const uint8_t *bytes_;
  size_t length_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  bool archive_;
  uint64_t count_ = 0, top_ = 0, tableOffset_ = 0, objects_ = 0;
  std::vector<Node> nodes_;
  std::vector<uint64_t> offsets_;
};

} // namespace

bool isBoundedBinaryPropertyList(const uint8_t *bytes, size_t length, unsigned maxDepth,
                                 uint64_t maxObjects) {
  return bytes && Scanner(bytes, length, false).scan(maxDepth, maxObjects);
}

bool isBoundedKeyedArchive(const uint8_t *bytes, size_t length, unsigned maxDepth,
                           uint64_t maxObjects) {
  return bytes && Scanner(bytes, length, true).scan(maxDepth, maxObjects);
}

} // namespace bm::objc
