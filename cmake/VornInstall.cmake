# What `cmake --install` puts into a runtime image of a Windows build: the
# deliverables in bin/, and nothing of the tests, tools or stand-ins.  Each
# deliverable is installed without its debug information, which a
# debuginfo component (not installed by default) carries beside it:
#
#   cmake --install build/windows-release --prefix <image>
#   cmake --install build/windows-release --prefix <symbols> --component debuginfo
#
# The binaries in the build's bin/ keep their debug information for the
# tests; the installed ones are copies made at build time, stripped and
# pointed at their .debug file.
if(NOT VORN_WINDOWS)
  return()
endif()

include(${PROJECT_SOURCE_DIR}/launcher/tools.cmake)

set(vorn_deliverables drem netwire net ostrel wendal)
foreach(row IN LISTS VORN_LAUNCHER_TOOLS)
  vorn_launcher_tool_fields("${row}")
  list(APPEND vorn_deliverables launcher_${tool_name})
endforeach()

set(stripped ${CMAKE_BINARY_DIR}/stripped)
set(release_files)
foreach(target IN LISTS vorn_deliverables)
  # A build of some components only installs what it has.
  if(NOT TARGET ${target})
    continue()
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    string(APPEND name ${CMAKE_EXECUTABLE_SUFFIX})
  else()
    string(APPEND name ${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  add_custom_command(
    OUTPUT ${stripped}/${name} ${stripped}/${name}.debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stripped}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${stripped}/${name}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${stripped}/${name}.debug
            $<TARGET_FILE:${target}> ${stripped}/${name}
    DEPENDS ${target}
    COMMENT "Separating the debug information of ${name}"
    VERBATIM)
  list(APPEND release_files ${stripped}/${name})
  install(PROGRAMS ${stripped}/${name} DESTINATION bin COMPONENT runtime)
  install(FILES ${stripped}/${name}.debug DESTINATION bin COMPONENT debuginfo EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(vorn_stripped ALL DEPENDS ${release_files})
