# Execution check of the data-processing and branch lowerings: a cartridge
# of small snippets (lower_exec/lower_exec.s), translated by ostrel-gen with
# every snippet seeded as a function, run on a bus by lower_exec_tests.
add_test_cart(lower_exec SOURCE lower_exec/lower_exec.s TITLE "LOWER EXEC" GAME_CODE OLEX MAKER 00
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/cart/cart.inc)
ostrel_translate_cart(ostrel_lower_exec_translation ROM ${OSTREL_CART_DIR}/lower_exec.gba
  CONFIG lower_exec/lower_exec.toml UNITS 2 DEPENDS cart_lower_exec)
# The generated text declares every operand temporary; a carry-out that no
# flag update reads is expected.
target_compile_options(ostrel_lower_exec_translation PRIVATE -Wno-unused-but-set-variable)
add_executable(lower_exec_tests lower_exec_test.cpp)
# The runtime reads the guest tables of the translation: the translation
# comes after it on the link line.
target_link_libraries(lower_exec_tests PRIVATE ostrel_runtime ostrel_hardware ostrel_lower_exec_translation
  ostrel_test_support)
target_compile_definitions(lower_exec_tests PRIVATE OSTREL_LOWER_EXEC_ROM="${OSTREL_CART_DIR}/lower_exec.gba")
gtest_discover_tests(lower_exec_tests TEST_PREFIX codegen. DISCOVERY_TIMEOUT 60)
