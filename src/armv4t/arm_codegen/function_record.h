// One guest function as the function finder records it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

struct FunctionRecord {
    uint32_t entry = 0;
    uint32_t source = 0;  // address the first instruction is read from
    uint8_t thumb = 0;
    std::string name;
    uint32_t end = 0;         // exclusive, after clipping
    uint32_t end_walked = 0;  // exclusive, as the walk left it
    std::vector<uint32_t> targets;
    uint8_t has_indirect = 0;
    std::vector<uint32_t> interior_entries;
    uint8_t merged = 0;
};

}  // namespace ostrel
