// Loading shared libraries at run time.
#pragma once

#include <string>

namespace ostrel {

// Loads the library at path with every symbol bound now and none made
// global; null on failure, with the loader's message in *error when given.
// A file cut short (segments past its end) is refused before the loader
// maps it.
void* shared_library_open(const std::string& path, std::string* error);
// The address of an exported symbol; null when the library has none.
void* shared_library_symbol(void* library, const char* name);
void shared_library_close(void* library);

}  // namespace ostrel
