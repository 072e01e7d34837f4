# Builds our own test cartridges: assemble with arm_asm_binary (ArmAsm.cmake),
# then stamp the cartridge header with ostrel-cart-header.
#
# add_test_cart(<name> SOURCE <file.s>
#               [TITLE <up to 12 chars>] [GAME_CODE <4 chars>] [MAKER <2 chars>]
#               [DEPENDS <files the source includes>...])
#
# Writes ${PROJECT_BINARY_DIR}/carts/<name>.bin (raw image) and
# ${PROJECT_BINARY_DIR}/carts/<name>.gba, and adds the target cart_<name>
# (part of ALL). The source must leave the 192-byte header area zeroed (the
# cart_header macro of tests/cart/cart.inc does) with its code at 0xC0; the
# tool then writes the entry branch there.
set(OSTREL_CART_DIR ${PROJECT_BINARY_DIR}/carts)

function(add_test_cart name)
  cmake_parse_arguments(C "" "SOURCE;TITLE;GAME_CODE;MAKER" "DEPENDS" ${ARGN})
  if(NOT C_SOURCE)
    message(FATAL_ERROR "add_test_cart(${name}): SOURCE is required")
  endif()
  get_filename_component(src ${C_SOURCE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT DEFINED C_TITLE)
    string(TOUPPER ${name} C_TITLE)
    string(SUBSTRING ${C_TITLE} 0 12 C_TITLE)
  endif()
  if(NOT C_GAME_CODE)
    set(C_GAME_CODE OTST)
  endif()
  if(NOT C_MAKER)
    set(C_MAKER 00)
  endif()

  set(raw ${OSTREL_CART_DIR}/${name}.bin)
  set(gba ${OSTREL_CART_DIR}/${name}.gba)
  arm_asm_binary(${raw} SOURCE ${src})
  if(C_DEPENDS)
    set(deps)
    foreach(dep ${C_DEPENDS})
      get_filename_component(dep ${dep} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND deps ${dep})
    endforeach()
    add_custom_command(OUTPUT ${raw} APPEND DEPENDS ${deps})
  endif()

  add_custom_command(
    OUTPUT ${gba}
    COMMAND ostrel-cart-header --title ${C_TITLE} --game-code ${C_GAME_CODE} --maker ${C_MAKER} ${raw} ${gba}
    DEPENDS ${raw} ostrel-cart-header
    COMMENT "Stamping cartridge header of ${name}.gba"
    VERBATIM)
  add_custom_target(cart_${name} ALL DEPENDS ${gba})
endfunction()
