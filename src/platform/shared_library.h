// Loading shared libraries at run time.
#pragma once

#include <string>

namespace ostrel {

// Loads the library open at fd with every symbol bound now and none made
// global. The loader opens the very file behind the descriptor (through
// /proc/self/fd), so the file the caller checked on fd is the one loaded.
// Where /proc is missing (or no descriptor number is left for a name the
// loader has not seen) it loads `path` instead, once it has checked that
// the path still names the file behind fd: safe only when nobody else can
// change the folders on the path, which the caller must have made sure of.
// path also names the library in messages. Null on failure, with the
// loader's message in *error when given. A file cut short (segments past its
// end) is refused before the loader maps it.
void* shared_library_open_fd(int fd, const std::string& path, std::string* error);
// The address of an exported symbol; null when the library has none.
void* shared_library_symbol(void* library, const char* name);
void shared_library_close(void* library);

}  // namespace ostrel
