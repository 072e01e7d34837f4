// Where the test cartridges are built; the targets that run them define
// OSTREL_CART_DIR.
#pragma once

#include <string>

namespace ostrel_test {

// The built image of tests/cart/<name>.s (or of a cartridge of another tests folder).
inline std::string cart_image(const std::string& name)
{
    return std::string(OSTREL_CART_DIR) + "/" + name + ".gba";
}

}  // namespace ostrel_test
