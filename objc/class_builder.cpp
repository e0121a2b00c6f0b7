#include "objc/class_builder.h"

#include <array>
#include <mutex>
#include <utility>

namespace bm::objc {
namespace {

// Each class with C++ state gets its own dealloc, one instantiation of statefulDealloc<N>, so
// that the dealloc knows which class it belongs to even when it runs for a subclass's object.
struct StatefulClass {
  Class cls;
  std::ptrdiff_t offset;
  void (*destroy)(void *);
};
constexpr std::size_t kStatefulClassLimit = 256;
std::array<StatefulClass, kStatefulClassLimit> statefulClasses;
std::size_t statefulClassCount = 0;
std::mutex registration;

template <std::size_t N> void statefulDealloc(id self, SEL sel) {
  const StatefulClass &entry = statefulClasses[N];
  void *&slot = *reinterpret_cast<void **>(reinterpret_cast<char *>(self) + entry.offset);
  if (void *state = std::exchange(slot, nullptr))
    entry.destroy(state);
  callIMP<void>(class_getMethodImplementation(class_getSuperclass(entry.cls), sel), self, sel);
}

template <std::size_t... N>
constexpr std::array<IMP, sizeof...(N)> makeDeallocs(std::index_sequence<N...>) {
  return {reinterpret_cast<IMP>(&statefulDealloc<N>)...};
}
const std::array<IMP, kStatefulClassLimit> statefulDeallocs =
    makeDeallocs(std::make_index_sequence<kStatefulClassLimit>());

} // namespace

ClassBuilder::ClassBuilder(std::string name, Class superclass)
    : name_(std::move(name)), superclass_(superclass) {}

ClassBuilder &ClassBuilder::addMethod(bool classSide, const char *sel, const char *types, IMP imp) {
  methods_.push_back({classSide, sel_registerName(sel), types, imp});
  return *this;
}

Class ClassBuilder::registerClass() {
  if (!superclass_)
    return nullptr;
  const SEL dealloc = sel_registerName("dealloc");
  if (stateDestroy_)
    for (const auto &m : methods_)
      if (!m.classSide && m.sel == dealloc)
        return nullptr;

  std::lock_guard lock(registration);
  if (objc_getClass(name_.c_str()) || (stateDestroy_ && statefulClassCount == kStatefulClassLimit))
    return nullptr;
  Class cls = objc_allocateClassPair(superclass_, name_.c_str(), 0);
  if (!cls)
    return nullptr;
  // The state's instance variable is named after its class, so that a subclass built here with
  // state of its own does not collide with it. The runtime copies names and type encodings.
  const std::string stateIvar = "_bmState_" + name_;
  if (stateDestroy_ &&
      !class_addIvar(cls, stateIvar.c_str(), sizeof(void *), alignof(void *) == 8 ? 3 : 2, "^v")) {
    objc_disposeClassPair(cls);
    return nullptr;
  }
  for (const auto &v : ivars_) {
    uint8_t log2Alignment = 0;
    while ((std::size_t(1) << log2Alignment) < v.alignment)
      ++log2Alignment;
    if (!class_addIvar(cls, v.name.c_str(), v.size, log2Alignment, v.types.c_str())) {
      objc_disposeClassPair(cls);
      return nullptr;
    }
  }
  for (const auto &m : methods_) {
    Class target = m.classSide ? object_getClass(reinterpret_cast<id>(cls)) : cls;
    class_addMethod(target, m.sel, m.imp, m.types.c_str());
  }
  if (stateDestroy_) {
    std::size_t index = statefulClassCount++;
    class_addMethod(cls, dealloc, statefulDeallocs[index], "v@:");
    objc_registerClassPair(cls);
    std::ptrdiff_t offset = ivar_getOffset(class_getInstanceVariable(cls, stateIvar.c_str()));
    statefulClasses[index] = {cls, offset, stateDestroy_};
    *stateOffset_ = offset;
  } else {
    objc_registerClassPair(cls);
  }
  for (const auto &v : ivars_)
    *v.offset = ivar_getOffset(class_getInstanceVariable(cls, v.name.c_str()));
  return cls;
}

} // namespace bm::objc
