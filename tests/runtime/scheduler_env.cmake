# Scheduler, interrupt and SWI tests with host stand-ins for the BIOS vectors
# (their own dispatch tables), and the switches that are read once per
# process, each case in a process of its own.

add_executable(runtime_vector_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/interrupts_fixture_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/interrupts_fixture_tables.cpp
)
target_link_libraries(runtime_vector_tests PRIVATE ostrel_runtime ostrel_test_support)
gtest_discover_tests(runtime_vector_tests DISCOVERY_TIMEOUT 60)

add_executable(runtime_scheduler_env_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/scheduler_env_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/interrupts_fixture_tables.cpp
)
target_link_libraries(runtime_scheduler_env_tests PRIVATE ostrel_runtime ostrel_test_support)

# Switches a case may set; every one the case does not set is unset.
set(OSTREL_SCHEDULER_ENV_SWITCHES
  OSTREL_CYC_LO OSTREL_CYC_HI OSTREL_IDLE_ELISION OSTREL_VCOUNT_SPIN_ELISION OSTREL_ABORT_ON_IRQ_DEPTH
  OSTREL_PHASE_PROF OSTREL_SWI_LOG OSTREL_SAMPLE)

# ostrel_scheduler_env_case(<name> <gtest filter> [NAME=value ...])
function(ostrel_scheduler_env_case name filter)
  set(mods "")
  foreach(var IN LISTS OSTREL_SCHEDULER_ENV_SWITCHES)
    set(op "${var}=unset:")
    foreach(assignment IN LISTS ARGN)
      if(assignment MATCHES "^${var}=(.*)$")
        set(op "${var}=set:${CMAKE_MATCH_1}")
      endif()
    endforeach()
    list(APPEND mods "${op}")
  endforeach()
  add_test(NAME scheduler_env.${name}
           COMMAND runtime_scheduler_env_tests --gtest_filter=${filter})
  set_tests_properties(scheduler_env.${name} PROPERTIES ENVIRONMENT_MODIFICATION "${mods}")
endfunction()

ostrel_scheduler_env_case(cycprobe_window EnvCycProbe.* "OSTREL_CYC_LO=100" "OSTREL_CYC_HI=200")
ostrel_scheduler_env_case(cycprobe_hi_unset EnvCycProbeHiUnset.* "OSTREL_CYC_LO=0")
ostrel_scheduler_env_case(idle_off EnvIdleOff.* "OSTREL_IDLE_ELISION=0")
set_tests_properties(scheduler_env.idle_off PROPERTIES FAIL_REGULAR_EXPRESSION "\\[idle\\]")
ostrel_scheduler_env_case(idle_report EnvIdleReport.*)
set_tests_properties(scheduler_env.idle_report PROPERTIES
  FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]"
  PASS_REGULAR_EXPRESSION "\\[idle\\] elided 99 loop iterations \\(990 cycles\\) over 1 skip ops across 1 site\\(s\\)")
ostrel_scheduler_env_case(vcount_spin_off EnvSpinOff.* "OSTREL_VCOUNT_SPIN_ELISION=0")
ostrel_scheduler_env_case(irq_depth_2 EnvIrqDepth.* "OSTREL_ABORT_ON_IRQ_DEPTH=2")
ostrel_scheduler_env_case(irq_depth_0 EnvIrqDepthZero.* "OSTREL_ABORT_ON_IRQ_DEPTH=0")
ostrel_scheduler_env_case(periodic_hook EnvPeriodic.*)
ostrel_scheduler_env_case(phase_prof_0 EnvPhaseProf.ZeroSwitchesItOff "OSTREL_PHASE_PROF=0")
ostrel_scheduler_env_case(phase_prof_00 EnvPhaseProf.OtherValuesSwitchItOn "OSTREL_PHASE_PROF=00")
ostrel_scheduler_env_case(phase_prof_empty EnvPhaseProf.OtherValuesSwitchItOn "OSTREL_PHASE_PROF=")
ostrel_scheduler_env_case(swi_log_0 EnvSwiLog.* "OSTREL_SWI_LOG=0")
