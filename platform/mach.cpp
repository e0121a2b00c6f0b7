// Mach ports and messages, bootstrap and the sandbox check, as requests to deviced.
#include <bsm/libbsm.h>
#include <libproc.h>
#include <mach/mach.h>
#include <sandbox.h>
#include <servers/bootstrap.h>

#include "deviced_client.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

using namespace bm::platform;
using bm::wire::Op;

namespace {

// The task's own name; deviced hands out names from 0x1003 on, so this one never collides.
constexpr mach_port_t kTaskSelf = 0x203;

// Rounds size up to a whole number of pages. The mask works because a page is a power of two: with
// 4096-byte pages, 1 and 4096 both give 4096, 4097 gives 8192, and 0 stays 0.
size_t pageRounded(size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) & ~(page - 1);
}

// One round trip to deviced for a request about a single port name. The answer's value is stored
// whatever the result says, so a caller that passes a pointer (mach_port_allocate,
// mach_port_get_refs) may read it only after checking for success.
kern_return_t portRequest(Op op, mach_port_name_t name, uint32_t right, int delta,
                          uint32_t *value = nullptr) {
  bm::wire::PortRequest request{{op, sizeof request}, name, right, delta};
  deviced_client::Answer answer = deviced_client::call(&request, sizeof request);
  if (value)
    *value = answer.value;
  return answer.result;
}

// The descriptor array begins right behind the header and the body. It is indexed as out-of-line
// descriptors only, so it holds only for a complex message; sendMessage turns away a message with
// another descriptor type.
mach_msg_ool_descriptor_t *descriptors(mach_msg_header_t *msg) {
  return reinterpret_cast<mach_msg_ool_descriptor_t *>(
      reinterpret_cast<char *>(msg) + sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t));
}

bool isReceiveResult(mach_msg_return_t result);
mach_msg_return_t takeReceived(deviced_client::Answer &answer, mach_msg_header_t *msg,
                               mach_msg_size_t limit);

// Sends msg; with MACH_RCV_MSG in option the same request goes on to receive into msg (as one
// mach_msg does on the platform: one round trip to deviced for both).
mach_msg_return_t sendMessage(mach_msg_header_t *msg, mach_msg_option_t option,
                              mach_msg_size_t size, mach_msg_timeout_t timeout,
                              mach_port_name_t receiveName, mach_msg_size_t receiveLimit) {
  // A message must hold at least its header and be a multiple of four bytes long: 30 bytes are
  // refused because 30 % 4 is 2.
  if (size < sizeof(mach_msg_header_t) || size % 4)
    return MACH_SEND_MSG_TOO_SMALL;
  if (size > bm::wire::kMaxMessageSize)
    return MACH_SEND_TOO_LARGE;
  // Each out-of-line region travels as a sealed memory file holding a copy of its bytes.
  std::vector<int> regions;
  // Stays 0 for a message that is not complex, which makes the loop that gives regions back after
  // the send do nothing.
  uint32_t count = 0;
  // The files are plain descriptors without an owner, so every way out after the first one is made
  // has to pass through here, and just once, since the list is not cleared.
  auto closeRegions = [&] {
    for (int fd : regions)
      ::close(fd);
  };
  if (msg->msgh_bits & MACH_MSGH_BITS_COMPLEX) {
    if (size < sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t))
      return MACH_SEND_MSG_TOO_SMALL;
    // Readable only now that the size is known to cover the body.
    count = reinterpret_cast<mach_msg_body_t *>(msg + 1)->msgh_descriptor_count;
    if (count > bm::wire::kMaxDescriptors || size < sizeof(mach_msg_header_t) +
                                                        sizeof(mach_msg_body_t) +
                                                        count * sizeof(mach_msg_ool_descriptor_t))
      return MACH_SEND_MSG_TOO_SMALL;
    for (uint32_t i = 0; i < count; ++i) {
      const mach_msg_ool_descriptor_t &descriptor = descriptors(msg)[i];
      if (descriptor.type != MACH_MSG_OOL_DESCRIPTOR) {
        closeRegions();
        return MACH_SEND_INVALID_TYPE;
      }
      // An empty region gets a file too, whatever its address. That keeps file i beside descriptor
      // i, the pairing by index that takeReceived uses. A null address with a size above zero
      // gives -1 and fails the send.
      const int fd =
          descriptor.size == 0 || descriptor.address
              ? deviced_client::sealedMemoryFile("mach-region", descriptor.address, descriptor.size)
              : -1;
      if (fd < 0) {
        closeRegions();
        return MACH_SEND_INVALID_MEMORY;
      }
      regions.push_back(fd);
    }
  }
  const bool receiving = option & MACH_RCV_MSG;
  // The length in the request's header counts the request and the message behind it. The receive
  // fields are 0 unless the same call also receives.
  bm::wire::SendRequest request{{Op::Send, static_cast<uint32_t>(sizeof request + size)},
                                static_cast<uint32_t>(option),
                                timeout,
                                receiving ? receiveName : 0,
                                receiving ? receiveLimit : 0};
  deviced_client::Answer answer =
      deviced_client::call(&request, sizeof request, msg, size, regions);
  closeRegions();
  // A combined request brings back a single result, so its code has to tell which half it speaks
  // of. If the receive timed out, the message had still gone out, and the regions given away must
  // be released; if the send failed, the caller keeps them.
  const bool sent = receiving ? isReceiveResult(answer.result) : answer.result == MACH_MSG_SUCCESS;
  // The regions the sender gave away go once the message is on its way, before a receive
  // writes over the message.
  if (sent)
    for (uint32_t i = 0; i < count; ++i) {
      const mach_msg_ool_descriptor_t &descriptor = descriptors(msg)[i];
      if (descriptor.deallocate)
        vm_deallocate(kTaskSelf, reinterpret_cast<vm_address_t>(descriptor.address),
                      descriptor.size);
    }
  // A failed receive goes this way as well: takeReceived passes its code on and closes the files
  // that came with the answer.
  if (receiving && sent)
    return takeReceived(answer, msg, receiveLimit);
  // Without a receive, or after a failed send, takeReceived does not run, so files in the answer
  // are closed here.
  for (int fd : answer.fds)
    ::close(fd);
  return answer.result;
}

// Whether a result is a receive's: the send before it, when there was one, went through.
bool isReceiveResult(mach_msg_return_t result) {
  // The mask drops the low fourteen bits, leaving the part that marks receive errors.
  // MACH_RCV_TIMED_OUT, 0x10004003, becomes 0x10004000 and counts; MACH_SEND_INVALID_DEST,
  // 0x10000003, becomes 0x10000000 and does not.
  return result == MACH_MSG_SUCCESS || (result & 0xffffc000) == 0x10004000;
}

// Writes what a receive answered into msg, at most limit bytes: the message, each region mapped
// as this process's own copy. Closes the answer's memory files.
mach_msg_return_t takeReceived(deviced_client::Answer &answer, mach_msg_header_t *msg,
                               mach_msg_size_t limit) {
  auto closeFds = [&] {
    for (int fd : answer.fds)
      ::close(fd);
    answer.fds.clear();
  };
  // msg is left untouched on this path and the next, so the caller still finds in it what was
  // there before the receive.
  if (answer.result != MACH_MSG_SUCCESS) {
    closeFds();
    return answer.result;
  }
  // Checked before the copy, because limit is all the room the caller promised. An answer too
  // short to hold a header gets the same code as one that is too long.
  if (answer.bytes.size() > limit || answer.bytes.size() < sizeof(mach_msg_header_t)) {
    closeFds();
    return MACH_RCV_TOO_LARGE;
  }
  std::memcpy(msg, answer.bytes.data(), answer.bytes.size());
  // A region that came without its file, or that cannot be mapped, arrives without an address.
  if (msg->msgh_bits & MACH_MSGH_BITS_COMPLEX) {
    const uint32_t count = reinterpret_cast<mach_msg_body_t *>(msg + 1)->msgh_descriptor_count;
    for (uint32_t i = 0; i < count; ++i) {
      mach_msg_ool_descriptor_t &descriptor = descriptors(msg)[i];
      void *address = nullptr;
      if (descriptor.size && i < answer.fds.size()) {
        // A private mapping is copied on write: the receiver may change the region without the
        // change reaching the file or another process.
        address =
            ::mmap(nullptr, descriptor.size, PROT_READ | PROT_WRITE, MAP_PRIVATE, answer.fds[i], 0);
        if (address == MAP_FAILED)
          address = nullptr;
      }
      // Written for every descriptor, also an empty one, since the copied bytes may still carry an
      // address that means nothing in this process.
      descriptor.address = address;
      // The region now belongs to the receiver, who gives it back with vm_deallocate. With the
      // flag cleared, sending this same message on does not release the region by itself.
      descriptor.deallocate = 0;
    }
  }
  // The mappings outlive their descriptors, so the regions stay readable after this.
  closeFds();
  return MACH_MSG_SUCCESS;
}

mach_msg_return_t receiveMessage(mach_msg_header_t *msg, mach_msg_option_t option,
                                 mach_msg_size_t limit, mach_port_name_t name,
                                 mach_msg_timeout_t timeout) {
  bm::wire::ReceiveRequest request{
      {Op::Receive, sizeof request}, name, static_cast<uint32_t>(option), timeout, limit};
  deviced_client::Answer answer = deviced_client::call(&request, sizeof request);
  return takeReceived(answer, msg, limit);
}

} // namespace

extern "C" {

// The flag lies above the low 16 bits of the type argument, so sandbox_check can mask it off:
// 0x40000002 leaves filter 2. The extern declaration in sandbox.h gives this constant external
// linkage.
const int SANDBOX_CHECK_NO_REPORT = 0x40000000;

mach_port_t mach_task_self(void) { return kTaskSelf; }

kern_return_t task_get_special_port(task_t task, int which, mach_port_t *port) {
  // Only the bootstrap port is served, and port is written on success alone.
  if (task != kTaskSelf || which != TASK_BOOTSTRAP_PORT || !port)
    return KERN_INVALID_ARGUMENT;
  bm::wire::Header request{Op::SpecialPort, sizeof request};
  deviced_client::Answer answer = deviced_client::call(&request, sizeof request);
  if (answer.result == KERN_SUCCESS)
    *port = answer.value;
  return answer.result;
}

kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right,
                                 mach_port_name_t *name) {
  if (task != kTaskSelf || !name)
    return KERN_INVALID_ARGUMENT;
  return portRequest(Op::PortAllocate, 0, right, 0, name);
}

kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t polyPoly) {
  if (task != kTaskSelf)
    return KERN_INVALID_ARGUMENT;
  // A right can be added only under the name the port already has in this task; giving it a second
  // name is refused before deviced is asked.
  if (name != poly)
    return KERN_INVALID_VALUE;
  return portRequest(Op::PortInsertRight, name, polyPoly, 0);
}

kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name) {
  if (task != kTaskSelf)
    return KERN_INVALID_ARGUMENT;
  // Giving back a null or dead name succeeds without a round trip.
  if (name == MACH_PORT_NULL || name == MACH_PORT_DEAD)
    return KERN_SUCCESS;
  return portRequest(Op::PortDeallocate, name, 0, 0);
}

// The outputs are written only once both arrays exist, so a failure leaves the caller nothing to
// free. With no names both arrays are null and both counts 0, and vm_deallocate accepts that pair,
// as it does nothing for size 0.
kern_return_t mach_port_names(ipc_space_t task, mach_port_name_array_t *names,
                              mach_msg_type_number_t *namesCount, mach_port_type_array_t *types,
                              mach_msg_type_number_t *typesCount) {
  if (task != kTaskSelf || !names || !namesCount || !types || !typesCount)
    return KERN_INVALID_ARGUMENT;
  bm::wire::Header request{Op::PortNames, sizeof request};
  deviced_client::Answer answer = deviced_client::call(&request, sizeof request);
  if (answer.result != KERN_SUCCESS)
    return answer.result;
  const size_t count = answer.bytes.size() / sizeof(bm::wire::PortName);
  vm_address_t nameArray = 0, typeArray = 0;
  // An empty list skips the allocation, because vm_allocate would hand out a whole page even for
  // size 0.
  if (count && vm_allocate(task, &nameArray, count * sizeof(mach_port_name_t), VM_FLAGS_ANYWHERE))
    return KERN_RESOURCE_SHORTAGE;
  if (count && vm_allocate(task, &typeArray, count * sizeof(mach_port_type_t), VM_FLAGS_ANYWHERE)) {
    // The caller never learns of the first array when the second fails, so it is given back here.
    vm_deallocate(task, nameArray, count * sizeof(mach_port_name_t));
    return KERN_RESOURCE_SHORTAGE;
  }
  *names = reinterpret_cast<mach_port_name_t *>(nameArray);
  *types = reinterpret_cast<mach_port_type_t *>(typeArray);
  for (size_t i = 0; i < count; ++i) {
    bm::wire::PortName entry;
    // Copied out rather than read in place, which asks no alignment of the answer's bytes.
    std::memcpy(&entry, answer.bytes.data() + i * sizeof entry, sizeof entry);
    (*names)[i] = entry.name;
    (*types)[i] = entry.type;
  }
  *namesCount = *typesCount = mach_msg_type_number_t(count);
  return KERN_SUCCESS;
}

kern_return_t mach_port_get_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_urefs_t *refs) {
  if (task != kTaskSelf || !refs)
    return KERN_INVALID_ARGUMENT;
  return portRequest(Op::PortGetRefs, name, right, 0, refs);
}

kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta) {
  if (task != kTaskSelf)
    return KERN_INVALID_ARGUMENT;
  return portRequest(Op::PortModRefs, name, right, delta);
}

mach_msg_return_t mach_msg(mach_msg_header_t *msg, mach_msg_option_t option,
                           mach_msg_size_t sendSize, mach_msg_size_t receiveLimit,
                           mach_port_name_t receiveName, mach_msg_timeout_t timeout,
                           mach_port_name_t) {
  if (!msg)
    return MACH_SEND_INVALID_DATA;
  // Sending is tested first because sendMessage also carries out the receive when both options are
  // set; the other order would drop the send. With neither option the call succeeds and does
  // nothing. The notify port is ignored.
  if (option & MACH_SEND_MSG)
    return sendMessage(msg, option, sendSize, timeout, receiveName, receiveLimit);
  if (option & MACH_RCV_MSG)
    return receiveMessage(msg, option, receiveLimit, receiveName, timeout);
  return MACH_MSG_SUCCESS;
}

kern_return_t vm_allocate(vm_map_t task, vm_address_t *address, vm_size_t size, int) {
  if (task != kTaskSelf || !address)
    return KERN_INVALID_ARGUMENT;
  // mmap refuses a length of zero, so size 0 takes one page. The pages arrive zeroed, and neither
  // the flags nor the address passed in influence where they lie.
  void *memory = ::mmap(nullptr, pageRounded(size ? size : 1), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    return KERN_RESOURCE_SHORTAGE;
  *address = reinterpret_cast<vm_address_t>(memory);
  return KERN_SUCCESS;
}

kern_return_t vm_deallocate(vm_map_t task, vm_address_t address, vm_size_t size) {
  if (task != kTaskSelf)
    return KERN_INVALID_ARGUMENT;
  if (size == 0)
    return KERN_SUCCESS;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // munmap needs a page boundary, so the start moves down and the length grows by as much. With
  // 4096-byte pages, address 0x5010 and size 0x1000 give start 0x5000 and length 0x1010, rounded
  // to 0x2000: every page the range touches goes, whole.
  const vm_address_t start = address & ~(page - 1);
  if (::munmap(reinterpret_cast<void *>(start), pageRounded(address + size - start)))
    return KERN_INVALID_ADDRESS;
  return KERN_SUCCESS;
}

kern_return_t bootstrap_register(mach_port_t bootstrapPort, const char *name, mach_port_t port) {
  if (!name)
    return KERN_INVALID_ARGUMENT;
  // The port's name travels in the request's signed number field, the one sandbox_check uses for
  // the pid.
  return deviced_client::callWithName(Op::BootstrapRegister, bootstrapPort,
                                      static_cast<int32_t>(port), name)
      .result;
}

kern_return_t bootstrap_look_up(mach_port_t bootstrapPort, const char *name, mach_port_t *port) {
  if (!name || !port)
    return KERN_INVALID_ARGUMENT;
  deviced_client::Answer answer =
      deviced_client::callWithName(Op::BootstrapLookUp, bootstrapPort, 0, name);
  if (answer.result == BOOTSTRAP_SUCCESS)
    *port = answer.value;
  return answer.result;
}

int sandbox_check(pid_t pid, const char *operation, int type, ...) {
  // Only Mach look-ups by name are confined on this device; the other operations named here are
  // allowed. An operation the sandbox does not know is an error (-1, EINVAL): the platform does
  // not document its answer then, but it cannot be an answer of "allowed", and its callers take
  // anything but 0 as a refusal.
  const int filter = type & 0xffff;
  if (!operation) {
    errno = EINVAL;
    return -1;
  }
  if (std::strcmp(operation, "mach-lookup") != 0) {
    for (const char *allowed : {"file-read-data", "file-read-metadata", "file-write-data",
                                "network-outbound", "process-exec", "sysctl-read"})
      if (std::strcmp(operation, allowed) == 0)
        return 0;
    errno = EINVAL;
    return -1;
  }
  // Refused before the variable argument is read: without a name filter the caller may have passed
  // none, and reading a missing argument is undefined.
  if (filter != SANDBOX_FILTER_LOCAL_NAME && filter != SANDBOX_FILTER_GLOBAL_NAME)
    return -1;
  va_list arguments;
  va_start(arguments, type);
  const char *name = va_arg(arguments, const char *);
  va_end(arguments);
  if (!name)
    return -1;
  return deviced_client::callWithName(Op::SandboxCheck, 0, pid, name).result;
}

int proc_pidpath(int pid, void *buffer, uint32_t buffersize) {
  if (!buffer || buffersize == 0 || buffersize > PROC_PIDPATHINFO_MAXSIZE) {
    errno = EINVAL;
    return 0;
  }
  bm::wire::PidRequest request{{Op::ProcPidPath, sizeof request}, pid, 0};
  const deviced_client::Answer answer = deviced_client::call(&request, sizeof request);
  // An empty path counts as no such process, so an answer of 0 always comes with errno set.
  if (answer.result != KERN_SUCCESS || answer.bytes.empty()) {
    errno = ESRCH;
    return 0;
  }
  // Equality fails too, because the terminating NUL needs a byte: a path of 10 bytes wants a
  // buffer of at least 11, and the answer is then 10.
  if (answer.bytes.size() >= buffersize) {
    errno = ENOMEM;
    return 0;
  }
  std::memcpy(buffer, answer.bytes.data(), answer.bytes.size());
  static_cast<char *>(buffer)[answer.bytes.size()] = 0;
  return static_cast<int>(answer.bytes.size());
}

// The positions in the token are the platform's own layout, with the effective user in word 1 and
// the pid in word 5; whatever fills the audit trailer must use the same words.
pid_t audit_token_to_pid(audit_token_t token) { return static_cast<pid_t>(token.val[5]); }
uid_t audit_token_to_euid(audit_token_t token) { return token.val[1]; }

} // extern "C"
