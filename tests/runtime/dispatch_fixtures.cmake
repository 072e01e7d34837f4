# Test executables that link a dispatch table of their own instead of the
# empty guest tables, and test runs that need their own process environment
# (switches the runtime reads once per process).
#
# ostrel_add_fixture_executable(<target>
#     TABLE <source>...        defines guest_dispatch_table/_count and
#                              bios_dispatch_table/_count (fixtures/fixture_tables.h)
#     SOURCES <source>...      the tests
#     [LIBS <library>...]      more libraries to link
#     [DISCOVER_FILTER <gtest filter>]  the tests to register (default: all)
#     [NO_DISCOVER])           register no tests; use ostrel_add_env_test
#
# ostrel_add_env_test(<test name>
#     TARGET <target>          a test executable
#     [FILTER <gtest filter>]  the tests to run (default: all)
#     [ENVIRONMENT <VAR=value>...]
#     [UNSET <VAR>...])        variables removed from the inherited environment
# registers one run of <target> in its own process with the given variables.

function(ostrel_add_fixture_executable target)
  cmake_parse_arguments(ARG "NO_DISCOVER" "DISCOVER_FILTER" "TABLE;SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TABLE)
    message(FATAL_ERROR "ostrel_add_fixture_executable(${target}): TABLE is required")
  endif()
  add_executable(${target} ${ARG_SOURCES} ${ARG_TABLE})
  target_link_libraries(${target} PRIVATE ostrel_runtime ostrel_test_support ${ARG_LIBS})
  if(NOT ARG_NO_DISCOVER)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_DISCOVER_FILTER}")
  endif()
endfunction()

function(ostrel_add_env_test name)
  cmake_parse_arguments(ARG "" "TARGET;FILTER" "ENVIRONMENT;UNSET" ${ARGN})
  if(NOT ARG_TARGET)
    message(FATAL_ERROR "ostrel_add_env_test(${name}): TARGET is required")
  endif()
  set(filter "*")
  if(ARG_FILTER)
    set(filter "${ARG_FILTER}")
  endif()
  add_test(NAME ${name} COMMAND ${ARG_TARGET} --gtest_filter=${filter})
  # A filter that matches nothing must not pass.
  set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "PASSED  \\] 0 tests")
  set(mods "")
  foreach(var IN LISTS ARG_UNSET)
    list(APPEND mods "${var}=unset:")
  endforeach()
  foreach(assignment IN LISTS ARG_ENVIRONMENT)
    if(assignment MATCHES "^([^=]+)=(.*)$")
      list(APPEND mods "${CMAKE_MATCH_1}=set:${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(mods)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${mods}")
  endif()
endfunction()

# Every switch of the trace ring; each trace case starts from none of them.
set(OSTREL_TRACE_SWITCHES
  OSTREL_RUNTIME_TRACE OSTREL_TRACE_ON_DISPATCH_MISS OSTREL_ABORT_ON_BIOS_WRITE OSTREL_ABORT_ON_MEM_WRITE_ADDR
  OSTREL_ABORT_ON_MEM_WRITE_MIN_FRAME OSTREL_ABORT_ON_MEM_WRITE_VALUE OSTREL_ABORT_ON_MEM_READ_HIGH
  OSTREL_ABORT_AFTER_BRANCHES OSTREL_ABORT_ON_BRANCH_PC OSTREL_TRACE_DUMP_DEPTH OSTREL_INSN_TRACE)

# Dispatch through a fixture table of hand-written host functions.
ostrel_add_fixture_executable(dispatch_fixture_tests
  TABLE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/dispatch_table.cpp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/dispatch_fixture_test.cpp)

# Trace trip wires: each switch set is read once per process.
ostrel_add_fixture_executable(trace_env_tests NO_DISCOVER
  TABLE ${PROJECT_SOURCE_DIR}/generated/empty_tables.cpp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/trace_env_test.cpp)

# ostrel_trace_env_case(<name> <gtest filter> [VAR=value...])
function(ostrel_trace_env_case name filter)
  ostrel_add_env_test(TraceEnv.${name} TARGET trace_env_tests FILTER "${filter}"
    UNSET ${OSTREL_TRACE_SWITCHES} ENVIRONMENT ${ARGN})
endfunction()

ostrel_trace_env_case(RuntimeTraceSwitch TraceSwitch.OnAtStartUp "OSTREL_RUNTIME_TRACE=1")
ostrel_trace_env_case(RuntimeTraceZero TraceSwitch.OffAtStartUp "OSTREL_RUNTIME_TRACE=0")
ostrel_trace_env_case(AbortAfterZeroBranches TripWire.FirstBranchAborts "OSTREL_ABORT_AFTER_BRANCHES=0")
ostrel_trace_env_case(AbortAfterTwoBranches TripWire.ThirdBranchAborts "OSTREL_ABORT_AFTER_BRANCHES=2")
ostrel_trace_env_case(AbortAfterNegativeBranches TripWire.BranchesNeverAbort "OSTREL_ABORT_AFTER_BRANCHES=-1")
ostrel_trace_env_case(AbortOnBranchPc TripWire.BranchPcAborts "OSTREL_ABORT_ON_BRANCH_PC=0x08000120")
ostrel_trace_env_case(AbortOnBiosWrite TripWire.BiosWriteAborts "OSTREL_ABORT_ON_BIOS_WRITE=")
ostrel_trace_env_case(AbortOnHighRead TripWire.HighReadAborts "OSTREL_ABORT_ON_MEM_READ_HIGH=0")
ostrel_trace_env_case(AbortOnWriteAddr TripWire.WriteAddrAborts "OSTREL_ABORT_ON_MEM_WRITE_ADDR=0x03007FFC")
ostrel_trace_env_case(AbortOnWriteAddrDepth TripWire.WriteAddrDumpDepth
  "OSTREL_ABORT_ON_MEM_WRITE_ADDR=0x03007FFC" "OSTREL_TRACE_DUMP_DEPTH=20")
ostrel_trace_env_case(AbortOnWriteAddrFilters TripWire.WriteAddrFilters
  "OSTREL_ABORT_ON_MEM_WRITE_ADDR=050000" "OSTREL_ABORT_ON_MEM_WRITE_MIN_FRAME=3"
  "OSTREL_ABORT_ON_MEM_WRITE_VALUE=0x1000000AB")
