# pelmora_library(<name> SOURCES ... [DEPS ...])
#   One component folder = one static library pelmora_<name>, alias pelmora::<name> (a shared
#   one with PELMORA_SHARED_COMPONENTS). Headers are included from the source root:
#   #include "internal/<name>/<file>.h".
function(pelmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(PELMORA_SHARED_COMPONENTS)
    add_library(pelmora_${name} SHARED ${ARG_SOURCES})
  else()
    add_library(pelmora_${name} STATIC ${ARG_SOURCES})
  endif()
  add_library(pelmora::${name} ALIAS pelmora_${name})
  # A build of some tests only makes the components those tests link.
  if(PELMORA_TEST_ONLY_LABEL)
    set_target_properties(pelmora_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_include_directories(pelmora_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(pelmora_${name} PUBLIC ${ARG_DEPS})
endfunction()

# pelmora_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [RESOURCE_LOCK ...]
#              [ALONE gtest-patterns] [SEPARATE sources])
#   A GoogleTest binary, labelled "unit" unless another label is given: unit, e2e (runs the built
#   programs), slow. Adding "tsan" makes the ThreadSanitizer build run the test too. One resource
#   lock at most. ctest finds the cases when it runs and starts them a few to a process
#   (PELMORA_TEST_GROUP at most, cmake/PelmoraTestGroups.cmake), each case with its own time limit
#   (TIMEOUT, 120 s by default). Cases matching ALONE (gtest patterns joined by ':') get a process
#   of their own: those that change what the whole process shares, such as signal dispositions.
#   A program's files are compiled together as one (a unity build), but for those named in
#   SEPARATE: a file that replaces the allocator, or one whose system headers define macros that
#   would reach the files after it (Xlib's Bool, Status, Success, None).
set(PELMORA_TEST_GROUP 20 CACHE STRING "Test cases ctest runs in one process")
# Test programs cost the most to compile and the least to run: CI compiles them with -Og (a third
# less time than -O2) while what they test keeps the build's flags.
set(PELMORA_TEST_CXX_FLAGS "" CACHE STRING "Extra compiler flags for test programs only (e.g. -Og)")
set(PELMORA_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/PelmoraTestGroups.cmake)
set(PELMORA_TEST_PCH_SOURCE ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)

# Every test program starts with gtest and gmock (and the standard headers they include), a few
# seconds of each of its compiles: they are compiled once per build, into a precompiled header the
# test programs share (pelmora_test_pch, built with their flags). A program whose flags differ
# could not use it: g++ says so (-Winvalid-pch), and -Werror stops the build. More headers in it
# cost more than they save: what a header holds is then instantiated in every program.
function(_pelmora_test_pch)
  add_library(pelmora_test_pch OBJECT ${PELMORA_TEST_PCH_SOURCE})
  target_link_libraries(pelmora_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  pelmora_test_code(pelmora_test_pch)
  target_precompile_headers(pelmora_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endfunction()

# pelmora_test_code(<target>...): code only tests run (test programs, the test kit, stand-ins) is
#   compiled with PELMORA_TEST_CXX_FLAGS, and with -pthread: the programs that use GLib get it
#   from its flags, and every program sharing the precompiled header must define what it defines
#   (_REENTRANT).
function(pelmora_test_code)
  separate_arguments(test_flags UNIX_COMMAND "${PELMORA_TEST_CXX_FLAGS}")
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE -pthread ${test_flags})
  endforeach()
endfunction()

function(pelmora_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;ALONE" "SOURCES;DEPS;LABELS;RESOURCE_LOCK;SEPARATE" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # Sanitizer builds compile only the tests they run.
  if(PELMORA_TEST_ONLY_LABEL AND NOT PELMORA_TEST_ONLY_LABEL IN_LIST ARG_LABELS)
    return()
  endif()
  # A shared working tree can hold a test whose files are still being written; a developer build
  # may skip it instead of failing to configure (never on in CI).
  if(PELMORA_DEV_SKIP_MISSING)
    foreach(src ${ARG_SOURCES})
      if(NOT IS_ABSOLUTE ${src} AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        message(STATUS "skipping ${name}: ${src} is missing")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # What a program's files share (gtest, the project's headers, the templates they instantiate) is
  # then compiled once instead of once a file: a third of a test build's time, or more.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(ARG_SEPARATE)
    set_source_files_properties(${ARG_SEPARATE} TARGET_DIRECTORY ${name}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  pelmora_test_code(${name})
  if(NOT TARGET pelmora_test_pch)
    _pelmora_test_pch()
  endif()
  target_precompile_headers(${name} REUSE_FROM pelmora_test_pch)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelmora_test_main GTest::gtest GTest::gmock)
  # The stand-in macOS programs under the system root (internal/testkit).
  add_dependencies(${name} pelmora_standins)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # "tsan" only says that the ThreadSanitizer build runs the test; ctest gets one label.
  list(REMOVE_ITEM ARG_LABELS tsan)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  list(GET ARG_LABELS 0 label)
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    list(GET ARG_RESOURCE_LOCK 0 lock)
  endif()
  # As gtest_discover_tests(PRE_TEST) does: ctest lists the cases again whenever the program or
  # the grouping changed.
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(tests_file ${base}_cases.cmake)
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"if(EXISTS [==[$<TARGET_FILE:${name}>]==])
  if(NOT EXISTS [==[${tests_file}]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${name}>]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN \${CMAKE_CURRENT_LIST_FILE} OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${PELMORA_TEST_GROUPS_SCRIPT}]==])
    include([==[${PELMORA_TEST_GROUPS_SCRIPT}]==])
    pelmora_group_tests(
      EXE [==[$<TARGET_FILE:${name}>]==]
      DIR [==[${CMAKE_BINARY_DIR}]==]
      NAME [==[${name}]==]
      LABEL [==[${label}]==]
      LOCK [==[${lock}]==]
      CASE_TIMEOUT ${ARG_TIMEOUT}
      GROUP ${PELMORA_TEST_GROUP}
      ALONE [==[${ARG_ALONE}]==]
      LIST_TIMEOUT 60
      OUT [==[${tests_file}]==])
  endif()
  include([==[${tests_file}]==])
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# pelmora_program(<target>): a program that tests run. A build that compiles only some tests
#   builds it only when one of them needs it.
function(pelmora_program target)
  if(PELMORA_TEST_ONLY_LABEL)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# pelmora_bench(<name> SOURCES ... [DEPS ...]) - a Google Benchmark program in bench/.
function(pelmora_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
endfunction()
