# Writes the release data source OUT from the release file RELEASE (empty:
# a source that carries no release data). See CMakeLists.txt for the format.
if(NOT OUT)
  message(FATAL_ERROR "release_data.cmake: OUT is required")
endif()

# Stops unless PATH is a regular file of 1..MAX bytes; both inputs are read
# whole. A FIFO or a device measures 0 bytes and is refused unread.
function(korvs_check_input path what kind max)
  if(IS_DIRECTORY ${path})
    message(FATAL_ERROR "${what} ${path}: not a regular file")
  endif()
  file(SIZE ${path} size)
  if(size EQUAL 0)
    message(FATAL_ERROR "${what} ${path}: empty or not a regular file")
  endif()
  if(size GREATER max)
    message(FATAL_ERROR "${what} ${path}: too large: ${size} bytes, a ${kind} is at most ${max} bytes")
  endif()
endfunction()

set(text "// Generated from the release file; do not edit.\n#include <cstddef>\n\nnamespace korvs {\n\n")
if(NOT RELEASE)
  string(APPEND text "extern const bool release_data_present = false;\n"
         "extern const char unpatched_rom_sha1[] = \"\";\n"
         "extern const char patched_rom_sha1[] = \"\";\n"
         "extern const char bios_sha1[] = \"\";\n"
         "extern const unsigned char* const builtin_bps_patch = nullptr;\n"
         "extern const size_t builtin_bps_patch_size = 0;\n")
else()
  if(NOT EXISTS ${RELEASE})
    message(FATAL_ERROR "release file ${RELEASE} does not exist")
  endif()
  korvs_check_input(${RELEASE} "release file" "release file" 65536)
  file(STRINGS ${RELEASE} lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT line MATCHES "^[ \t]*([a-z0-9_]+)[ \t]*=[ \t]*(.*)$")
      message(FATAL_ERROR "${RELEASE}: not a \"key = value\" line: ${line}")
    endif()
    set(key ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" value)
    if(key MATCHES "^(unpatched_rom_sha1|patched_rom_sha1|bios_sha1)$")
      string(TOLOWER "${value}" value)
      string(LENGTH "${value}" length)
      if(NOT length EQUAL 40 OR NOT value MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR "${RELEASE}: ${key} must be 40 hexadecimal digits")
      endif()
      set(value_${key} ${value})
    elseif(key STREQUAL "patch")
      get_filename_component(dir ${RELEASE} DIRECTORY)
      get_filename_component(value_patch "${value}" ABSOLUTE BASE_DIR ${dir})
    else()
      message(FATAL_ERROR "${RELEASE}: unknown key ${key}")
    endif()
  endforeach()
  foreach(key unpatched_rom_sha1 patched_rom_sha1 bios_sha1 patch)
    if(NOT DEFINED value_${key})
      message(FATAL_ERROR "${RELEASE}: ${key} is missing")
    endif()
  endforeach()
  if(NOT EXISTS ${value_patch})
    message(FATAL_ERROR "${RELEASE}: the patch ${value_patch} does not exist")
  endif()
  if(value_patch MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${RELEASE}: the patch path ${value_patch} cannot be embedded")
  endif()
  # The largest patch that makes a 32 MiB image: all of it as literal
  # bytes, with room for the header, the actions and the footer.
  korvs_check_input(${value_patch} "${RELEASE}: the patch" "patch" 34603008)
  file(SIZE ${value_patch} patch_size)
  file(SHA1 ${value_patch} patch_sha1)
  string(APPEND text "// patch ${value_patch} (SHA-1 ${patch_sha1})\n"
         "extern const bool release_data_present = true;\n"
         "extern const char unpatched_rom_sha1[] = \"${value_unpatched_rom_sha1}\";\n"
         "extern const char patched_rom_sha1[] = \"${value_patched_rom_sha1}\";\n"
         "extern const char bios_sha1[] = \"${value_bios_sha1}\";\n\n"
         "}  // namespace korvs\n\n"
         "__asm__(\".section .rodata\\n\"\n"
         "        \".balign 16\\n\"\n"
         "        \".globl korvs_patch_bytes\\n\"\n"
         "        \".hidden korvs_patch_bytes\\n\"\n"
         "        \"korvs_patch_bytes:\\n\"\n"
         "        \".incbin \\\"${value_patch}\\\"\\n\"\n"
         "        \".previous\\n\");\n"
         "extern \"C\" const unsigned char korvs_patch_bytes[];\n\n"
         "namespace korvs {\n\n"
         "extern const unsigned char* const builtin_bps_patch = korvs_patch_bytes;\n"
         "extern const size_t builtin_bps_patch_size = ${patch_size};\n")
endif()
string(APPEND text "\n}  // namespace korvs\n")

if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
