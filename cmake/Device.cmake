# Libraries that the injection platform loads into host processes. They may have exactly one
# load-time initializer: any other static constructor is an error.
function(bm_injected_library target)
  target_compile_options(${target} PRIVATE -Wglobal-constructors -Werror=global-constructors)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dylib")
  # The library's references to its own definitions (the bridge's per-selector caches, the hook
  # slots) are bound when it is linked, not looked up by name in every loaded library at load.
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
endfunction()

# Copies a built file into the staged device folder at a device path.
function(bm_stage_file target device_path)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BM_DEVICE_STAGE}${device_path}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${BM_DEVICE_STAGE}${device_path}/
    VERBATIM)
endfunction()
