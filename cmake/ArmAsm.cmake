# Assembles our own ARM/Thumb sources with binutils-arm-none-eabi into raw binaries.
find_program(ARM_AS arm-none-eabi-as)
find_program(ARM_LD arm-none-eabi-ld)
find_program(ARM_OBJCOPY arm-none-eabi-objcopy)
if(NOT ARM_AS OR NOT ARM_LD OR NOT ARM_OBJCOPY)
  message(FATAL_ERROR "binutils-arm-none-eabi is required (apt-get install binutils-arm-none-eabi)")
endif()

# arm_asm_binary(<out.bin> SOURCE <file.s> [BASE <hex address>])
# Links the object at BASE (default 0x08000000) and writes the raw image.
function(arm_asm_binary out)
  cmake_parse_arguments(A "" "SOURCE;BASE" "INCLUDES" ${ARGN})
  if(NOT DEFINED A_BASE OR A_BASE STREQUAL "")
    set(A_BASE 0x08000000)
  endif()
  get_filename_component(name ${out} NAME_WE)
  get_filename_component(outdir ${out} DIRECTORY)
  set(obj ${outdir}/${name}.o)
  set(elf ${outdir}/${name}.elf)
  set(incflags)
  foreach(dir ${A_INCLUDES})
    list(APPEND incflags -I ${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${ARM_AS} -mcpu=arm7tdmi -I ${PROJECT_SOURCE_DIR}/tests/cart ${incflags} -o ${obj} ${A_SOURCE}
    COMMAND ${ARM_LD} -Ttext=${A_BASE} -e 0 --no-warn-rwx-segments -o ${elf} ${obj}
    COMMAND ${ARM_OBJCOPY} -O binary ${elf} ${out}
    DEPENDS ${A_SOURCE}
    COMMENT "Assembling ${name}"
    VERBATIM)
endfunction()
