# Test helpers. Every test is registered through these, so that the labels
# the scripts select on stay consistent:
#   unit      - C++ tests (GoogleTest)
#   python    - pytest suites driving the plug-ins through the korvane module
#   threaded  - also run under ThreadSanitizer (the tsan preset builds only
#               the targets of these tests: kv_threaded_tests)
#   e2e       - needs an external counterpart (node-opcua) started by the test

find_package(GTest REQUIRED)
include(GoogleTest)

# Known false reports of ThreadSanitizer itself, not of this code.
set(KV_TSAN_SUPPRESSIONS "suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.txt")

if(NOT TARGET kv_threaded_tests)
  add_custom_target(kv_threaded_tests)
endif()

# kv_add_gtest(name SOURCES ... LIBS ... [THREADED] [LABELS ...])
function(kv_add_gtest name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # A test of several source files is compiled as one unity source per
  # eight files: each file alone would compile the GoogleTest and GoogleMock
  # headers and their templates again (about 4 CPU seconds per file in the
  # sanitizer builds), more than most test files cost themselves. The files
  # share one anonymous namespace there, so a file whose helpers clash with
  # another one's is compiled on its own (source property
  # SKIP_UNITY_BUILD_INCLUSION, see tests/ua_core). The anonymous-namespace
  # fixtures that TEST_F derives from are fine within one unity source, where
  # -Wsubobject-linkage (a guard for such types in headers) would take every
  # included test file for a header.
  set(cxx_sources ${T_SOURCES})
  list(FILTER cxx_sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH cxx_sources cxx_count)
  if(cxx_count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # The source tree as an absolute path: ctest runs each test in its own
  # build folder, where a path relative to the build root leads nowhere.
  target_compile_definitions(${name} PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(labels unit ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
    add_dependencies(kv_threaded_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # Labels and environment are set on the discovered tests by a script that
  # ctest includes after the discovery: passed through PROPERTIES, a list is
  # flattened and only its first entry survives.
  set(env "KORVANE_PLUGIN_PATH=${KV_PLUGIN_DIR}" "KV_BUILD_DIR=${CMAKE_BINARY_DIR}"
          "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 ${KV_TSAN_SUPPRESSIONS}"
          "UBSAN_OPTIONS=print_stacktrace=1 halt_on_error=1")
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\" ENVIRONMENT \"${env}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# The runtime a non-sanitized interpreter must preload to host sanitized
# libraries.
function(kv_sanitizer_preload out)
  set(lib "")
  if(KV_SANITIZE MATCHES "address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  elseif(KV_SANITIZE MATCHES "thread")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so OUTPUT_VARIABLE lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  # The C++ runtime goes with it: the sanitizer resolves its interceptor of
  # __cxa_throw when it starts, and the interpreter does not link libstdc++,
  # so without it the first C++ exception thrown in a module aborts.
  if(lib)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6 OUTPUT_VARIABLE cxx OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(lib "${lib}:${cxx}")
  endif()
  set(${out} "${lib}" PARENT_SCOPE)
endfunction()

# kv_add_pytest(name DIR dir [THREADED] [LABELS ...] [DEPENDS targets...] [ARGS ...])
# Runs Debian's pytest over dir with the built korvane module and plug-ins;
# ARGS are pytest's further arguments (a -k selection, say).
function(kv_add_pytest name)
  cmake_parse_arguments(T "THREADED" "DIR" "LABELS;DEPENDS;ARGS" ${ARGN})
  kv_sanitizer_preload(preload)
  set(env
    "PYTHONPATH=${KV_PYTHON_DIR}"
    "KORVANE_PLUGIN_PATH=${KV_PLUGIN_DIR}"
    "KV_BUILD_DIR=${CMAKE_BINARY_DIR}"
    "PYTHONDONTWRITEBYTECODE=1"
    # Python itself leaks by design at exit and is not instrumented.
    "ASAN_OPTIONS=detect_leaks=0"
    "UBSAN_OPTIONS=print_stacktrace=1 halt_on_error=1"
    "TSAN_OPTIONS=halt_on_error=1 ${KV_TSAN_SUPPRESSIONS}")
  if(preload)
    list(APPEND env "LD_PRELOAD=${preload}")
  endif()
  # One test per file of the folder (name/file), so that the files of a
  # long suite run side by side under ctest -j instead of one after another
  # in a single process: one suite alone took up to 6 minutes under the
  # sanitizers. A folder of one file keeps the bare name. Each file runs
  # with its folder's conftest.py, as in a run over the whole folder.
  file(GLOB files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${T_DIR}/test_*.py)
  list(SORT files)
  list(LENGTH files count)
  set(tests "")
  if(count LESS 2)
    add_test(NAME ${name}
      COMMAND ${KV_PYTHON} -m pytest -q -p no:cacheprovider ${T_DIR} ${T_ARGS})
    list(APPEND tests ${name})
  else()
    foreach(file IN LISTS files)
      get_filename_component(stem ${file} NAME_WE)
      add_test(NAME ${name}/${stem}
        COMMAND ${KV_PYTHON} -m pytest -q -p no:cacheprovider ${file} ${T_ARGS})
      list(APPEND tests ${name}/${stem})
    endforeach()
  endif()
  set(labels python ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
    if(T_DEPENDS)
      add_dependencies(kv_threaded_tests ${T_DEPENDS})
    endif()
  endif()
  # COST: a fresh build folder has no timings of an earlier run, and ctest
  # would then start the suites in the order they were added, the longest
  # ones among the last; the Python files, each of them far longer than
  # one C++ test case, start first.
  set_tests_properties(${tests} PROPERTIES LABELS "${labels}" ENVIRONMENT "${env}" TIMEOUT 600 COST 1000)
endfunction()

# kv_add_fuzz_folder(name SOURCES ... LIBS ... TARGETS ... MAX_LEN bytes)
# The recipe of a folder of fuzz/: the fuzz entry points in SOURCES, linked
# with LIBS, one target name per entry point (the binary fuzz_<target> and
# the seed folder corpus/<target>), and the longest input to try. The ordinary build gets the test
# <name>_fuzz_replay (corpus_replay_test.cpp), which runs every entry point
# over the kept seeds and findings without clang. Configured with KV_FUZZ
# (fuzz/run_fuzzers.sh, clang with libFuzzer instrumentation), one fuzzer
# binary per target (libfuzzer_main.cpp, told its target by FUZZ_TARGET_NAME)
# is added too, built together by the target fuzz_<name>; their names (first
# line) and MAX_LEN (second line) are written to <build>/fuzz/<name>.targets
# for the script.
option(KV_FUZZ "Build the libFuzzer binaries of fuzz/ (clang only)" OFF)
function(kv_add_fuzz_folder name)
  cmake_parse_arguments(F "" "MAX_LEN" "SOURCES;LIBS;TARGETS" ${ARGN})
  kv_add_gtest(${name}_fuzz_replay SOURCES corpus_replay_test.cpp ${F_SOURCES} LIBS ${F_LIBS})
  target_include_directories(${name}_fuzz_replay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name}_fuzz_replay PRIVATE FUZZ_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/corpus")
  if(NOT KV_FUZZ)
    return()
  endif()
  add_custom_target(fuzz_${name})
  foreach(t IN LISTS F_TARGETS)
    add_executable(fuzz_${t} libfuzzer_main.cpp ${F_SOURCES})
    target_include_directories(fuzz_${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(fuzz_${t} PRIVATE FUZZ_TARGET_NAME="${t}")
    target_link_libraries(fuzz_${t} PRIVATE ${F_LIBS})
    target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_${name} fuzz_${t})
  endforeach()
  list(JOIN F_TARGETS " " names)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.targets "${names}\n${F_MAX_LEN}\n")
endfunction()
