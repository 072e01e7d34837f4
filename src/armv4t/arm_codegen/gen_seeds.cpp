// ostrel-gen's configured entries turned into finder seeds and data ranges.
#include <cstdio>
#include <unordered_map>

#include "armv4t/arm_codegen/gen_config.h"

namespace ostrel {

namespace {

// Checks the configured functions and jump tables against the ROM image and registers them with
// the finder. The extra functions go first, then the tables, and one set of claimed names spans
// both, so a name generated for a table entry can collide with a configured one. The first failure
// fills the error and stops the work; seeds added before it stay in the finder, so the caller must
// give up on that finder, as the main program does.
std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
    return buf;
}

struct SeedNames {
    std::unordered_map<std::string, std::string> where;  // name -> who took it

    bool claim(const std::string& name, const std::string& who, std::string& error)
    {
        // Unnamed functions claim nothing, so several may be unnamed without clashing.
        if (name.empty()) return true;
        // emplace keeps the first holder, so on a clash it->second still tells who took the name
        // earlier.
        const auto [it, fresh] = where.emplace(name, who);
        if (!fresh) error = "seed name '" + name + "' of " + who + " is already used by " + it->second;
        return fresh;
    }
};

bool apply_extra_funcs(const GenConfig& config, FunctionFinder& finder, SeedNames& names, std::string& error)
{
    // The key holds the mode as well as the address, so one address may be listed once as ARM and
    // once as Thumb.
    std::unordered_map<FinderKey, int> seen;
    for (const ExtraFuncEntry& e : config.extra_funcs) {
        const std::string who = "extra_func " + hex32(e.addr) + " (line " + std::to_string(e.line) + ")";
        // At least one whole instruction must fit: two bytes for Thumb, four for ARM.
        if (!finder_has_bytes(finder, e.addr, e.thumb ? 2 : 4)) {
            error = who + " lies outside the ROM image";
            return false;
        }
        const auto [it, fresh] = seen.emplace(finder_key(e.addr, e.thumb), e.line);
        if (!fresh) {
            error = who + " is listed twice (first on line " + std::to_string(it->second) + ")";
            return false;
        }
        if (!names.claim(e.name, who, error)) return false;
        FinderSeed seed;
        seed.address = e.addr;
        seed.thumb = e.thumb;
        seed.name = e.name;
        finder_add_seed(finder, seed);
    }
    return true;
}

bool apply_jump_table(const JumpTableEntry& t, FunctionFinder& finder, SeedNames& names, std::string& error)
{
    const std::string who = "jump_table " + hex32(t.addr) + " (line " + std::to_string(t.line) + ")";
    // Computed in 64 bits, since a 32-bit sum would wrap and look small. A base of 0xFFFFFFF0 with
    // stride 4 and 5 entries gives 0x100000004 and is refused, which also keeps the 32-bit entry
    // addresses below from wrapping.
    const uint64_t end = static_cast<uint64_t>(t.addr) + static_cast<uint64_t>(t.stride) * t.count;
    if (end > 0x100000000ull) {
        error = who + " runs past the end of the address space";
        return false;
    }
    for (uint32_t i = 0; i < t.count; ++i) {
        const uint32_t at = t.addr + i * t.stride;
        if (!finder_has_bytes(finder, at, 4)) {
            error = who + ": entry " + std::to_string(i) + " at " + hex32(at) + " lies outside the ROM image";
            return false;
        }
        const uint32_t word = finder_read_u32(finder, at);
        // In automatic mode 0x08001235 becomes Thumb code at 0x08001234. The fixed modes ignore
        // bit 0, but it is still cleared from the target.
        const uint8_t thumb = t.entries_mode == JumpTableEntriesMode::kAuto    ? (word & 1u)
                              : t.entries_mode == JumpTableEntriesMode::kThumb ? 1
                                                                               : 0;
        const uint32_t target = word & ~1u;
        const std::string entry_text = who + ": entry " + std::to_string(i) + " (" + hex32(word) + ")";
        // Clearing bit 0 already aligned a Thumb target; an ARM one also needs bit 1 clear, so
        // 0x08001236 in automatic mode is refused.
        if (!thumb && (target & 3u) != 0) {
            error = entry_text + " is not a word-aligned ARM address";
            return false;
        }
        if (!finder_has_bytes(finder, target, thumb ? 2 : 4)) {
            error = entry_text + " points outside the ROM image";
            return false;
        }
        char name[40];
        // Entry 3 of a table at 0x08001000 is named autojt_08001000_03; from entry 100 on the
        // index takes more digits.
        std::snprintf(name, sizeof name, "autojt_%08X_%02u", static_cast<unsigned>(t.addr), static_cast<unsigned>(i));
        if (!names.claim(name, who, error)) return false;
        FinderSeed seed;
        seed.address = target;
        seed.thumb = thumb;
        seed.name = name;
        finder_add_seed(finder, seed);
    }
    // Added only once all entries have passed. The range covers the full strides, including any
    // gap between entries.
    finder_add_data_range(finder, t.addr, static_cast<uint32_t>(end), "configured jump_table");
    return true;
}

}  // namespace

bool apply_gen_config(const GenConfig& config, FunctionFinder& finder, std::string& error)
{
    SeedNames names;
    if (!apply_extra_funcs(config, finder, names, error)) return false;
    // Only equal bases count as a repeat, whatever the stride or count. Testing here reports both
    // line numbers before the generated names could clash.
    std::unordered_map<uint32_t, int> bases;
    for (const JumpTableEntry& t : config.jump_tables) {
        const auto [it, fresh] = bases.emplace(t.addr, t.line);
        if (!fresh) {
            error = "jump_table " + hex32(t.addr) + " (line " + std::to_string(t.line) +
                    ") is listed twice (first on line " + std::to_string(it->second) + ")";
            return false;
        }
        if (!apply_jump_table(t, finder, names, error)) return false;
    }
    return true;
}

}  // namespace ostrel
