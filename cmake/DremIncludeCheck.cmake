# Run as a script (cmake -DROOT=<dir> -DSTAMP=<file> -P DremIncludeCheck.cmake):
# fails when a source or header under ROOT reaches a header by a path.
#
# Each layer of the agent sees only the headers of its own folder and of the
# layers below it, through its include path.  A path in an include, such as
# "../exec/stepControl.h", would reach a higher layer's header past that
# rule, and a header's inline code or types need no link to be used, so the
# link check of the layers would not see it.  Agent headers are therefore
# named alone ("stepControl.h"); system headers in angle brackets may have
# folders (<sys/stat.h>) but never climb out of them or start at a root.
if(NOT ROOT OR NOT STAMP)
  message(FATAL_ERROR "usage: cmake -DROOT=<dir> -DSTAMP=<file> -P DremIncludeCheck.cmake")
endif()

file(GLOB_RECURSE files "${ROOT}/*.h" "${ROOT}/*.hpp" "${ROOT}/*.cpp" "${ROOT}/*.c")
set(findings)
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"]")
      continue()
    endif()
    set(quote "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    set(bad FALSE)
    if(name MATCHES "(^|[/\\\\])\\.\\.([/\\\\]|$)" OR name MATCHES "^[/\\\\]" OR name MATCHES "^[A-Za-z]:")
      set(bad TRUE)
    elseif(quote STREQUAL "\"" AND name MATCHES "[/\\\\]")
      set(bad TRUE)
    endif()
    if(bad)
      file(RELATIVE_PATH shown "${ROOT}" "${file}")
      list(APPEND findings "  ${shown}: ${line}")
    endif()
  endforeach()
endforeach()

if(findings)
  list(JOIN findings "\n" text)
  message(FATAL_ERROR "Headers of the agent reached by a path; name each header alone, so that the "
    "layer's include path decides what it may see:\n${text}")
endif()
file(WRITE "${STAMP}" "")
