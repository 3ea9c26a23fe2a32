# Common compiler settings for every target of the project.

option(KV_WERROR "Treat warnings in our own code as errors" OFF)
# No test runs a benchmark: the ci preset leaves them out of its build.
option(KV_BENCHMARKS "Build the benchmarks of bench/" ON)
set(KV_SANITIZE "" CACHE STRING "Sanitizers to build with: '', 'address,undefined' or 'thread'")

# Debian's own interpreter: the one whose numpy, pytest and pybind11 the
# build and the tests use (a user-installed Python may stand first on PATH).
set(KV_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python interpreter for the korvane module and its tests")
set(Python3_EXECUTABLE ${KV_PYTHON} CACHE FILEPATH "" FORCE)

add_compile_options(-Wall -Wextra)
if(KV_WERROR)
  add_compile_options(-Werror)
endif()

if(KV_SANITIZE)
  add_compile_options(-fsanitize=${KV_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KV_SANITIZE})
  # g++ 12 reports maybe-uninitialized falsely inside the standard library
  # (std::function, std::regex) once sanitizer instrumentation is added.
  add_compile_options(-Wno-maybe-uninitialized)
  if(KV_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

find_package(Threads REQUIRED)

# Every target of several sources compiles them as unity sources of up to 8
# files: most of a file's compile time in the sanitizer builds is the
# headers it includes (the standard library's, pybind11's, the host's), which
# a unity source parses once for all its files. A file whose file-local
# names (anonymous namespace, static) clash with another file's of its target
# is marked SKIP_UNITY_BUILD_INCLUSION in its folder's CMakeLists.txt and
# compiles on its own (see velmora/engine, tarnisk/stack/*).
set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

# The gold linker where the compiler can use it (Debian's binutils ships it):
# it links the sanitized test binaries in about half the time of the default
# one. KV_LINKER names another (lld, bfd) or, left empty, keeps the default.
set(KV_LINKER "gold" CACHE STRING "Linker passed to the compiler as -fuse-ld=<name> ('' keeps the default)")
if(KV_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${KV_LINKER}" KV_LINKER_WORKS_${KV_LINKER})
  if(KV_LINKER_WORKS_${KV_LINKER})
    add_link_options(-fuse-ld=${KV_LINKER})
  else()
    message(STATUS "The compiler cannot link with ${KV_LINKER}: keeping its default linker")
  endif()
endif()

# Adds each listed folder that has a CMakeLists.txt, so that a folder can be
# filled in by its own change without touching the file that lists it.
function(kv_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt, in name order.
function(kv_add_all_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(dir IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# kv_add_plugin(name SOURCES ... LIBS ...): a plug-in shared library placed in
# the plug-in folder under its bare name (lib<name>.so), exporting zekFunction.
function(kv_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${KV_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET default)
  set_property(GLOBAL APPEND PROPERTY KV_PLUGINS ${name})
endfunction()
