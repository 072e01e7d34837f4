// ostrel-gen's configuration: the [[extra_func]] and [[jump_table]] entries
// of a game.toml (the shapes the translator proposal writes), read from TOML
// and turned into finder seeds and data ranges. Every other table of the
// file is parsed for well-formedness and otherwise ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_finder.h"

namespace ostrel {

struct ExtraFuncEntry {
    uint32_t addr = 0;
    uint8_t thumb = 0;
    std::string name;  // empty: the finder names it; else [A-Za-z0-9_]+
    std::string note;
    int line = 0;  // line of the [[extra_func]] header
};

enum class JumpTableEntriesMode : uint8_t {
    kAuto,  // bit 0 of each entry selects Thumb
    kThumb,
    kArm,
};

struct JumpTableEntry {
    uint32_t addr = 0;    // table base
    uint32_t stride = 4;  // bytes between entries
    uint32_t count = 0;   // entries
    JumpTableEntriesMode entries_mode = JumpTableEntriesMode::kAuto;
    int line = 0;
};

struct GenConfig {
    std::vector<ExtraFuncEntry> extra_funcs;
    std::vector<JumpTableEntry> jump_tables;
};

inline constexpr uint32_t kMaxConfiguredTableEntries = 1024;

// Parses TOML text; `origin` names it in messages ("game.toml:12: ...").
bool parse_gen_config(const std::string& text, const std::string& origin, GenConfig& out, std::string& error);
// Reads and parses a file.
bool load_gen_config(const std::string& path, GenConfig& out, std::string& error);

// True for a non-empty name of letters, digits and underscores only.
bool is_identifier_name(const std::string& name);

// Seeds the finder from the configuration (gen_seeds.cpp): one seed per extra_func, and per
// jump table one named seed per entry plus a data range over the table. The
// entries are read from the finder's image, so every address must lie in it.
bool apply_gen_config(const GenConfig& config, FunctionFinder& finder, std::string& error);

}  // namespace ostrel
