# Per-library include roots. Includes are spelled from src/ ("hardware/io/io.h"),
# but a library publishes only its own headers: each gets a folder in the
# build tree holding links to just those paths, and a target sees the headers
# of the libraries it links and nothing else.
#
# ostrel_publish_headers(<target> <path>...)
#
# Each <path> (a folder or a header, relative to src/) is linked under
# ${PROJECT_BINARY_DIR}/include/<target>/ at the same relative place; the
# folder is the target's PUBLIC (INTERFACE for interface libraries) include
# directory.
function(ostrel_publish_headers target)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  foreach(path ${ARGN})
    set(source ${PROJECT_SOURCE_DIR}/src/${path})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "ostrel_publish_headers(${target}): src/${path} does not exist")
    endif()
    set(link ${root}/${path})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(IS_SYMLINK ${link} OR EXISTS ${link})
      file(REMOVE ${link})
    endif()
    file(CREATE_LINK ${source} ${link} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
