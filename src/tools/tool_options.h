// The command lines of ostrel-interp and ostrel-cart-header: each program
// accepts exactly the names of its table (and --help, -h, --version), and
// its help lists them.
#pragma once

#include <cstdint>

#include "platform/program_info.h"

namespace ostrel {

inline constexpr uint64_t kInterpDefaultSteps = 50'000'000;

inline constexpr CliOption kInterpOptions[] = {
    {"--steps", "N", kHelpRunLimits, "stop after N steps (default 50000000)"},
};

inline constexpr CliOption kCartHeaderOptions[] = {
    {"--title", "T", kHelpImages, "game title, up to 12 printable ASCII characters"},
    {"--game-code", "CCCC", kHelpImages, "game code, 4 characters A-Z and 0-9 (default OTST)"},
    {"--maker", "MM", kHelpImages, "maker code, 2 characters A-Z and 0-9 (default 00)"},
    {"--rom-version", "N", kHelpImages, "the header's software version, 0 to 255 (default 0)"},
};

}  // namespace ostrel
