# Libraries that the injection platform loads into host processes. They may have exactly one
# load-time initializer: any other static constructor is an error.
function(bm_injected_library target)
  target_compile_options(${target} PRIVATE -Wglobal-constructors -Werror=global-constructors)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dylib")
  # The library's references to its own definitions (the bridge's per-selector caches, the hook
  # slots) are bound when it is linked, not looked up by name in every loaded library at load.
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
endfunction()

# The staged device folder is built by bm_device, which every staging step joins: a staged file
# is a command's output with its input as a dependency, so it is staged again whenever the built
# file or the edited source changes.
add_custom_target(bm_device ALL)

# Copies source (a file, or a target's file with that target as input) to staged, as the staging
# step name.
function(bm_stage name source input staged)
  get_filename_component(folder ${staged} DIRECTORY)
  add_custom_command(OUTPUT ${staged}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${staged}
    DEPENDS ${input} VERBATIM)
  add_custom_target(${name} DEPENDS ${staged})
  add_dependencies(bm_device ${name})
endfunction()

# Stages a built target's file in a device folder under the file name.
function(bm_stage_file target device_path file_name)
  bm_stage(${target}_staged $<TARGET_FILE:${target}> ${target}
           ${BM_DEVICE_STAGE}${device_path}/${file_name})
endfunction()

# Stages a source file in a device folder under the file name.
function(bm_stage_source name source device_path file_name)
  bm_stage(${name} ${source} ${source} ${BM_DEVICE_STAGE}${device_path}/${file_name})
endfunction()

# Every target the project defines, in `out`: called once all are defined.
function(bm_every_target out)
  set(all)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Warnings for every target the project defines.
function(bm_warn_on_every_target)
  bm_every_target(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "EXECUTABLE|LIBRARY" AND NOT type STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(${target} PRIVATE -Wall -Wextra)
    endif()
  endforeach()
endfunction()

# Every executable links the device clock (clock/), so that whichever of them runs as a process of a
# device, or drives one, takes part in its clock; a fuzzing build keeps its harnesses without it.
function(bm_link_clock_everywhere)
  if(BM_FUZZ)
    return()
  endif()
  bm_every_target(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE bmclock)
    endif()
  endforeach()
endfunction()
