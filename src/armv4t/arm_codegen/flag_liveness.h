// Flag liveness inside one function: which of N, Z, C and V a later
// instruction may read before they are written again, and which flag
// computations an instruction's text therefore leaves out.
//
// Conservative: a call, return, indirect branch, SWI, status-register
// access, write of R15, the end of the function or any successor that is not
// an instruction of the function counts as a read of every flag. The yield
// test at the top of each block is no exit: the code that resumes there
// writes those flags before it reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_finder.h"
#include "armv4t/decoder.h"

namespace ostrel {

struct CodeImage;

// Flag bits of an NZCV nibble.
inline constexpr uint8_t kFlagN = 8;
inline constexpr uint8_t kFlagZ = 4;
inline constexpr uint8_t kFlagC = 2;
inline constexpr uint8_t kFlagV = 1;
inline constexpr uint8_t kFlagsNz = kFlagN | kFlagZ;
inline constexpr uint8_t kFlagsAll = 15;

// The logical operations: their C flag is the shifter carry, V is kept.
bool is_logical(uint16_t op);

// How the text of one instruction updates the flags.
enum class FlagUpdate : uint8_t {
    kAll,   // every flag the instruction writes (the plain lowering)
    kNz,    // only N and Z, through arm_set_nz
    kNone,  // no flag update
};

struct FlagPlan {
    FlagUpdate update = FlagUpdate::kAll;
    uint8_t dropped = 0;  // flags the instruction writes but its text leaves out
};

// The flag update of `insn` when only the flags in `live_after` are read
// later. Only data processing and the multiplies leave anything out.
FlagPlan plan_flag_update(const armv4t::DecodedInsn& insn, uint8_t live_after);

// The flags read by the condition code.
uint8_t cond_flag_reads(uint8_t cond);

struct FlagLiveness {
    std::vector<uint32_t> addresses;     // the function's instructions, in order
    std::vector<uint8_t> live_after;     // per instruction: flags read later
    uint8_t at(uint32_t address) const;  // every flag for an address not listed
};

// Over the decoded instructions of one function, consecutive from `entry`.
FlagLiveness solve_flag_liveness(const std::vector<armv4t::DecodedInsn>& insns, uint32_t entry, uint32_t end,
                                 bool thumb);
// The same, decoding the record's instructions from the image.
FlagLiveness analyse_flag_liveness(const FunctionRecord& record, const CodeImage& image);

// One instruction whose text leaves flag computations out.
struct DroppedFlags {
    uint32_t address = 0;
    bool thumb = false;
    uint8_t flags = 0;  // NZCV nibble
};

std::vector<DroppedFlags> function_dropped_flags(const FunctionRecord& record, const CodeImage& image);

// The flag mask file: a comment header and one line per instruction,
// "XXXXXXXX A|T FLAGS" (address, state, the letters of the flags left out),
// sorted by address and state; an instruction of several functions gets the
// union of their masks.
inline constexpr const char* kFlagMaskFileName = "guest_flag_mask.txt";
std::string flag_mask_text(std::vector<DroppedFlags> drops);

}  // namespace ostrel
