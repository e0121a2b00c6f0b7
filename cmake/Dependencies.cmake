# The Objective-C runtime is gcc's libobjc; clang finds its headers only in gcc's include folder,
# which goes after clang's own so that clang's builtin headers win.
execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE BM_GCC_INCLUDE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND gcc -print-file-name=libobjc.so OUTPUT_VARIABLE BM_LIBOBJC
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${BM_GCC_INCLUDE}/objc/runtime.h" OR NOT EXISTS "${BM_LIBOBJC}")
  message(FATAL_ERROR "libobjc-12-dev is missing (run scripts/setup)")
endif()

find_package(Threads REQUIRED)
find_library(BM_GNUSTEP_BASE gnustep-base REQUIRED)
find_library(BM_BLOCKS_RUNTIME BlocksRuntime REQUIRED)

# GNUstep Base carries a _Block_copy and an _NSConcreteStackBlock of its own that do not fit the
# blocks clang makes (a copied block that captured values is left on the stack). BlocksRuntime
# comes first, so that every process finds its definitions.
add_library(bm_runtime INTERFACE)
# The platform's interfaces take blocks: whatever includes them compiles with -fblocks.
target_compile_options(bm_runtime INTERFACE -idirafter ${BM_GCC_INCLUDE} -fblocks)
target_link_libraries(bm_runtime INTERFACE ${BM_BLOCKS_RUNTIME} ${BM_GNUSTEP_BASE} ${BM_LIBOBJC}
                      Threads::Threads ${CMAKE_DL_LIBS})


# bmsim serve: Debian's libmicrohttpd (one polling thread for every connection, connections
# suspended while they wait) and nlohmann-json.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BM_MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
find_package(nlohmann_json 3 REQUIRED)

# bmsim's command line: Debian's CLI11 (header only).
find_package(CLI11 CONFIG REQUIRED)
