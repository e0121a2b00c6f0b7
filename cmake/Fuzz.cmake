# BM_FUZZ: a build for the libFuzzer harnesses of tests/fuzz (scripts/fuzz makes it in
# build-fuzz). Every library and program is instrumented for coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer, and undefined behaviour stops the run as a crash. Calls through a
# method's implementation pointer cast to the call's own type are how the runtime sends every
# message, so that check is left out.
option(BM_FUZZ "instrument the build for the libFuzzer harnesses" OFF)
if(BM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
