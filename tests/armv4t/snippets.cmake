# Assembled snippets for the interpreter tests. Each one is linked twice: at
# the start of IWRAM and at the start of ROM.
set(ARMV4T_SNIPPET_DIR ${CMAKE_CURRENT_BINARY_DIR}/snippets)
set(ARMV4T_SNIPPETS arm_ops thumb_ops banks cycles_arm cycles_thumb)

set(armv4t_snippet_outputs)
foreach(snippet ${ARMV4T_SNIPPETS})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/snippets/${snippet}.s)
  arm_asm_binary(${ARMV4T_SNIPPET_DIR}/${snippet}_iwram.bin SOURCE ${src} BASE 0x03000000)
  arm_asm_binary(${ARMV4T_SNIPPET_DIR}/${snippet}_rom.bin SOURCE ${src} BASE 0x08000000)
  list(APPEND armv4t_snippet_outputs
    ${ARMV4T_SNIPPET_DIR}/${snippet}_iwram.bin
    ${ARMV4T_SNIPPET_DIR}/${snippet}_rom.bin)
endforeach()

add_custom_target(armv4t_snippets DEPENDS ${armv4t_snippet_outputs})
add_dependencies(armv4t_tests armv4t_snippets)
target_compile_definitions(armv4t_tests PRIVATE OSTREL_SNIPPET_DIR="${ARMV4T_SNIPPET_DIR}")
