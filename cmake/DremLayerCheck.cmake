# The agent's layer rules, checked by the build on every platform:
#
#   drem_layer_check(<root> <layer>...)
#
# - no source or header under <root> reaches a header by a path (see
#   DremIncludeCheck.cmake), checked before any layer compiles;
# - each layer, linked into a shared library with only the layers below it
#   and nothing left undefined, links: a call into a higher layer does not.
#
# The layers are the object libraries drem_<layer>, lowest first; `drem`
# depends on every check, so building the agent runs them.
function(drem_layer_check root)
  set(layers ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${root}/*.h" "${root}/*.hpp" "${root}/*.cpp" "${root}/*.c")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layercheck/includes.stamp)
  set(script ${PROJECT_SOURCE_DIR}/cmake/DremIncludeCheck.cmake)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DSTAMP=${stamp} -P ${script}
    DEPENDS ${sources} ${script}
    COMMENT "Checking the agent's includes"
    VERBATIM)
  add_custom_target(drem_includecheck DEPENDS ${stamp})

  set(objects)
  foreach(layer IN LISTS layers)
    add_dependencies(drem_${layer} drem_includecheck)
    # Linking the layer itself brings its objects; those below are listed.
    add_library(drem_layercheck_${layer} SHARED ${objects})
    target_link_libraries(drem_layercheck_${layer} PRIVATE drem_${layer})
    list(APPEND objects $<TARGET_OBJECTS:drem_${layer}>)
    # A Windows DLL has no undefined symbols anyway; the flag says so for
    # ELF, where a shared library may leave them to its loader.
    target_link_options(drem_layercheck_${layer} PRIVATE -Wl,--no-undefined)
    set_target_properties(drem_layercheck_${layer} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/layercheck
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/layercheck
      ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/layercheck)
    add_dependencies(drem drem_layercheck_${layer})
  endforeach()
endfunction()
