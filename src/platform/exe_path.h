// Where the running program lives.
#pragma once

#include <string>

namespace ostrel {

// Absolute path of the running executable; empty when it cannot be found.
std::string executable_path();

// The folder that holds it; empty when unknown.
std::string executable_folder();

}  // namespace ostrel
