// What this test program sees of the platform calls that the library makes: the program defines
// the platform's functions itself, records each call and passes it on to the platform.
#pragma once

#include <mach/mach.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace bm::test {

struct SentMessage {
  std::vector<uint8_t> bytes; // as handed to mach_msg, msgh_size bytes
  kern_return_t result;
  std::chrono::steady_clock::time_point at;
  mach_msg_header_t header() const;
};

struct PlatformCalls {
  std::vector<SentMessage> sent;
  std::vector<std::string> lookUps;       // names given to bootstrap_look_up
  std::vector<std::string> sandboxChecks; // names given to sandbox_check
  int rocketBootstrapOpens = 0;           // dlopen of librocketbootstrap.dylib
  std::vector<std::pair<vm_address_t, vm_size_t>> deallocations;  // vm_deallocate
  std::vector<std::pair<mach_port_name_t, int>> sendOnceReleases; // mach_port_mod_refs
  std::vector<long> wrappedLengths;                               // CFDataCreateWithBytesNoCopy
  int sandboxAnswer = -1; // when not -1, sandbox_check answers this without asking
};

// The recorded calls, under their lock.
class RecordedCalls {
public:
  RecordedCalls();
  PlatformCalls *operator->() { return &calls(); }
  static PlatformCalls &calls();

private:
  std::lock_guard<std::recursive_mutex> guard_;
};

// Forgets every recorded call.
void clearRecordedCalls();

} // namespace bm::test
