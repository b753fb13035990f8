# Run by ctest (through the include file pelmora_test writes) whenever a test program is newer
# than its list: asks the program for its cases (--gtest_list_tests) and registers them with
# ctest a few to a process, since starting a process per case costs far more than most cases
# (above all a sanitized program, whose start relocates the sanitizers' metadata of every
# shared component).
#
#   <program>/<n>           a group of at most GROUP cases, in the program's order, run together
#   <program>/<Suite.Case>  a case matching one of ALONE's gtest patterns, in a process of its own
#
# Each case keeps its own time limit (--case_timeout, enforced by the test main, which names
# the case); the group's process gets the sum of its cases' limits and half a minute for its
# start and end, so that a case's own limit always ends it first.

function(pelmora_group_tests)
  cmake_parse_arguments(ARG "" "EXE;DIR;NAME;LABEL;LOCK;CASE_TIMEOUT;GROUP;ALONE;OUT;LIST_TIMEOUT" ""
    ${ARGN})
  if(NOT EXISTS "${ARG_EXE}")
    message(FATAL_ERROR "test program ${ARG_EXE} does not exist")
  endif()
  execute_process(COMMAND "${ARG_EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_DIR}"
    TIMEOUT ${ARG_LIST_TIMEOUT}
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARG_EXE} --gtest_list_tests failed (${rc}):\n${listing}${listing_err}")
  endif()

  # Type and value comments ("# GetParam() = ...") may hold any character; names never do.
  string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(cases "")
  set(disabled "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  +([^ ]+)$" AND NOT suite STREQUAL "")
      set(case "${suite}.${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_|/DISABLED_" OR CMAKE_MATCH_1 MATCHES "^DISABLED_")
        list(APPEND disabled "${case}")
      else()
        list(APPEND cases "${case}")
      endif()
    endif()
  endforeach()

  # ALONE: gtest patterns separated by ':' ('*' any run of characters, '?' one).
  set(alone_regex "")
  if(ARG_ALONE)
    string(REPLACE ":" ";" patterns "${ARG_ALONE}")
    foreach(p IN LISTS patterns)
      string(REPLACE "." "\\." r "${p}")
      string(REPLACE "*" ".*" r "${r}")
      string(REPLACE "?" "." r "${r}")
      list(APPEND alone_regex "^${r}$")
    endforeach()
    list(JOIN alone_regex "|" alone_regex)
  endif()
  set(grouped "")
  set(alone "")
  foreach(case IN LISTS cases)
    if(alone_regex AND case MATCHES "${alone_regex}")
      list(APPEND alone "${case}")
    else()
      list(APPEND grouped "${case}")
    endif()
  endforeach()

  set(props WORKING_DIRECTORY "${ARG_DIR}" LABELS "${ARG_LABEL}")
  if(ARG_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_LOCK}")
  endif()
  set(script "")
  macro(register test_name filter count)
    math(EXPR limit "${ARG_CASE_TIMEOUT} * ${count} + 30")
    string(APPEND script
      "add_test([==[${test_name}]==] [==[${ARG_EXE}]==] [==[--gtest_filter=${filter}]==] "
      "--case_timeout=${ARG_CASE_TIMEOUT})\n"
      "set_tests_properties([==[${test_name}]==] PROPERTIES TIMEOUT ${limit}")
    foreach(p IN LISTS props)
      string(APPEND script " [==[${p}]==]")
    endforeach()
    string(APPEND script ")\n")
  endmacro()

  # Groups of even size: n cases in ceil(n / GROUP) processes.
  list(LENGTH grouped n)
  if(n GREATER 0)
    math(EXPR groups "(${n} + ${ARG_GROUP} - 1) / ${ARG_GROUP}")
    math(EXPR size "(${n} + ${groups} - 1) / ${groups}")
    set(index 0)
    set(number 1)
    while(index LESS n)
      list(SUBLIST grouped ${index} ${size} part)
      list(LENGTH part count)
      list(JOIN part ":" filter)
      register("${ARG_NAME}/${number}" "${filter}" ${count})
      math(EXPR index "${index} + ${size}")
      math(EXPR number "${number} + 1")
    endwhile()
  endif()
  foreach(case IN LISTS alone)
    register("${ARG_NAME}/${case}" "${case}" 1)
  endforeach()
  # Disabled cases stay listed by ctest as disabled, as gtest keeps them out of a run.
  foreach(case IN LISTS disabled)
    string(APPEND script
      "add_test([==[${ARG_NAME}/${case}]==] [==[${ARG_EXE}]==] [==[--gtest_filter=${case}]==] "
      "--gtest_also_run_disabled_tests)\n"
      "set_tests_properties([==[${ARG_NAME}/${case}]==] PROPERTIES DISABLED TRUE)\n")
  endforeach()
  file(WRITE "${ARG_OUT}" "${script}")
endfunction()
