# Native session runners: ostrel-run's main linked with one cartridge
# translated at build time (TranslateCart.cmake) in place of the empty guest
# tables.
#
# ostrel_add_native_runner(<target> ROM <image> [CONFIG <game.toml>]
#                          [DEPENDS <targets or files>...])
#
# Makes the program <target> and the object library <target>_guest with the
# translation; both carry the translation's flag mask in their property
# OSTREL_FLAG_MASK (TranslateCart.cmake). DEPENDS names what produces the
# ROM (for example cart_demo_game); a ROM at ${OSTREL_CART_DIR}/<name>.gba made by a test
# cartridge target cart_<name> is found by itself.
#
# Configuring with -DOSTREL_CART=<image> [-DOSTREL_CART_CONFIG=<game.toml>]
# builds bin/ostrel-run-native for that cartridge.
set(OSTREL_CART "" CACHE FILEPATH "Cartridge image translated into bin/ostrel-run-native (empty: none)")
set(OSTREL_CART_CONFIG "" CACHE FILEPATH "game.toml for translating OSTREL_CART (optional)")

function(ostrel_add_native_runner target)
  cmake_parse_arguments(N "" "ROM;CONFIG" "DEPENDS" ${ARGN})
  if(NOT N_ROM)
    message(FATAL_ERROR "ostrel_add_native_runner(${target}): ROM is required")
  endif()
  get_filename_component(rom ${N_ROM} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(deps ${N_DEPENDS})
  get_filename_component(rom_dir ${rom} DIRECTORY)
  get_filename_component(rom_dir ${rom_dir} REALPATH)
  get_filename_component(cart_dir "${OSTREL_CART_DIR}" REALPATH)
  get_filename_component(rom_name ${rom} NAME_WE)
  if(rom_dir STREQUAL cart_dir AND TARGET cart_${rom_name})
    list(APPEND deps cart_${rom_name})
  endif()
  if(NOT EXISTS ${rom} AND NOT deps)
    message(FATAL_ERROR "ostrel_add_native_runner(${target}): ${rom} does not exist and no target makes it")
  endif()

  set(translate_args ROM ${rom})
  if(N_CONFIG)
    get_filename_component(config ${N_CONFIG} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${config})
      message(FATAL_ERROR "ostrel_add_native_runner(${target}): ${config} does not exist")
    endif()
    list(APPEND translate_args CONFIG ${config})
  endif()
  if(deps)
    list(APPEND translate_args DEPENDS ${deps})
  endif()
  ostrel_translate_cart(${target}_guest ${translate_args})

  add_executable(${target} ${PROJECT_SOURCE_DIR}/src/session/ostrel_run_main.cpp)
  target_link_libraries(${target} PRIVATE ${target}_guest ostrel_session ostrel_runtime)
  # The translated code is linked: run it, unless the user forces the interpreter.
  target_compile_definitions(${target} PRIVATE OSTREL_NATIVE_CART=1)
  get_target_property(flag_mask ${target}_guest OSTREL_FLAG_MASK)
  set_target_properties(${target} PROPERTIES OSTREL_FLAG_MASK ${flag_mask})
endfunction()

# Runs at the end of the top directory, when the cartridge targets exist.
function(_ostrel_native_cart_from_cache)
  if(OSTREL_CART STREQUAL "")
    return()
  endif()
  set(args ROM ${OSTREL_CART})
  if(NOT OSTREL_CART_CONFIG STREQUAL "")
    list(APPEND args CONFIG ${OSTREL_CART_CONFIG})
  endif()
  ostrel_add_native_runner(ostrel-run-native ${args})
endfunction()

if(CMAKE_CURRENT_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  cmake_language(DEFER CALL _ostrel_native_cart_from_cache)
endif()
