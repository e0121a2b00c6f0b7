# Sanitized builds, each in a folder of its own (scripts/test --sanitize):
#   BM_SANITIZE=address  AddressSanitizer with LeakSanitizer and UndefinedBehaviorSanitizer
#   BM_SANITIZE=thread   ThreadSanitizer (it cannot share a process with AddressSanitizer)
# Every target is built with it, the injected libraries and the test programs too. Executables
# carry the sanitizer's runtime (clang links it statically and exports it); the shared libraries
# and the dylibs that hosts load leave its symbols to the executable that loads them, so they are
# only ever loaded by our own, instrumented executables. GNUstep Base is our own build of Debian's
# (below); libobjc and BlocksRuntime are not instrumented. tests/sanitizers/ holds the suppressions
# for what those libraries do themselves.
set(BM_SANITIZE "" CACHE STRING "sanitizer build: empty, address or thread")
set_property(CACHE BM_SANITIZE PROPERTY STRINGS "" address thread)

if(BM_SANITIZE STREQUAL "")
  return()
elseif(BM_SANITIZE STREQUAL "address")
  # An undefined-behaviour report ends the process like an address report does.
  set(bm_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(BM_SANITIZE STREQUAL "thread")
  set(bm_sanitize_flags -fsanitize=thread)
  # The runtime's list of exported symbols leaves out the two calls that clang puts around a
  # block's destroy helper; a host that loads a library with such blocks needs them.
  add_link_options(LINKER:--export-dynamic-symbol=__tsan_ignore_thread_begin
                   LINKER:--export-dynamic-symbol=__tsan_ignore_thread_end)
else()
  message(FATAL_ERROR "BM_SANITIZE is address, thread or empty, not '${BM_SANITIZE}'")
endif()

# GNUstep Base with its names (scripts/gnustep-debug): the same version as Debian's package, built
# with debug information and frame pointers (for ThreadSanitizer, instrumented too), so that a
# report names GNUstep's own functions and the suppressions can name them too. Every executable and
# library of the folder finds it first, through an RPATH that also holds for the libraries it loads
# (not a RUNPATH, which holds only for the object's own).
set(BM_GNUSTEP_LIBRARY_DIR "" CACHE PATH "folder of a GNUstep Base built with debug information")
if(BM_GNUSTEP_LIBRARY_DIR STREQUAL "")
  message(FATAL_ERROR "a sanitized build needs BM_GNUSTEP_LIBRARY_DIR (scripts/build sets it)")
endif()
if(NOT EXISTS ${BM_GNUSTEP_LIBRARY_DIR}/libgnustep-base.so)
  message(FATAL_ERROR "no libgnustep-base.so in BM_GNUSTEP_LIBRARY_DIR (${BM_GNUSTEP_LIBRARY_DIR})")
endif()
add_link_options(LINKER:--disable-new-dtags LINKER:-rpath,${BM_GNUSTEP_LIBRARY_DIR})

# Frame pointers: the sanitizers walk them for the stack of every allocation and report. The
# sanitized builds are also the debug builds: assertions and the main-thread checks run there.
add_compile_options(${bm_sanitize_flags} -fno-omit-frame-pointer -UNDEBUG)
add_link_options(${bm_sanitize_flags})

# Test programs are listed when CTest runs, under the options below, not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The options of every process a test starts, children included (they inherit the environment):
# any report ends the process, and every report is also written to BM_SANITIZER_REPORTS as
# report.EXECUTABLE.PID, since a host's own output may go nowhere; scripts/test fails on any file
# there. CTest reads this file before the tests of the folder.
set(BM_SANITIZER_REPORTS ${PROJECT_BINARY_DIR}/sanitizer-reports)
set(bm_suppressions ${PROJECT_SOURCE_DIR}/tests/sanitizers)
# Reports name files and lines through LLVM's symbolizer (package llvm-14).
find_program(BM_SYMBOLIZER NAMES llvm-symbolizer-14 llvm-symbolizer REQUIRED)
set(bm_log "log_path=${BM_SANITIZER_REPORTS}/report:log_exe_name=1")
set(bm_log "${bm_log}:external_symbolizer_path=${BM_SYMBOLIZER}")
# GNUstep may ask for an impossible allocation (a lying length in a file) and copes with null, as
# the C library gives it without a sanitizer.
# GNUstep Base and libobjc have no frame pointers: only the slow unwinder follows a leak's stack
# through them to the function that allocated it, which the leak suppressions name.
set(bm_asan_options
    "${bm_log}:halt_on_error=1:detect_stack_use_after_return=1:allocator_may_return_null=1")
set(bm_asan_options "${bm_asan_options}:fast_unwind_on_malloc=0")
set(bm_ubsan_options "${bm_log}:halt_on_error=1:print_stacktrace=1")
set(bm_lsan_options "suppressions=${bm_suppressions}/lsan.supp:print_suppressions=0")
# ThreadSanitizer goes on after a report, so that a run shows every race; the process still ends
# with a failure (exit status 66). The longest history keeps the earlier access's stack of a report
# (the suppressions look at both accesses' stacks) in the hosts' long-lived threads too.
set(bm_tsan_options "${bm_log}:second_deadlock_stack=1:history_size=7")
set(bm_tsan_options "${bm_tsan_options}:suppressions=${bm_suppressions}/tsan.supp")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/sanitizer-environment.cmake CONTENT [[
file(MAKE_DIRECTORY "@BM_SANITIZER_REPORTS@")
set(ENV{ASAN_OPTIONS} "@bm_asan_options@")
set(ENV{UBSAN_OPTIONS} "@bm_ubsan_options@")
set(ENV{LSAN_OPTIONS} "@bm_lsan_options@")
set(ENV{TSAN_OPTIONS} "@bm_tsan_options@")
# A sanitized process works several times slower, and on a loaded machine one may work 20 s of
# real time on end: the device clock's watchdog gives the device a minute to come to rest.
set(ENV{BM_DEVICE_CLOCK_WATCHDOG} "60")
]] @ONLY)
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
             ${PROJECT_BINARY_DIR}/sanitizer-environment.cmake)
