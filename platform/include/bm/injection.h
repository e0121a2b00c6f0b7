// The injection platform's loader: which libraries a starting process gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bm::platform {

// Where the injected libraries and their filter files lie on the device.
inline constexpr const char *kDynamicLibrariesPath = "/Library/MobileSubstrate/DynamicLibraries";

// When set in a process's environment (bmsim's devices hand it on, unlike the BM_ variables), the
// loader puts each load on the device's timeline:
// "injection.load library= micros= resident= added=", the time from the library's open to the end
// of its initializer, and the resident memory (KiB) before the load and added by it.
inline constexpr const char *kInjectionReportVariable = "BMSIM_INJECTION_REPORT";

// Loads, in file-name order, the library X.dylib beside every filter file X.plist whose
// Filter > Bundles array holds bundleIdentifier; a library without a filter file is never loaded.
// A filter file that cannot be read, or a library that cannot be loaded, is skipped with one log
// line. Answers the device paths of the libraries loaded. Each library's constructor runs here,
// on the calling thread.
std::vector<std::string> loadInjectedLibraries(std::string_view bundleIdentifier);

} // namespace bm::platform
