# Yield, hang-watchdog and SWI-log switches are read once per process, so
# each setting runs the same executable in a process of its own.
ostrel_add_fixture_executable(yield_env_tests NO_DISCOVER
  TABLE ${PROJECT_SOURCE_DIR}/generated/empty_tables.cpp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/yield_env_test.cpp)

ostrel_add_env_test(YieldEnv.VblankDefaultOn TARGET yield_env_tests
  FILTER "YieldSwitch.VblankYields")
ostrel_add_env_test(YieldEnv.VblankDoubleZeroStaysOn TARGET yield_env_tests
  FILTER "YieldSwitch.VblankYields" ENVIRONMENT "OSTREL_YIELD_ON_VBLANK=00")
ostrel_add_env_test(YieldEnv.VblankEmptyStaysOn TARGET yield_env_tests
  FILTER "YieldSwitch.VblankYields" ENVIRONMENT "OSTREL_YIELD_ON_VBLANK=")
ostrel_add_env_test(YieldEnv.VblankZeroOff TARGET yield_env_tests
  FILTER "YieldSwitch.VblankDoesNotYield" ENVIRONMENT "OSTREL_YIELD_ON_VBLANK=0")

ostrel_add_env_test(YieldEnv.CallDepthUnset TARGET yield_env_tests
  FILTER "YieldSwitch.CallDepthLimitIs512")
ostrel_add_env_test(YieldEnv.CallDepth1024FallsBack TARGET yield_env_tests
  FILTER "YieldSwitch.CallDepthLimitIs512" ENVIRONMENT "OSTREL_PRESENT_IN_PLACE_CALL_DEPTH=1024")
ostrel_add_env_test(YieldEnv.CallDepthZeroFallsBack TARGET yield_env_tests
  FILTER "YieldSwitch.CallDepthLimitIs512" ENVIRONMENT "OSTREL_PRESENT_IN_PLACE_CALL_DEPTH=0")
ostrel_add_env_test(YieldEnv.CallDepthEmptyFallsBack TARGET yield_env_tests
  FILTER "YieldSwitch.CallDepthLimitIs512" ENVIRONMENT "OSTREL_PRESENT_IN_PLACE_CALL_DEPTH=")
ostrel_add_env_test(YieldEnv.CallDepthGarbageFallsBack TARGET yield_env_tests
  FILTER "YieldSwitch.CallDepthLimitIs512" ENVIRONMENT "OSTREL_PRESENT_IN_PLACE_CALL_DEPTH=12x")
ostrel_add_env_test(YieldEnv.CallDepthHex TARGET yield_env_tests
  FILTER "YieldSwitch.CallDepthLimitIs16" ENVIRONMENT "OSTREL_PRESENT_IN_PLACE_CALL_DEPTH=0x10")
ostrel_add_env_test(YieldEnv.CallDepthOctal TARGET yield_env_tests
  FILTER "YieldSwitch.CallDepthLimitIs16" ENVIRONMENT "OSTREL_PRESENT_IN_PLACE_CALL_DEPTH=020")
ostrel_add_env_test(YieldEnv.CallDepthMax TARGET yield_env_tests
  FILTER "YieldSwitch.CallDepthLimitIs1023" ENVIRONMENT "OSTREL_PRESENT_IN_PLACE_CALL_DEPTH=1023")

ostrel_add_env_test(YieldEnv.SwiLogOnWithZero TARGET yield_env_tests
  FILTER "SwiLogSwitch.RecordsAndWritesTheCsv" ENVIRONMENT "OSTREL_SWI_LOG=0")
ostrel_add_env_test(YieldEnv.SwiLogOnWhenEmpty TARGET yield_env_tests
  FILTER "SwiLogSwitch.RecordsAndWritesTheCsv" ENVIRONMENT "OSTREL_SWI_LOG=")

ostrel_add_env_test(YieldEnv.HangWatchdogFires TARGET yield_env_tests
  FILTER "HangWatchdog.DumpsOnceAfterTheSecondsWithoutProgress"
  ENVIRONMENT "OSTREL_HANG_WATCHDOG=1;OSTREL_HANG_SECONDS=1")
ostrel_add_env_test(YieldEnv.HangWatchdogHalted TARGET yield_env_tests
  FILTER "HangWatchdog.HaltedCpuIsProgress"
  ENVIRONMENT "OSTREL_HANG_WATCHDOG=1;OSTREL_HANG_SECONDS=1")
ostrel_add_env_test(YieldEnv.HangWatchdogProgress TARGET yield_env_tests
  FILTER "HangWatchdog.ProgressNeedsBothSpinSkipsAndVblanks"
  ENVIRONMENT "OSTREL_HANG_WATCHDOG=1;OSTREL_HANG_SECONDS=1")

# ---- End-to-end runtime tests ------------------------------------------------
# Guest code for them, assembled at 0x08000000.
set(OSTREL_E2E_ROM ${CMAKE_CURRENT_BINARY_DIR}/e2e_rom.bin)
arm_asm_binary(${OSTREL_E2E_ROM} SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/e2e_rom.s)
add_custom_target(e2e_rom DEPENDS ${OSTREL_E2E_ROM})

function(ostrel_e2e_setup target)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    OSTREL_TEST_BIOS="${OSTREL_TEST_BIOS}" OSTREL_E2E_ROM="${OSTREL_E2E_ROM}")
  add_dependencies(${target} ostrel_test_bios e2e_rom)
endfunction()

# Force-interpret mode with the empty guest tables; the logs switched on at
# start-up run only in processes of their own.
ostrel_add_fixture_executable(e2e_force_interp_tests
  DISCOVER_FILTER "-ForceInterp.LogsFingerprintTenInstructionsIntoGfp1:ForceInterp.LogsSwiIntoItsCsv"
  TABLE ${PROJECT_SOURCE_DIR}/generated/empty_tables.cpp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e_force_interp_test.cpp)
ostrel_e2e_setup(e2e_force_interp_tests)
ostrel_add_env_test(E2eEnv.InstructionFingerprints TARGET e2e_force_interp_tests
  FILTER "ForceInterp.LogsFingerprintTenInstructionsIntoGfp1" ENVIRONMENT "OSTREL_INSN_TRACE=1")
ostrel_add_env_test(E2eEnv.SwiLog TARGET e2e_force_interp_tests
  FILTER "ForceInterp.LogsSwiIntoItsCsv" ENVIRONMENT "OSTREL_SWI_LOG=1")

# Translated-code stand-ins in a fixture dispatch table.
ostrel_add_fixture_executable(e2e_fixture_tests
  TABLE ${CMAKE_CURRENT_SOURCE_DIR}/e2e_fixture_table.cpp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e_fixture_test.cpp)
ostrel_e2e_setup(e2e_fixture_tests)
