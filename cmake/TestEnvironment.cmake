# The test programs, and the bmsim they start, keep no GNUstep defaults on disk. Many run at once,
# and in the user's folder they would all meet at one lock: under load a process that holds it
# long has the others break it, and one may read the defaults while another writes them. GNUstep
# keeps the defaults in memory alone when their folder cannot be made, as one below /dev/null
# cannot. A device's processes keep theirs in the device, with a configuration of their own.
set(bm_gnustep_config "")
if(EXISTS /etc/GNUstep/GNUstep.conf)
  file(STRINGS /etc/GNUstep/GNUstep.conf bm_gnustep_lines)
  foreach(line IN LISTS bm_gnustep_lines)
    if(NOT line MATCHES "^GNUSTEP_USER_DEFAULTS_DIR=")
      string(APPEND bm_gnustep_config "${line}\n")
    endif()
  endforeach()
endif()
string(APPEND bm_gnustep_config "GNUSTEP_USER_DEFAULTS_DIR=/dev/null/GNUstep/Defaults\n")
file(WRITE ${PROJECT_BINARY_DIR}/tests-GNUstep.conf "${bm_gnustep_config}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test-environment.cmake CONTENT [[
set(ENV{GNUSTEP_CONFIG_FILE} "@PROJECT_BINARY_DIR@/tests-GNUstep.conf")
]] @ONLY)
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
             ${PROJECT_BINARY_DIR}/test-environment.cmake)
