# Lists the test cases of one GoogleTest program and writes the CTest file that runs them: one CTest test per
# suite (its cases share one start of the program and of the servers its fixture starts), or one per case for
# the suites named in CASE_BY_CASE (long cases, better spread over the cores).
#
# -D EXE=<program> -D OUT=<ctest file> -D PREFIX=<name prefix> -D WORKDIR=<folder> -D TIMEOUT=<s>
# -D PROCESSORS=<n> -D "CASE_BY_CASE=<suite>;..." -D "ON_DEMAND=<suite.case>:..." (never run by CTest)

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}" OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc
  TIMEOUT 120)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()

set(exclude "")
if(ON_DEMAND)
  set(exclude "-${ON_DEMAND}")
endif()

set(script "")
macro(add_one name filter)
  string(APPEND script
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}${exclude}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
    "TIMEOUT ${TIMEOUT} PROCESSORS ${PROCESSORS} LABELS ${PREFIX})\n")
endmacro()

string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(suite_cases 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite "")
    elseif(NOT suite IN_LIST CASE_BY_CASE)
      add_one("${PREFIX}.${suite}" "${suite}.*")
    endif()
  elseif(suite AND line MATCHES "^  ([^ #]+)")
    set(case "${CMAKE_MATCH_1}")
    if(suite IN_LIST CASE_BY_CASE AND NOT case MATCHES "^DISABLED_")
      add_one("${suite}.${case}" "${suite}.${case}")
    endif()
  endif()
endforeach()

file(WRITE "${OUT}" "${script}")
