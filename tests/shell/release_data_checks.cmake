# The release data script refuses inputs it would read whole before reading
# them: each case makes a release file (and its patch) in WORK, runs the
# script on it and expects it to stop with the given line.
if(NOT SCRIPT OR NOT WORK)
  message(FATAL_ERROR "release_data_checks.cmake: SCRIPT and WORK are required")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(digests "unpatched_rom_sha1 = 0000000000000000000000000000000000000000\n"
            "patched_rom_sha1 = 0000000000000000000000000000000000000000\n"
            "bios_sha1 = 0000000000000000000000000000000000000000\n")

function(expect_refusal name release pattern)
  execute_process(COMMAND ${CMAKE_COMMAND} -DRELEASE=${release} -DOUT=${WORK}/${name}.cpp -P ${SCRIPT}
                  RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 30)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${name}: the script accepted ${release}")
  endif()
  # CMake wraps its messages at spaces.
  string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
  string(FIND "${err}" "${pattern}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: expected \"${pattern}\", got: ${err}")
  endif()
  if(EXISTS ${WORK}/${name}.cpp)
    message(FATAL_ERROR "${name}: a source was written")
  endif()
endfunction()

# A release file far larger than a few lines.
file(WRITE ${WORK}/huge.txt "# padding\n")
execute_process(COMMAND truncate -s 65537 ${WORK}/huge.txt)
expect_refusal(huge ${WORK}/huge.txt
               "release file ${WORK}/huge.txt: too large: 65537 bytes, a release file is at most 65536 bytes")

# A FIFO: refused at once, never waited on for a writer.
execute_process(COMMAND mkfifo ${WORK}/fifo.txt)
expect_refusal(fifo ${WORK}/fifo.txt "release file ${WORK}/fifo.txt: empty or not a regular file")

# Patches: a folder, an empty file, one above any patch of a 32 MiB image.
file(MAKE_DIRECTORY ${WORK}/folder.bps)
file(WRITE ${WORK}/empty.bps "")
file(WRITE ${WORK}/huge.bps "BPS1")
execute_process(COMMAND truncate -s 34603009 ${WORK}/huge.bps)
foreach(patch folder empty huge)
  file(WRITE ${WORK}/with_${patch}.txt ${digests} "patch = ${patch}.bps\n")
endforeach()
expect_refusal(patch_folder ${WORK}/with_folder.txt "the patch ${WORK}/folder.bps: not a regular file")
expect_refusal(patch_empty ${WORK}/with_empty.txt "the patch ${WORK}/empty.bps: empty or not a regular file")
expect_refusal(patch_huge ${WORK}/with_huge.txt
               "the patch ${WORK}/huge.bps: too large: 34603009 bytes, a patch is at most 34603008 bytes")
file(REMOVE_RECURSE ${WORK})
