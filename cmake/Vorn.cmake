# Project-wide helpers: warnings, sanitizers, tests.

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VORN_WINDOWS ON)
  set(VORN_LINUX OFF)
  # Windows names: net.dll, not libnet.dll.
  set(CMAKE_SHARED_LIBRARY_PREFIX "")
  set(CMAKE_SHARED_MODULE_PREFIX "")
  set(CMAKE_IMPORT_LIBRARY_PREFIX "")
else()
  set(VORN_WINDOWS OFF)
  set(VORN_LINUX ON)
endif()

option(VORN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VORN_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)

# -Wall -Wextra as errors in project code (not in GoogleTest or JDK headers).
function(vorn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

if(VORN_SANITIZE AND VORN_LINUX)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VORN_SANITIZE_THREAD AND VORN_LINUX)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# GoogleTest from Debian's source package, compiled for whichever target this is.
set(VORN_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
if(NOT EXISTS "${VORN_GTEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found at ${VORN_GTEST_SOURCE} (Debian package googletest).")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory("${VORN_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

include(GoogleTest)

# Registers a GoogleTest program.  On Linux each test case becomes a ctest
# entry; under Wine the program runs once as a whole, which avoids starting
# Wine once per case.  LABEL is one ctest label (the discovery step passes
# properties as a flat list, which a list of labels would not survive).
function(vorn_add_gtest target)
  cmake_parse_arguments(arg "" "TIMEOUT;LABEL" "" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  if(VORN_WINDOWS)
    add_test(NAME ${target} COMMAND ${target} --gtest_color=no)
    set_tests_properties(${target} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${arg_LABEL}")
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${arg_LABEL}")
  endif()
endfunction()
