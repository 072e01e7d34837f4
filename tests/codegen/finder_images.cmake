# Small images of our own for the function finder tests, each with the
# symbol list of its ELF (tests use the symbols as seeds and for checks).
find_program(ARM_NM arm-none-eabi-nm REQUIRED)
set(FINDER_IMAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/finder_images)
set(FINDER_IMAGES
  thumb_calls arm_calls arm_stack computed chain long_run
  jt_thumb jt_arm literals ptr_tables copy_region built_bases)

set(finder_image_outputs)
foreach(img ${FINDER_IMAGES})
  set(bin ${FINDER_IMAGE_DIR}/${img}.bin)
  set(syms ${FINDER_IMAGE_DIR}/${img}.syms)
  arm_asm_binary(${bin} SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/finder_images/${img}.s)
  add_custom_command(
    OUTPUT ${syms}
    COMMAND sh -c "${ARM_NM} ${FINDER_IMAGE_DIR}/${img}.elf > ${syms}"
    DEPENDS ${bin}
    COMMENT "Listing symbols of ${img}"
    VERBATIM)
  list(APPEND finder_image_outputs ${bin} ${syms})
endforeach()

add_custom_target(finder_images DEPENDS ${finder_image_outputs})
add_dependencies(codegen_tests finder_images)
target_compile_definitions(codegen_tests PRIVATE OSTREL_FINDER_IMAGE_DIR="${FINDER_IMAGE_DIR}")
