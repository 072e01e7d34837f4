// ostrel-gen's command line: the program accepts exactly the names of this
// table (and --help, -h, --version), and its help lists them.
#pragma once

#include "platform/program_info.h"

namespace ostrel {

inline constexpr CliOption kGenOptions[] = {
    {"--rom", "IMAGE", kHelpImages, "the cartridge image to translate (required)"},
    {"--config", "FILE", kHelpFiles, "game.toml with [[extra_func]] and [[jump_table]] entries"},
    {"--units", "N", kHelpOutput, "translation units to write, 1 to 256 (default 16)"},
    {"--out", "DIR", kHelpOutput, "the folder the units and tables are written into (required)"},
};

}  // namespace ostrel
