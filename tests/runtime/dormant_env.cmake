# Dormant modes of the runtime interface (their own dispatch table of host
# stand-ins), the profilers and the runtime's start-up, whose switches are
# read once per process: each case runs in a process of its own.

ostrel_add_fixture_executable(dormant_modes_tests
  TABLE ${CMAKE_CURRENT_SOURCE_DIR}/dormant_fixture_table.cpp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dormant_modes_test.cpp)

# Start-up, exit reports and profilers.
ostrel_add_fixture_executable(runtime_startup_env_tests NO_DISCOVER
  TABLE ${PROJECT_SOURCE_DIR}/generated/empty_tables.cpp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/startup_env_test.cpp)

set(OSTREL_STARTUP_SWITCHES OSTREL_SAMPLE OSTREL_SAMPLE_LIVE_SECONDS OSTREL_PHASE_PROF OSTREL_IDLE_ELISION)

# ostrel_startup_case(<name> <gtest filter> [PASS <regex>] [FAIL <regex>] [ENV <VAR=value>...])
function(ostrel_startup_case name filter)
  cmake_parse_arguments(ARG "" "PASS;FAIL" "ENV" ${ARGN})
  ostrel_add_env_test(StartUpEnv.${name} TARGET runtime_startup_env_tests FILTER "${filter}"
    UNSET ${OSTREL_STARTUP_SWITCHES} ENVIRONMENT ${ARG_ENV})
  # A pass pattern replaces the exit-code check: a failed test must still fail.
  set(fail "\\[  FAILED  \\]|PASSED  \\] 0 tests")
  if(ARG_FAIL)
    set(fail "${fail}|${ARG_FAIL}")
  endif()
  set_tests_properties(StartUpEnv.${name} PROPERTIES FAIL_REGULAR_EXPRESSION "${fail}")
  if(ARG_PASS)
    set_tests_properties(StartUpEnv.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${ARG_PASS}")
  endif()
endfunction()

ostrel_startup_case(StateBeforeMain "StartUp.StateBeforeMain")
ostrel_startup_case(ExitReportOrder "StartUp.ExitReportsInReverseOrderOfRegistration"
  ENV "OSTREL_SAMPLE=1" "OSTREL_PHASE_PROF=1"
  PASS "\\[sample\\] exit samples=.*\\[idle\\] elided 5 loop iterations \\(50 cycles\\) over 1 skip ops across 0 site\\(s\\)\n\\[phase\\] render_scanline: 10 ns over 1 calls")
ostrel_startup_case(SampleReports "SampleReport*:SamplerOff.*:PhaseReport.*"
  FAIL "\\[sample\\]|\\[phase\\]")
ostrel_startup_case(SamplerExitReportOnly "SamplerThread.*" ENV "OSTREL_SAMPLE=0"
  PASS "\\[sample\\] exit samples=[0-9]+ current_pc=0x08000100 cpsr=0x0000001F cycles=0 ppu_frame=3 vcount=100\n(  0x0800040[04] <gf_tfunc_08000400\\+0x[04]>  [ 0-9.]+%  \\([0-9]+\\)\n)?  0x08000100 <gf_afunc_08000000\\+0x100>  [ 0-9.]+%  \\([0-9]+\\)\n"
  FAIL "\\[sample\\] live")
ostrel_startup_case(SamplerEmptyValue "SamplerThread.*" ENV "OSTREL_SAMPLE="
  PASS "\\[sample\\] exit samples=[0-9]+ current_pc=0x08000100")
ostrel_startup_case(SamplerLiveReports "SamplerThread.*" ENV "OSTREL_SAMPLE=1" "OSTREL_SAMPLE_LIVE_SECONDS=1"
  PASS "\\[sample\\] live samples=[0-9]+ current_pc=0x08000100 cpsr=0x0000001F cycles=0 ppu_frame=3 vcount=100\n.*\\[sample\\] exit samples=")
ostrel_startup_case(SamplerLiveZeroSeconds "SamplerThread.*" ENV "OSTREL_SAMPLE=1" "OSTREL_SAMPLE_LIVE_SECONDS=0"
  PASS "\\[sample\\] exit samples=" FAIL "\\[sample\\] live")
ostrel_startup_case(PhaseProfZero "PhaseSwitch.*" ENV "OSTREL_PHASE_PROF=0" FAIL "\\[phase\\]")
ostrel_startup_case(PhaseProfUnset "PhaseSwitch.*" FAIL "\\[phase\\]")
ostrel_startup_case(PhaseProfDoubleZero "PhaseSwitch.*" ENV "OSTREL_PHASE_PROF=00"
  PASS "\\[phase\\] render_scanline: 1000 ns over 3 calls \\(avg 333\\.3 ns/call\\)\n")
ostrel_startup_case(PhaseProfEmpty "PhaseSwitch.*" ENV "OSTREL_PHASE_PROF="
  PASS "\\[phase\\] render_scanline: 1000 ns over 3 calls \\(avg 333\\.3 ns/call\\)\n")

# End-to-end: a cartridge with interrupts, VBlankIntrWait and high-level BIOS
# calls, run in force-interpret mode to a frame limit.
set(OSTREL_E2E_FRAMES_CART ${CMAKE_CURRENT_BINARY_DIR}/e2e_frames_cart.bin)
arm_asm_binary(${OSTREL_E2E_FRAMES_CART} SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/e2e_frames_cart.s)
add_custom_target(e2e_frames_cart DEPENDS ${OSTREL_E2E_FRAMES_CART})
ostrel_add_fixture_executable(e2e_frames_tests
  TABLE ${PROJECT_SOURCE_DIR}/generated/empty_tables.cpp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e_frames_test.cpp)
ostrel_e2e_setup(e2e_frames_tests)
target_compile_definitions(e2e_frames_tests PRIVATE OSTREL_E2E_FRAMES_CART="${OSTREL_E2E_FRAMES_CART}")
add_dependencies(e2e_frames_tests e2e_frames_cart)
