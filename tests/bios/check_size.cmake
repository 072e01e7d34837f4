# cmake -DIMAGE=<file> -DSIZE=<bytes> -P check_size.cmake
# Fails (and removes the file, so the next build redoes it) unless the
# image is exactly SIZE bytes long.
file(SIZE ${IMAGE} actual)
if(NOT actual EQUAL SIZE)
  file(REMOVE ${IMAGE})
  message(FATAL_ERROR "${IMAGE}: ${actual} bytes, expected exactly ${SIZE}")
endif()
