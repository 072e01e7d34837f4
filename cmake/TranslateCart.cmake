# Ahead-of-time translation of a cartridge at build time.
#
# ostrel_translate_cart(<target> ROM <image>
#                       [CONFIG <game.toml>] [UNITS <n>] [OUT <folder>]
#                       [DEPENDS <targets or files>...])
#
# Runs ostrel-gen over the ROM image (and configuration) into OUT (default
# ${CMAKE_CURRENT_BINARY_DIR}/<target>/) and makes the static library <target>
# of its translation units and guest tables. A program or test links <target>
# in place of ostrel_guest_tables_empty. DEPENDS names what produces the ROM
# (for example cart_demo).
#
# ostrel-gen rewrites only the files whose bytes changed, so a translation
# that comes out the same recompiles nothing.
#
# The target's property OSTREL_FLAG_MASK names the translation's flag mask
# (guest_flag_mask.txt: the flag computations it leaves out), which the
# lockstep comparators load.
set(OSTREL_GEN_DEFAULT_UNITS 16)

function(ostrel_translate_cart target)
  cmake_parse_arguments(T "" "ROM;CONFIG;UNITS;OUT" "DEPENDS" ${ARGN})
  if(NOT T_ROM)
    message(FATAL_ERROR "ostrel_translate_cart(${target}): ROM is required")
  endif()
  if(NOT T_UNITS)
    set(T_UNITS ${OSTREL_GEN_DEFAULT_UNITS})
  endif()
  get_filename_component(rom ${T_ROM} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(T_OUT)
    get_filename_component(out ${T_OUT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  endif()

  set(sources ${out}/guest_tables.cpp)
  math(EXPR last "${T_UNITS} - 1")
  foreach(i RANGE 0 ${last})
    if(i LESS 10)
      set(i "0${i}")
    endif()
    list(APPEND sources ${out}/guest_unit_${i}.c)
  endforeach()
  set(byproducts ${sources} ${out}/guest_functions.h ${out}/guest_flag_mask.txt)

  set(args --rom ${rom} --units ${T_UNITS} --out ${out})
  set(deps ostrel-gen ${rom})
  if(T_CONFIG)
    get_filename_component(config ${T_CONFIG} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND args --config ${config})
    list(APPEND deps ${config})
  endif()

  set(stamp ${out}/ostrel-gen.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${byproducts}
    COMMAND ostrel-gen ${args}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${deps} ${T_DEPENDS}
    COMMENT "Translating ${rom}"
    VERBATIM)
  add_custom_target(${target}_translation DEPENDS ${stamp})
  if(T_DEPENDS)
    foreach(dep ${T_DEPENDS})
      if(TARGET ${dep})
        add_dependencies(${target}_translation ${dep})
      endif()
    endforeach()
  endif()

  # An object library: its objects are always linked, so the runtime's
  # references to the guest tables resolve whatever the link order.
  add_library(${target} OBJECT ${sources})
  add_dependencies(${target} ${target}_translation)
  set_target_properties(${target} PROPERTIES OSTREL_FLAG_MASK ${out}/guest_flag_mask.txt)
  target_include_directories(${target} PRIVATE ${out})
  # Translated code sees only the translated-code interface; what links the
  # translation gets the runtime behind it.
  target_link_libraries(${target} PRIVATE ostrel_guest_abi INTERFACE ostrel_runtime)
  # The text relies on "runtime_dispatch(...); return;" becoming a jump:
  # optimise with sibling calls in every build type. A label whose only
  # branch never executes (condition NV) stays unused, and flag temporaries
  # of the fixed templates may go unread; that is expected.
  target_compile_options(${target} PRIVATE -O2 -foptimize-sibling-calls -Wno-unused-label
    -Wno-unused-variable -Wno-unused-but-set-variable)
endfunction()
