# Writes the text symbols of a cartridge ELF as constants of a C++ header:
#   cmake -DNM=<arm-none-eabi-nm> -DELF=<cart.elf> -DOUT=<header> -P cart_symbols.cmake
# A symbol `name` at address A becomes `constexpr uint32_t kSym_name = A;`.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${ELF} failed")
endif()
set(text "// Made from ${ELF} at build time.\n#pragma once\n#include <cstdint>\n")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line ${lines})
  if(line MATCHES "^([0-9a-fA-F]+) [tT] ([A-Za-z_][A-Za-z0-9_]*)$")
    string(APPEND text "constexpr uint32_t kSym_${CMAKE_MATCH_2} = 0x${CMAKE_MATCH_1};\n")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
