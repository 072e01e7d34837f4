# Compile checks of emitted text, and a cartridge translated at build time.

# The ostrel-gen tool tests of codegen_tests run the built tool.
add_dependencies(codegen_tests ostrel-gen)
target_compile_definitions(codegen_tests PRIVATE OSTREL_GEN_EXE="$<TARGET_FILE:ostrel-gen>")

# Generated text must compile whatever the guest bytes: units of functions
# over random instructions, checked by the C and C++ front ends.
add_executable(codegen_emit_fuzz emit_fuzz_main.cpp)
target_link_libraries(codegen_emit_fuzz PRIVATE ostrel_codegen)

set(OSTREL_EMIT_FUZZ_UNITS 8)
set(fuzz_dir ${CMAKE_CURRENT_BINARY_DIR}/emit_fuzz)
find_program(OSTREL_GCC NAMES gcc)
find_program(OSTREL_GXX NAMES g++)
if(NOT OSTREL_GCC)
  set(OSTREL_GCC ${CMAKE_C_COMPILER})
endif()
if(NOT OSTREL_GXX)
  set(OSTREL_GXX ${CMAKE_CXX_COMPILER})
endif()

add_test(NAME codegen.emit_fuzz.generate COMMAND codegen_emit_fuzz ${fuzz_dir} ${OSTREL_EMIT_FUZZ_UNITS})
set_tests_properties(codegen.emit_fuzz.generate PROPERTIES FIXTURES_SETUP codegen_emit_fuzz)
math(EXPR last_unit "${OSTREL_EMIT_FUZZ_UNITS} - 1")
foreach(i RANGE 0 ${last_unit})
  if(i LESS 10)
    set(i "0${i}")
  endif()
  set(unit ${fuzz_dir}/fuzz_unit_${i}.c)
  add_test(NAME codegen.emit_fuzz.c99.unit_${i}
    COMMAND ${OSTREL_GCC} -std=c99 -fsyntax-only -Werror=implicit-function-declaration
            -I${PROJECT_SOURCE_DIR}/src ${unit})
  add_test(NAME codegen.emit_fuzz.cxx17.unit_${i}
    COMMAND ${OSTREL_GXX} -std=c++17 -x c++ -fsyntax-only -I${PROJECT_SOURCE_DIR}/src ${unit})
  set_tests_properties(codegen.emit_fuzz.c99.unit_${i} codegen.emit_fuzz.cxx17.unit_${i}
    PROPERTIES FIXTURES_REQUIRED codegen_emit_fuzz)
endforeach()

# The demo cartridge, translated by ostrel-gen and linked against the runtime.
ostrel_translate_cart(ostrel_demo_translation ROM ${OSTREL_CART_DIR}/demo.gba DEPENDS cart_demo)
add_executable(translated_cart_tests translated_cart_test.cpp)
target_link_libraries(translated_cart_tests PRIVATE ostrel_demo_translation ostrel_runtime ostrel_test_support)
gtest_discover_tests(translated_cart_tests DISCOVERY_TIMEOUT 60)
